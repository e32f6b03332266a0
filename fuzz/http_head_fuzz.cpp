// An HTTP answer as the second client reads it from the network: a loopback server thread
// sends the bytes as the answer to one request and closes. The head the client kept then goes
// through the requester's header patterns (charset, Content-Length, cookies).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>

#include "common/http/http_text.h"
#include "common/utils/text.h"
#include "platform/http/http.h"

namespace {

int Listen(uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::abort();
  }
  *port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static uint16_t port = 0;
  static const int listener = Listen(&port);
  std::thread server([&] {
    const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    char buf[4096];
    (void)::recv(c, buf, sizeof buf, 0);  // the request head; its content does not matter
    size_t done = 0;
    while (done < size) {
      const ssize_t n = ::send(c, data + done, size - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::shutdown(c, SHUT_WR);
    ::close(c);
  });
  http::Request request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/answer";
  request.max_redirects = 0;
  request.timeouts.connect_ms = 2000;
  request.timeouts.send_ms = 2000;
  request.timeouts.receive_ms = 2000;
  const http::Result result = http::Perform(request, [](const char*, size_t) { return true; });
  server.join();
  if (result.head_received) {
    const std::u16string head = utils::Utf8ToWide(result.response.raw_headers);
    std::vector<std::u16string> caps;
    (void)RegexCaptures(u"charset={[A-Za-z0-9\\-_]+}", head, &caps);
    (void)RegexCaptures(u"\\nContent-Length: {[0-9]+}", head, &caps);
    (void)RegexCaptures(u"Set-Cookie:\\b*{.+?}\\n", head, &caps);
  }
  return 0;
}
