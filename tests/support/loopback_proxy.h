#pragma once
// A loopback HTTP proxy for tests: CONNECT tunnels and absolute-form requests, to loopback
// targets only (anything else is refused with 403). Every request it gets is recorded.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrio::test {

class LoopbackProxy {
 public:
  struct Options {
    // When set, requests without "Proxy-Authorization: Basic <user:password>" get 407.
    std::string user;
    std::string password;
  };
  struct Entry {
    std::string method;         // "CONNECT", "GET", ...
    std::string target;         // "127.0.0.1:443" or "http://127.0.0.1:8080/x"
    std::string authorization;  // the Proxy-Authorization value, "" when none
  };

  explicit LoopbackProxy(Options options);
  LoopbackProxy() : LoopbackProxy(Options{}) {}
  ~LoopbackProxy();
  LoopbackProxy(const LoopbackProxy&) = delete;
  LoopbackProxy& operator=(const LoopbackProxy&) = delete;

  uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Entry> Requests() const;

 private:
  void AcceptLoop();
  void Serve(int fd);

  Options options_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  bool stopping_ = false;
  std::vector<Entry> entries_;
  std::vector<int> live_fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace kestrio::test
