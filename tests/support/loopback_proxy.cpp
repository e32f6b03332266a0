#include "support/loopback_proxy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

namespace kestrio::test {

namespace {

bool SendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE. send may take only part
    // of the data, so the loop goes on with the rest.
    ssize_t w = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    s.remove_prefix(static_cast<size_t>(w));
  }
  return true;
}

std::string HeaderValue(const std::string& head, std::string_view name) {
  // Starting at the first line end skips the request line.
  size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos + 2 < head.size()) {
    size_t start = pos + 2;
    size_t end = head.find("\r\n", start);
    if (end == std::string::npos || end == start) break;
    std::string_view line(head.data() + start, end - start);
    size_t colon = line.find(':');
    // The colon must stand right behind the name, which also proves the line is long enough for
    // std::equal to read.
    if (colon == name.size() &&
        std::equal(name.begin(), name.end(), line.begin(),
                   [](char a, char b) { return std::tolower((unsigned char)a) == std::tolower((unsigned char)b); })) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      return std::string(v);
    }
    pos = end;
  }
  return {};
}

int ConnectLoopback(const std::string& host, const std::string& port) {
  // Compared as text, before any lookup, so no other name reaches the resolver. Serve answers -1
  // with a 403.
  if (host != "127.0.0.1" && host != "localhost" && host != "::1") return -1;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* ai = nullptr;
  if (getaddrinfo(host == "localhost" ? "127.0.0.1" : host.c_str(), port.c_str(), &hints, &ai) != 0) return -1;
  int fd = -1;
  for (addrinfo* p = ai; p; p = p->ai_next) {
    fd = ::socket(p->ai_family, p->ai_socktype | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, p->ai_addr, p->ai_addrlen) == 0) break;
    if (fd >= 0) ::close(fd);
    // Reset after each failed address, so that -1 is returned when none connects.
    fd = -1;
  }
  freeaddrinfo(ai);
  return fd;
}

// "host:port" or "[v6]:port".
bool SplitAuthority(std::string_view a, std::string* host, std::string* port) {
  // "[::1]:8080" gives "::1" and "8080"; "[::1]" without a port is refused, unlike a plain host,
  // which gets port 80.
  if (!a.empty() && a.front() == '[') {
    size_t close = a.find(']');
    if (close == std::string_view::npos || close + 1 >= a.size() || a[close + 1] != ':') return false;
    *host = std::string(a.substr(1, close - 1));
    *port = std::string(a.substr(close + 2));
    return true;
  }
  size_t colon = a.rfind(':');
  if (colon == std::string_view::npos) {
    *host = std::string(a);
    *port = "80";
    return true;
  }
  *host = std::string(a.substr(0, colon));
  *port = std::string(a.substr(colon + 1));
  return true;
}

void Relay(int a, int b, std::string pending_to_b) {
  // These bytes have already left the client's socket, so they must be sent before anything newly
  // read.
  if (!pending_to_b.empty() && !SendAll(b, pending_to_b)) return;
  char buf[65536];
  for (;;) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    // Thirty seconds without data from either side end the relay.
    if (::poll(fds, 2, 30000) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      // Hang-ups and errors are read too, so that recv reports the end. The first side to finish
      // ends the relay for both.
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t r = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (r <= 0) return;
        if (!SendAll(i == 0 ? b : a, std::string_view(buf, static_cast<size_t>(r)))) return;
      }
    }
  }
}

}  // namespace

LoopbackProxy::LoopbackProxy(Options options) : options_(std::move(options)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error("cannot listen on 127.0.0.1");
  // sin_port was left at 0, so the kernel chose the port; getsockname tells which.
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  // Started last, because AcceptLoop uses both descriptors at once.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

LoopbackProxy::~LoopbackProxy() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopping_ = true;
    // shutdown wakes threads blocked on these sockets but leaves the closing to them. A thread
    // takes its descriptor off the list and closes it under mu_, so a number reused elsewhere is
    // never shut down here.
    for (int fd : live_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  uint64_t v = 1;
  ssize_t ignored = ::write(wake_fd_, &v, sizeof v);
  (void)ignored;
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lk(mu_);
    threads.swap(threads_);
  }
  // Joined without holding mu_, which each connection thread still needs in order to finish.
  for (auto& t : threads) t.join();
  ::close(listen_fd_);
  ::close(wake_fd_);
}

