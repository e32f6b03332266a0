#include "vispar_sdk/src/report/tcp_uploader.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSocketBuffer = 65536;
constexpr size_t kReceiveChunk = 512;

bool SetBlocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return ::fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK)) == 0;
}

int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// An upload that began while the transport ran keeps its long time-outs only until the transport
// stops: from the moment the stop is seen, what is left of the upload gets the stopping time-out,
// so that shutdown is not held up by a silent server.
struct StopWatch {
  bool watching = false;
  bool capped = false;
  Clock::time_point cap{};

  Clock::time_point Limit(Clock::time_point deadline) {
    if (watching && !capped && !Vispar::State().transport_running.load(std::memory_order_acquire)) {
      capped = true;
      cap = Clock::now() + std::chrono::milliseconds(500);
    }
    return capped && cap < deadline ? cap : deadline;
  }
};
thread_local StopWatch t_stop_watch;  // one upload per thread at a time

constexpr int kStopCheckMs = 100;

// Waits for the events within the time limit; false on time-out or error.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const Clock::time_point limit = t_stop_watch.Limit(deadline);
    int ms = RemainingMs(limit);
    if (t_stop_watch.watching && !t_stop_watch.capped && ms > kStopCheckMs) ms = kStopCheckMs;
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, ms);
    if (rc > 0) return true;
    if (rc == 0) {
      if (Clock::now() < t_stop_watch.Limit(deadline)) continue;
      errno = EAGAIN;
      return false;
    }
    if (errno != EINTR) return false;
  }
}

void CloseSocket(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

bool TcpUploader::Connect(Connection& c, const sockaddr_in& address) {
  c.socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (c.socket < 0) return false;
  const int buffer = kSocketBuffer;
  ::setsockopt(c.socket, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  ::setsockopt(c.socket, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  timeval tv{};
  tv.tv_sec = c.receive_timeout_ms / 1000;
  tv.tv_usec = (c.receive_timeout_ms % 1000) * 1000;
  ::setsockopt(c.socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // A peer that stops reading must not hold a send forever either.
  ::setsockopt(c.socket, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  if (!SetBlocking(c.socket, false)) {
    CloseSocket(c.socket);
    return false;
  }
  const int rc = ::connect(c.socket, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int connect_errno = errno;
  if (!SetBlocking(c.socket, true) || (rc != 0 && connect_errno != EINPROGRESS)) {
    CloseSocket(c.socket);
    return false;
  }
  const auto deadline = Clock::now() + std::chrono::microseconds(c.connect_wait_us);
  // Writable means the attempt ended; SO_ERROR tells whether it succeeded (a refused connection
  // also makes the socket writable here).
  int error = 0;
  socklen_t len = sizeof error;
  if (rc == 0 || (WaitFor(c.socket, POLLOUT, deadline) &&
                  ::getsockopt(c.socket, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0)) {
    c.connected = true;
    return true;
  }
  CloseSocket(c.socket);
  c.connected = false;
  return false;
}

bool TcpUploader::Upload(const std::string& host, int port, const std::string& data, std::string& response) {
  Connection c;
  const bool running = Vispar::State().transport_running.load(std::memory_order_acquire);
  c.connect_wait_us = running ? 3000000 : 500000;
  c.receive_timeout_ms = running ? 3000 : 500;
  t_stop_watch = StopWatch{};
  t_stop_watch.watching = running;

  if (host.empty() || port < 1 || port > 65535) return false;
  // getaddrinfo, not gethostbyname: uploads run on several threads at once.
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return false;
  sockaddr_in address{};
  std::memcpy(&address, found->ai_addr, sizeof address);
  ::freeaddrinfo(found);
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));

  if (!Connect(c, address)) return false;
  bool ok = false;
  [&] {
    if (data.empty()) return;
    const auto deadline = Clock::now() + std::chrono::milliseconds(2 * c.receive_timeout_ms);
    size_t sent = 0;
    while (sent < data.size()) {
      const ssize_t n = ::send(c.socket, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || Clock::now() >= deadline) return;
      sent += static_cast<size_t>(n);
    }
    // Tells the server that the request is complete.
    ::shutdown(c.socket, SHUT_WR);

    size_t received = 0;
    char chunk[kReceiveChunk];
    for (;;) {
      const auto idle = Clock::now() + std::chrono::milliseconds(c.receive_timeout_ms);
      if (!WaitFor(c.socket, POLLIN, idle < deadline ? idle : deadline)) {
        std::printf("recv failed with error: %d\n", errno);
        std::fflush(stdout);
        return;
      }
      const ssize_t n = ::recv(c.socket, chunk, sizeof chunk, 0);
      if (n == 0) {
        ok = true;
        return;
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        std::printf("recv failed with error: %d\n", errno);
        std::fflush(stdout);
        return;
      }
      received += static_cast<size_t>(n);
      if (received > kMaxAnswerSize) return;
      response.append(chunk, static_cast<size_t>(n));
    }
  }();
  CloseSocket(c.socket);
  return ok;
}
