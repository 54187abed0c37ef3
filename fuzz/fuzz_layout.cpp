// Feeds one input to IdentifyLayout as the partition table read from the module and
// checks that every answer is one of its descriptions or refusals.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "checks.h"
#include "esp/recover.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using ::nx7::fuzz::check;
  static const std::set<std::string> known = {
      "First installation",
      "Migrate existing controller to OTA layout",
      "Recover / reinstall production firmware",
      "incomplete partition table read; nothing was flashed",
      "duplicate partition names; refusing an ambiguous flash layout",
      "unrecognized flash layout: refusing to overwrite this device",
      "unsupported existing partition layout; nothing was flashed",
  };
  std::string table(reinterpret_cast<const char*>(data), size);
  auto raw = nx7::esp::IdentifyLayout(table);
  check(known.count(raw ? *raw : raw.error().message()) == 1);
  check(raw || size == 4096 || raw.error().message() == "incomplete partition table read; nothing was flashed");
  // The same entries in a whole table (erased flash after them).
  table.resize(4096, '\xFF');
  auto whole = nx7::esp::IdentifyLayout(table);
  check(known.count(whole ? *whole : whole.error().message()) == 1);
  check(whole || whole.error().message() != "incomplete partition table read; nothing was flashed");
  return 0;
}
