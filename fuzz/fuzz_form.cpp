// Feeds one body to the form reader of the Alpaca server's PUT requests and checks what
// must hold for any input: no crash, no more pairs than allowed, and nothing decoded
// longer than what came in.
#include <cstdint>
#include <string>
#include <string_view>

#include "checks.h"
#include "httpd/form.h"

using nx7::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto form = nx7::httpd::parseForm(text, 8);
  if (form) {
    check(form->size() <= 8);
    size_t total = 0;
    for (const auto& [k, v] : *form) total += k.size() + v.size();
    check(total <= size);
  }
  auto plain = nx7::httpd::percentDecode(text);
  if (plain) check(plain->size() <= size);
  return 0;
}
