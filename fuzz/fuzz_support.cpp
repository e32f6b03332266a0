/*
 * Gives the fuzz harnesses one throwaway system root per process and a plain way to write whole
 * files.
 */
#include "fuzz/fuzz_support.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace fuzz {

const std::string& PrivateRoot() {
  static const std::string root = [] {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp fills in the X's inside tmpl itself, so from then
    // on tmpl holds the real path.
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/kestrio-fuzz-XXXXXX";
    if (!::mkdtemp(tmpl.data())) {
      std::perror("mkdtemp");
      std::abort();
    }
    ::setenv("KESTRIO_SYSROOT", tmpl.c_str(), 1);
    return tmpl;
  }();
  return root;
}

bool WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // A failed close counts as a failed write.
  return ::close(fd) == 0 && done == size;
}

}  // namespace fuzz