std::vector<LoopbackProxy::Entry> LoopbackProxy::Requests() const {
  std::lock_guard<std::mutex> lk(mu_);
  return entries_;
}

void LoopbackProxy::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // The one-second limit makes the loop look at stopping_ again even without a wake-up.
    if (::poll(fds, 2, 1000) < 0) continue;
    std::lock_guard<std::mutex> lk(mu_);
    if (stopping_) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Listed before the thread starts, and under the lock, so the thread finds its descriptor
    // there when it erases it.
    live_fds_.push_back(fd);
    threads_.emplace_back([this, fd] {
      sigset_t s;
      sigemptyset(&s);
      sigaddset(&s, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &s, nullptr);
      Serve(fd);
      std::lock_guard<std::mutex> lk2(mu_);
      live_fds_.erase(std::find(live_fds_.begin(), live_fds_.end(), fd));
      ::close(fd);
    });
  }
}

void LoopbackProxy::Serve(int fd) {
  timeval tv{10, 0};
  // A client silent for ten seconds makes recv fail, and the connection is dropped.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string buf;
  char tmp[16384];
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > 65536) return;
    ssize_t r = ::recv(fd, tmp, sizeof tmp, 0);
    if (r <= 0) return;
    buf.append(tmp, static_cast<size_t>(r));
  }
  std::string head = buf.substr(0, end + 4);
  // What came along behind the blank line: the start of a body, or the first bytes of a tunnel.
  std::string rest = buf.substr(end + 4);
  size_t eol = head.find("\r\n");
  std::string line = head.substr(0, eol);
  size_t s1 = line.find(' '), s2 = line.rfind(' ');
  // The first and last space bound the target. With no space or just one there is no target, and
  // the connection closes without an answer.
  if (s1 == std::string::npos || s2 == s1) return;
  Entry e{line.substr(0, s1), line.substr(s1 + 1, s2 - s1 - 1), HeaderValue(head, "Proxy-Authorization")};
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Recorded before the credentials are checked, so requests answered with 407 appear in
    // Requests() too.
    entries_.push_back(e);
  }
  if (!options_.user.empty()) {
    std::string cred = options_.user + ":" + options_.password;
    // Base64 gives 4 characters for every 3 bytes begun, and EVP_EncodeBlock adds a NUL. For "a:b"
    // that is 4 * (5 / 3) + 1 = 5; it returns 4, and the resize drops the NUL.
    std::string enc(4 * ((cred.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(enc.data()),
                            reinterpret_cast<const unsigned char*>(cred.data()), static_cast<int>(cred.size()));
    enc.resize(static_cast<size_t>(n));
    if (e.authorization != "Basic " + enc) {
      SendAll(fd, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"test\"\r\n"
                  "Content-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
  }
  std::string host, port;
  if (e.method == "CONNECT") {
    if (!SplitAuthority(e.target, &host, &port)) return;
    int up = ConnectLoopback(host, port);
    if (up < 0) {
      SendAll(fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    // The client may start its tunnel only after this answer, so it goes out before any relayed
    // byte.
    if (SendAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n")) Relay(fd, up, rest);
    ::close(up);
    return;
  }
  if (e.target.rfind("http://", 0) != 0) {
    SendAll(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  std::string after = e.target.substr(7);
  size_t slash = after.find('/');
  std::string authority = after.substr(0, slash);
  std::string path = slash == std::string::npos ? "/" : after.substr(slash);
  if (!SplitAuthority(authority, &host, &port)) return;
  int up = ConnectLoopback(host, port);
  if (up < 0) {
    SendAll(fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  // Origin-form request line, without the proxy's own headers.
  std::string out = e.method + " " + path + line.substr(s2) + "\r\n";
  size_t pos = eol + 2;
  while (pos < head.size()) {
    size_t le = head.find("\r\n", pos);
    // The head ends with an empty line, so a line end is always found and this test stops the
    // loop.
    if (le == pos) break;
    std::string h = head.substr(pos, le - pos);
    std::string lower = h;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The lower-case copy serves only for the comparison; headers that are kept go out with their
    // own spelling.
    if (lower.rfind("proxy-", 0) != 0) out += h + "\r\n";
    pos = le + 2;
  }
  out += "\r\n";
  Relay(fd, up, out + rest);
  ::close(up);
}

}  // namespace kestrio::test
