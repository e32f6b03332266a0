/*
 * Turns integers or UTF-16 text into byte vectors, with the low byte of each character first; the
 * terminated form builds on the unterminated one.
 */
#include "support/value_bytes.h"

namespace kestrio::test {

std::vector<uint8_t> Bytes(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int b : v) out.push_back(static_cast<uint8_t>(b));
  return out;
}

std::vector<uint8_t> Utf16(std::u16string_view s) {
  std::vector<uint8_t> out;
  for (char16_t c : s) {
    out.push_back(static_cast<uint8_t>(c & 0xFF));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  return out;
}

std::vector<uint8_t> Sz(std::u16string_view s) {
  auto out = Utf16(s);
  // The terminator is one 16-bit unit, hence two bytes.
  out.push_back(0);
  out.push_back(0);
  return out;
}

}  // namespace kestrio::test
