// Raw bytes of registry value data, as the tests write and expect them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace kestrio::test {

std::vector<uint8_t> Bytes(std::initializer_list<int> v);

// UTF-16LE bytes of a text, without a terminator.
std::vector<uint8_t> Utf16(std::u16string_view s);

// UTF-16LE bytes of a text with its terminating NUL.
std::vector<uint8_t> Sz(std::u16string_view s);

}  // namespace kestrio::test
