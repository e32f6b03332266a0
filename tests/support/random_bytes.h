// Reproducible arbitrary bytes for bodies and payloads.
#pragma once

#include <cstddef>
#include <string>

namespace kestrio::test {

// n bytes from a generator seeded with `seed`: the same seed gives the same bytes.
std::string RandomBytes(size_t n, unsigned seed);

}  // namespace kestrio::test
