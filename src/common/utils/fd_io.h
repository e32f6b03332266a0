#pragma once
// Whole reads and writes on a file descriptor, retrying interrupted calls.

#include <cstddef>

namespace utils {

// Reads until n bytes, the end of the file or an error; the count read.
size_t ReadUpTo(int fd, char* buf, size_t n);

// Writes all n bytes; false on an error (or a write that makes no progress).
bool WriteAll(int fd, const char* p, size_t n);

}  // namespace utils
