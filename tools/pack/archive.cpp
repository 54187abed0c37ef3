// USTAR writer: plain regular-file members, fixed owner and time so that the same
// members always give the same bytes.
#include <stdexcept>

#include "tools/pack/pack.h"

namespace nx7::pack {
namespace {

constexpr size_t kBlock = 512;

// `digits` octal digits; the header is zero-filled, so the terminator is already there.
void octal(std::string& h, size_t at, size_t digits, uint64_t value) {
  for (size_t i = digits; i-- > 0;) {
    h[at + i] = char('0' + (value & 7));
    value >>= 3;
  }
  if (value != 0) throw std::length_error("value too large for a tar header field");
}

}  // namespace

std::string UstarHeader(std::string_view name, uint64_t size) {
  if (name.size() > 100) throw std::length_error("tar member name longer than 100 bytes");
  std::string h(kBlock, '\0');
  h.replace(0, name.size(), name);
  octal(h, 100, 7, 0644);  // mode
  octal(h, 108, 7, 0);     // uid
  octal(h, 116, 7, 0);     // gid
  // Eleven digits and a zero byte; a size that needs twelve fills the field, as tar allows.
  if (size <= 077777777777ull) {
    octal(h, 124, 11, size);
  } else {
    octal(h, 124, 12, size);
  }
  octal(h, 136, 11, 0);  // mtime
  h[156] = '0';
  h.replace(257, 6, std::string_view("ustar\0", 6));
  h.replace(263, 2, "00");
  octal(h, 329, 7, 0);  // devmajor
  octal(h, 337, 7, 0);  // devminor
  h.replace(148, 8, 8, ' ');
  uint32_t sum = 0;
  for (unsigned char c : h) sum += c;
  // Six digits, a zero byte and a space: the form tar itself writes.
  octal(h, 148, 6, sum);
  h[154] = '\0';
  h[155] = ' ';
  return h;
}

std::string Ustar(const std::vector<Member>& members) {
  size_t total = 2 * kBlock;
  for (const auto& m : members) total += kBlock + (m.data.size() + kBlock - 1) / kBlock * kBlock;
  std::string out;
  out.reserve(total);
  for (const auto& m : members) {
    out += UstarHeader(m.name, m.data.size());
    out += m.data;
    out.append((kBlock - m.data.size() % kBlock) % kBlock, '\0');
  }
  out.append(2 * kBlock, '\0');
  return out;
}

}  // namespace nx7::pack
