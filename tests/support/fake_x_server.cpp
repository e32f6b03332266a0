#include "support/fake_x_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>

namespace kestrio::test {

namespace {

// A loopback TCP listener on 6000+N for a free N; the descriptor, and N in *number.
int ListenOnFreeDisplay(int* number) {
  std::random_device rd;
  const int start = 100 + static_cast<int>(rd() % 800);
  for (int i = 0; i < 800; ++i) {
    const int n = 100 + (start - 100 + i) % 800;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(6000 + n));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 64) == 0) {
      *number = n;
      return fd;
    }
    ::close(fd);
  }
  return -1;
}

bool SendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

MuteXServer::MuteXServer() {
  int n = 0;
  fd_ = ListenOnFreeDisplay(&n);
  if (fd_ >= 0) display_ = "127.0.0.1:" + std::to_string(n);
}

MuteXServer::~MuteXServer() {
  if (fd_ >= 0) ::close(fd_);
}

BreakingXServer::BreakingXServer(std::string upstream_display, size_t keep_after_setup)
    : upstream_(std::move(upstream_display)), keep_(keep_after_setup) {
  int n = 0;
  fd_ = ListenOnFreeDisplay(&n);
  if (fd_ < 0) return;
  display_ = "127.0.0.1:" + std::to_string(n);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

BreakingXServer::~BreakingXServer() {
  stop_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& t : workers_) t.join();
  if (fd_ >= 0) ::close(fd_);
}

void BreakingXServer::AcceptLoop() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    workers_.emplace_back([this, c] { Serve(c); });
  }
}

void BreakingXServer::Serve(int client) {
  const int up = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string path = "/tmp/.X11-unix/X" + upstream_.substr(upstream_.find(':') + 1);
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (up < 0 || ::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (up >= 0) ::close(up);
    ::close(client);
    return;
  }
  bool little_endian = true;  // the client's byte order, from its first byte
  bool order_known = false;
  std::string head;           // the server's first 8 bytes
  size_t allowed = SIZE_MAX;  // server bytes to pass in all, once the setup length is known
  size_t passed = 0;
  bool cut = false;
  while (!stop_ && !cut) {
    pollfd p[2] = {{client, POLLIN, 0}, {up, POLLIN, 0}};
    if (::poll(p, 2, 50) <= 0) continue;
    char buf[16384];
    if (p[0].revents) {
      const ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (!order_known) {
        little_endian = buf[0] == 'l';
        order_known = true;
      }
      if (!SendAll(up, buf, static_cast<size_t>(n))) break;
    }
    if (p[1].revents) {
      ssize_t n = ::recv(up, buf, sizeof buf, 0);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n && head.size() < 8; ++i) head.push_back(buf[i]);
      if (head.size() == 8 && allowed == SIZE_MAX) {
        const auto b6 = static_cast<uint8_t>(head[6]), b7 = static_cast<uint8_t>(head[7]);
        const size_t words = little_endian ? (b6 | (b7 << 8)) : ((b6 << 8) | b7);
        allowed = 8 + 4 * words + keep_;
      }
      size_t send = static_cast<size_t>(n);
      if (allowed != SIZE_MAX && passed + send >= allowed) {
        send = allowed - passed;
        cut = true;
      }
      if (!SendAll(client, buf, send)) break;
      passed += send;
    }
  }
  if (cut) ++cuts_;
  ::close(up);
  ::close(client);
}

}  // namespace kestrio::test
