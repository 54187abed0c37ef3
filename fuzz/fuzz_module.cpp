// Feeds one module answer to every decoder of the module client and checks what must
// hold for any input: no crash, short refusals, NaN numbers read as absent, and the
// nan rewrite never changing what a valid document says.
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "checks.h"
#include "core/json_decode.h"
#include "wifi/api.h"
#include "wifi/client.h"

namespace {

namespace wifi = ::nx7::wifi;

using nx7::fuzz::check;
using nx7::fuzz::kLongestRefusal;
using nx7::fuzz::refusal;

bool spellsNotANumber(std::string_view in) {
  std::string low(in);
  for (char& c : low) c = char(std::tolower(static_cast<unsigned char>(c)));
  return low.find("nan") != std::string::npos || low.find("inf") != std::string::npos;
}

void rewrite(std::string_view in, const std::string& out) {
  // Only spellings of NaN and infinity become "null", and a second pass finds nothing.
  check(wifi::NullNaN(out) == out);
  if (!spellsNotANumber(in)) check(out == in);
  // A valid document has no nan in a number position: it must come through unchanged,
  // text values included.
  // (The parser stops at a NUL byte, which no document holds.)
  if (in.find('\0') != std::string_view::npos) return;
  if (nx7::core::ParseJson(in)) check(out == in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The client never decodes more than the largest read limit.
  if (size > wifi::kStateLimit) return 0;
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const std::string json = wifi::NullNaN(raw);
  rewrite(raw, json);

  const auto state = wifi::DecodeState(json);
  refusal(state);
  if (state && state->Panel.Temperature) check(std::isfinite(*state->Panel.Temperature));
  if (state) check(state->Panel.OwnershipEpoch >= -1 && state->Panel.OwnershipEpoch <= int64_t(UINT32_MAX));

  if (size <= wifi::kSchemaLimit) {
    refusal(wifi::DecodeSchema(json));
    const auto job = wifi::DecodeJob(json);
    refusal(job);
    if (job) {
      // How a finished job reads is always one of its texts.
      const auto r = wifi::Client::finish(*job);
      if (!r) check(r.err.error().message().size() <= kLongestRefusal + job->Error.size() + job->State.size());
    }
  }
  if (size <= wifi::kPresetsLimit) refusal(wifi::DecodePresets(json));

  // Outside JSON is parsed one way, with its nesting bound.
  const auto doc = nx7::core::ParseJson(json);
  if (doc) {
    const auto gen = wifi::DecodeGen(*doc);
    refusal(gen);
    if (gen) check(*gen >= -1 && *gen <= int64_t(UINT32_MAX));
  }
  return 0;
}
