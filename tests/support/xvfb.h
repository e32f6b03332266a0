#pragma once
// A private X server (Xvfb) for window tests: started at a display number that Xvfb itself finds
// free (-displayfd), so parallel test processes never share or race for one. Start() exports
// DISPLAY for this process and its children, and the settings that keep GTK off the session bus.

#include <sys/types.h>

#include <string>

namespace kestrio::test {

class XvfbServer {
 public:
  XvfbServer() = default;
  ~XvfbServer();  // stops the server
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // False (with the reason in error()) when Xvfb cannot be started within 30 s.
  bool Start();
  const std::string& display() const { return display_; }  // ":N"
  const std::string& error() const { return error_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::string error_;
};

}  // namespace kestrio::test
