/*
 * Loops over read and write, since one call may move fewer bytes than asked for.
 */
#include "common/utils/fd_io.h"

#include <unistd.h>

#include <cerrno>

namespace utils {

size_t ReadUpTo(int fd, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    // Bytes read before an error still count, so a short result does not tell end of file from
    // failure.
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

bool WriteAll(int fd, const char* p, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t w = ::write(fd, p + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

}  // namespace utils
