// Feeds one input to the ROM loader's reply path (SLIP frames, then response packets)
// and checks what must hold for any input.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "checks.h"
#include "esp/protocol.h"

namespace {

namespace esp = ::nx7::esp;
using ::nx7::fuzz::check;
using ::nx7::fuzz::refusal;

std::vector<std::string> frames(std::string_view wire, size_t piece) {
  esp::SlipReader r;
  std::vector<std::string> out;
  for (size_t at = 0; at < wire.size(); at += piece) {
    r.feed(wire.substr(at, piece));
    while (auto f = r.next()) out.push_back(*f);
  }
  return out;
}

void response(std::string_view frame) {
  auto r = esp::ParseResponse(frame);
  refusal(r);
  if (!r) return;
  // What was read is what the packet holds: header, payload, two or four status bytes.
  const size_t status = frame.size() - 8 - r->data.size();
  check(status == 2 || status == 4);
  check(static_cast<uint8_t>(frame[0]) == 1 && r->op == static_cast<uint8_t>(frame[1]));
  check(frame.substr(8, r->data.size()) == r->data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // The input as a response packet, and as the bytes on the wire.
  response(in);
  const size_t piece = size ? 1 + data[0] % 64 : 1;
  const auto whole = frames(in, in.size() + 1);
  // However the bytes arrive, the same frames come out, none longer than the cap.
  check(frames(in, piece) == whole);
  for (const auto& f : whole) {
    check(!f.empty() && f.size() <= esp::kMaxFrame);
    // A frame encodes back to itself.
    const auto again = frames(esp::SlipEncode(f), 7);
    check(again.size() == 1 && again[0] == f);
    response(f);
  }
  return 0;
}
