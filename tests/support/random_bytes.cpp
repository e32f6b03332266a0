/*
 * Fills a string with the low bytes of successive mt19937 outputs, NUL included.
 */
#include "support/random_bytes.h"

#include <random>

namespace kestrio::test {

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

}  // namespace kestrio::test
