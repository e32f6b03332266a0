#pragma once
// An Xvfb server on a display number it picks itself (-displayfd), for as long as the object
// lives. display() is "" when it could not be started.
#include <sys/types.h>

#include <string>

namespace kestrio::test {

class Xvfb {
 public:
  Xvfb();
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = 0;
  std::string display_;
};

}  // namespace kestrio::test
