#include "platform/http/http.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <pthread.h>
#include <signal.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <httplib.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/sysroot/sysroot.h"

namespace http {

namespace {

using Clock = std::chrono::steady_clock;

// The cast to unsigned char is needed because tolower is undefined for negative values, which
// bytes from 0x80 up have where char is signed.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Returns a view into the argument's own characters, so the text behind it must outlive the
// result. Only blanks and tabs are cut.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits at any one of the separator characters and drops parts that are empty after trimming: "a;
// ;b" gives "a" and "b". Callers may therefore look at the front of a part without testing for
// empty. The parts point into `s`.
std::vector<std::string_view> SplitAny(std::string_view s, std::string_view seps) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find_first_of(seps, i);
    if (j == std::string_view::npos) j = s.size();
    std::string_view part = Trim(s.substr(i, j - i));
    if (!part.empty()) out.push_back(part);
    i = j + 1;
  }
  return out;
}

// An unset variable and an empty one both come back as "", so callers test only for empty.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

bool IsIpLiteral(const std::string& host) {
  // Sized for an IPv6 address, which also leaves room for the 4 bytes of an IPv4 one; the parsed
  // bytes themselves are not used.
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// "host[:port]" or "[v6]:port" -> host and port (default `def`). False when malformed.
bool SplitHostPort(std::string_view hp, uint16_t def, std::string* host, uint16_t* port) {
  std::string_view h;
  std::string_view p;
  // Brackets set the colons of an IPv6 address apart from the one before the port: "[::1]:8080"
  // gives "::1" and 8080. After the closing bracket only ":port" or nothing may follow.
  if (!hp.empty() && hp.front() == '[') {
    size_t close = hp.find(']');
    if (close == std::string_view::npos) return false;
    h = hp.substr(1, close - 1);
    std::string_view rest = hp.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      p = rest.substr(1);
    }
  } else {
    size_t colon = hp.rfind(':');
    // First and last colon being the same one means there is exactly one, so it must separate host
    // and port.
    if (colon != std::string_view::npos && hp.find(':') == colon) {
      h = hp.substr(0, colon);
      p = hp.substr(colon + 1);
    } else if (colon != std::string_view::npos) {
      return false;  // a bare IPv6 literal needs brackets
    } else {
      h = hp;
    }
  }
  if (h.empty()) return false;
  uint32_t value = def;
  // An empty port, as in "host:", keeps the default. A caller may pass 0 as the default to learn
  // that no port was written, since a written 0 is refused.
  if (!p.empty()) {
    // Five digits at most keep the value at or below 99999, so the sum cannot overflow before the
    // range check.
    if (p.size() > 5) return false;
    value = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (value == 0 || value > 65535) return false;
  }
  // Blanks, control characters and URL delimiters have no place in a host name. The outputs are
  // written only after this check, so a failed call leaves them as they were.
  for (char c : h) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == '/' || c == '\\' || c == '@' || c == '?' || c == '#')
      return false;
  }
  *host = std::string(h);
  *port = static_cast<uint16_t>(value);
  return true;
}

// Bytes that may not travel raw in a request line are percent-encoded; the rest is sent as given.
std::string EscapeTarget(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // A blank becomes "%20" and byte 0xE9 becomes "%E9". The percent sign itself is left alone, so
    // a target that is already escaped is not escaped twice.
    if (c <= 0x20 || c >= 0x7f) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string Origin(const Url& u) {
  // Url keeps an IPv6 host without brackets, so they are put back here; otherwise its colons would
  // run into the port.
  std::string host = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  bool default_port = (u.scheme == "http" && u.port == 80) || (u.scheme == "https" && u.port == 443);
  return u.scheme + "://" + host + (default_port ? "" : ":" + std::to_string(u.port));
}

bool HasScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  // Any character that a scheme may not hold ends the search, so a colon further on in a relative
  // path such as "a/b:c" does not count.
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == ':') return true;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

// A Location value made absolute against the URL that answered.
std::string ResolveLocation(const Url& base, std::string_view loc) {
  if (HasScheme(loc)) return std::string(loc);
  if (loc.substr(0, 2) == "//") return base.scheme + ":" + std::string(loc);
  if (!loc.empty() && loc.front() == '/') return Origin(base) + std::string(loc);
  // The query is cut off first, because a slash inside it would mislead the search for the last
  // directory. With a base of "/a/b?x=1", "c" resolves to "/a/c" and "?y=2" to "/a/b?y=2".
  std::string path = base.path_query.substr(0, base.path_query.find('?'));
  if (!loc.empty() && loc.front() == '?') return Origin(base) + path + std::string(loc);
  return Origin(base) + path.substr(0, path.rfind('/') + 1) + std::string(loc);
}

// ---- Proxies ---------------------------------------------------------------------------------

struct ProxyRoute {
  // While this is false the request goes directly to the origin and the other fields are not used.
  bool use = false;
  std::string host;
  uint16_t port = 0;
  std::string user;
  std::string password;
};

bool GlobMatch(std::string_view pat, std::string_view s) {
  // Iterative '*' matching, case-insensitive.
  size_t p = 0, i = 0, star = std::string_view::npos, mark = 0;
  while (i < s.size()) {
    // Remembers the star and the place in the text where it began, letting it match nothing at
    // first.
    if (p < pat.size() && pat[p] == '*') {
      star = p++;
      mark = i;
    } else if (p < pat.size() &&
               std::tolower(static_cast<unsigned char>(pat[p])) == std::tolower(static_cast<unsigned char>(s[i]))) {
      ++p;
      ++i;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last star takes one more character and matching resumes behind it. For
      // "a*c" and "abcc" the star first swallows "b", then "bc", and the final "c" matches. Going
      // back to the last star alone is enough, so no recursion is needed.
      p = star + 1;
      i = ++mark;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  // The text is used up here; what is left of the pattern may only be stars, which match nothing.
  return p == pat.size();
}

bool BypassMatches(std::string_view list, const Url& u) {
  for (std::string_view e : SplitAny(list, "; \t\r\n")) {
    if (IEquals(e, "<local>")) {
      // "<local>" stands for plain host names: no dot, and no colon either, so that an IPv6
      // address does not pass as one.
      if (u.host.find('.') == std::string::npos && u.host.find(':') == std::string::npos) return true;
      continue;
    }
    // An entry may carry a scheme or a port; both narrow the match.
    std::string_view pat = e;
    if (size_t s = pat.find("://"); s != std::string_view::npos) {
      if (!IEquals(pat.substr(0, s), u.scheme)) continue;
      pat = pat.substr(s + 3);
    }
    std::string host;
    uint16_t port = 0;
    if (SplitHostPort(pat, 0, &host, &port)) {
      if (port != 0 && port != u.port) continue;
    } else {
      // Text that does not split, such as an IPv6 address without brackets, is compared as a
      // whole.
      host = std::string(pat);
    }
    if (GlobMatch(host, u.host)) return true;
  }
  return false;
}

// One entry of a proxy list for the request's scheme, or nullopt.
std::optional<std::string_view> PickProxyEntry(std::string_view list, const std::string& scheme) {
  // An entry without "=" serves as fallback for schemes that have none of their own. From
  // "c:82;https=b:81", https gets "b:81" although the plain entry comes first, and http gets
  // "c:82".
  std::optional<std::string_view> generic;
  for (std::string_view e : SplitAny(list, "; \t\r\n")) {
    size_t eq = e.find('=');
    if (eq != std::string_view::npos) {
      if (IEquals(e.substr(0, eq), scheme)) return e.substr(eq + 1);
      continue;
    }
    if (!generic) generic = e;
  }
  return generic;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Both hex digits are checked beforehand, so stoi cannot throw; a percent sign without two of
    // them is copied as it stands.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) && std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// "[http://][user[:password]@]host[:port][/]" -> route. False for other proxy schemes or a
// malformed text.
bool ParseProxyText(std::string_view text, uint16_t default_port, ProxyRoute* out, uint32_t* error) {
  std::string_view t = Trim(text);
  if (size_t s = t.find("://"); s != std::string_view::npos) {
    if (!IEquals(t.substr(0, s), "http")) {
      *error = kErrorUnrecognizedScheme;  // only plain HTTP proxies are spoken
      return false;
    }
    t = t.substr(s + 3);
  }
  // The path is cut before the credentials are looked for, so a slash in a password has to be
  // written as "%2F".
  if (size_t slash = t.find('/'); slash != std::string_view::npos) t = t.substr(0, slash);
  // The last "@" ends the credentials, so a raw one inside the password does no harm.
  if (size_t at = t.rfind('@'); at != std::string_view::npos) {
    std::string_view cred = t.substr(0, at);
    size_t colon = cred.find(':');
    // Decoding comes after the split at the colon, so a "%3A" stays part of the name.
    // "user:p%40ss@proxy:3128" gives "user", "p@ss", "proxy" and 3128.
    out->user = PercentDecode(cred.substr(0, colon));
    if (colon != std::string_view::npos) out->password = PercentDecode(cred.substr(colon + 1));
    t = t.substr(at + 1);
  }
  if (!SplitHostPort(t, default_port, &out->host, &out->port)) {
    *error = kErrorInvalidUrl;
    return false;
  }
  // Set last, so a route whose host or port failed to parse is never marked for use, even if
  // credentials were already stored in it.
  out->use = true;
  return true;
}

// Parses an address with an optional prefix length; without one, all 32 or 128 bits count. The
// outputs may already be changed when it returns false, so they are meaningful only after true.
bool ParseCidr(std::string_view entry, int* family, unsigned char addr[16], int* bits) {
  size_t slash = entry.find('/');
  std::string ip(entry.substr(0, slash));
  if (inet_pton(AF_INET, ip.c_str(), addr) == 1) {
    *family = AF_INET;
    *bits = 32;
  } else if (inet_pton(AF_INET6, ip.c_str(), addr) == 1) {
    *family = AF_INET6;
    *bits = 128;
  } else {
    return false;
  }
  if (slash != std::string_view::npos) {
    std::string_view b = entry.substr(slash + 1);
    if (b.empty() || b.size() > 3) return false;
    int v = 0;
    for (char c : b) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    // The length is checked against the family found above: "/64" is fine for IPv6 and refused for
    // IPv4.
    if (v > *bits) return false;
    *bits = v;
  }
  return true;
}

// The no_proxy rules: "*" for every host; a name matches itself and its sub-domains (a leading
// dot is optional); an address or address/bits matches by prefix.
bool NoProxyMatches(std::string_view list, const std::string& host) {
  unsigned char haddr[16];
  int hfamily = 0;
  if (inet_pton(AF_INET, host.c_str(), haddr) == 1) hfamily = AF_INET;
  else if (inet_pton(AF_INET6, host.c_str(), haddr) == 1) hfamily = AF_INET6;
  for (std::string_view e : SplitAny(list, ", \t")) {
    if (e == "*") return true;
    // An address is compared with addresses only; apart from "*", name entries cannot match it.
    if (hfamily != 0) {
      std::string_view ip = e;
      if (!ip.empty() && ip.front() == '[') {
        size_t close = ip.find(']');
        ip = close == std::string_view::npos ? ip.substr(1) : ip.substr(1, close - 1);
      }
      int family = 0, bits = 0;
      unsigned char addr[16];
      if (ParseCidr(ip, &family, addr, &bits) && family == hfamily) {
        int full = bits / 8, rest = bits % 8;
        bool same = std::memcmp(addr, haddr, full) == 0;
        if (same && rest) {
          unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
          same = (addr[full] & mask) == (haddr[full] & mask);
        }
        if (same) return true;
      }
      continue;
    }
    if (e.front() == '.') e.remove_prefix(1);
    if (e.empty()) continue;
    if (IEquals(e, host)) return true;
    // The dot in front of the suffix keeps matches on label borders: "example.com" covers
    // "api.example.com" but not "myexample.com".
    if (host.size() > e.size() && host[host.size() - e.size() - 1] == '.' &&
        IEquals(std::string_view(host).substr(host.size() - e.size()), e))
      return true;
  }
  return false;
}

// Returns true with `use` unset for a direct connection; false means a proxy was configured but
// its text cannot be used. A proxy given in the request settles the matter, so the environment is
// not asked even when its bypass list or scheme rules lead to no proxy.
bool ChooseProxy(const Request& req, const Url& u, ProxyRoute* out, uint32_t* error) {
  *out = ProxyRoute{};
  if (req.proxy) {
    const Proxy& p = *req.proxy;
    if (BypassMatches(p.bypass, u)) return true;
    std::optional<std::string_view> entry = PickProxyEntry(p.list, u.scheme);
    if (!entry) return true;
    if (!ParseProxyText(*entry, 80, out, error)) return false;
    // Credentials given apart from the list replace those written inside the entry.
    if (!p.user.empty()) {
      out->user = p.user;
      out->password = p.password;
    }
    return true;
  }
  std::string text = u.scheme == "https" ? Env("https_proxy") : Env("http_proxy");
  // Like libcurl: the upper-case name serves https only (HTTP_PROXY can be set by a CGI peer).
  if (text.empty() && u.scheme == "https") text = Env("HTTPS_PROXY");
  if (text.empty()) return true;
  std::string no_proxy = Env("no_proxy");
  if (no_proxy.empty()) no_proxy = Env("NO_PROXY");
  if (NoProxyMatches(no_proxy, u.host)) return true;
  return ParseProxyText(text, 1080, out, error);
}

// SIGPIPE from a peer that went away must not end the program: blocked on this thread for the
// transfer, and a pending one raised by it is taken away before the mask comes back.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE that was already waiting belongs to someone else, so the destructor must leave it
    // pending.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeBlock() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        // A zero time-out takes the signal if it is there and never blocks. It has to go before
        // the old mask returns, or it would be delivered at that moment.
        timespec zero{0, 0};
        sigtimedwait(&set_, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t set_;
  sigset_t old_;
  bool was_pending_ = false;
};

// Splits each limit into the seconds and microseconds the library takes: 1500 ms becomes 1 s and
// 500000 us. Zero means no limit here and is replaced by a long finite wait of 604800 s, which
// still fits an int as milliseconds.
void SetTimeouts(httplib::ClientImpl& cli, const Timeouts& t) {
  auto split = [](uint32_t ms, time_t* sec, time_t* usec) {
    if (ms == 0) {
      *sec = 7 * 24 * 3600;  // "no limit"
      *usec = 0;
    } else {
      *sec = ms / 1000;
      *usec = static_cast<time_t>(ms % 1000) * 1000;
    }
  };
  time_t s, us;
  split(t.connect_ms, &s, &us);
  cli.set_connection_timeout(s, us);
  split(t.send_ms, &s, &us);
  cli.set_write_timeout(s, us);
  split(t.receive_ms, &s, &us);
  cli.set_read_timeout(s, us);
}

// ---- The head's bounds -------------------------------------------------------------------
// cpp-httplib caps one header line but neither their number nor the time they take (its
// time-out is per read), and it passes over a "100 Continue" answer to read the real head after
// it. Every byte of the answer passes through HeadStream, which counts the heads (the
// informational one included, against the same cap and deadline), finds the end of the last one
// and fails the read once the heads are too long or too late.

struct HeadGuard {
  size_t max_bytes = kMaxHeaderBlock;
  std::optional<Clock::time_point> deadline;  // none: no limit on the head's time
  size_t bytes = 0;
  size_t line = 0;  // bytes of the current line, CR not counted
  bool first_line = true;
  std::string status_line;  // the start of the current head's status line
  bool done = false;
  bool overflow = false;
  bool timed_out = false;

  // The head that just ended was "100 Continue": the library reads another head after it.
  // (It takes any other status, informational or not, as the answer.)
  bool IsContinue() const {
    if (status_line.rfind("HTTP/", 0) != 0) return false;
    const size_t sp = status_line.find(' ');
    if (sp == std::string::npos) return false;
    std::string_view rest = std::string_view(status_line).substr(sp + 1);
    return rest.substr(0, 3) == "100" && (rest.size() == 3 || rest[3] == ' ');
  }

  // Counts the head's bytes among `n` received ones; false when the heads grew past their cap.
  bool Account(const char* p, size_t n) {
    for (size_t i = 0; i < n && !done; ++i) {
      ++bytes;
      if (p[i] == '\n') {
        if (line == 0 && !first_line) {
          // The empty line ends a head; after "100 Continue" the next one starts.
          if (IsContinue()) {
            first_line = true;
            status_line.clear();
          } else {
            done = true;
          }
        } else {
          first_line = false;
        }
        line = 0;
      } else if (p[i] != '\r') {
        ++line;
        if (first_line && status_line.size() < 16) status_line += p[i];
      }
    }
    if (!done && bytes > max_bytes) overflow = true;
    return !overflow;
  }
};

// A stream over the connected socket (and its TLS session, when there is one) with the
// client's time-outs, guarded by a HeadGuard. Reads are buffered: the library reads the head a
// byte at a time.
class HeadStream final : public httplib::Stream {
 public:
  HeadStream(int sock, SSL* ssl, time_t rs, time_t rus, time_t ws, time_t wus, HeadGuard& guard)
      : sock_(sock), ssl_(ssl), read_ms_(rs * 1000 + rus / 1000), write_ms_(ws * 1000 + wus / 1000), guard_(guard) {}

  bool is_readable() const override {
    return pos_ < len_ || (ssl_ && SSL_pending(ssl_) > 0) || Wait(POLLIN, ReadWaitMs());
  }
  bool is_writable() const override { return Wait(POLLOUT, write_ms_); }

  ssize_t read(char* ptr, size_t size) override {
    if (guard_.overflow || guard_.timed_out) return -1;
    if (!guard_.done && HeadLate()) return -1;
    if (size == 0) return 0;
    ssize_t n = -1;
    if (pos_ < len_) {
      n = static_cast<ssize_t>(std::min(size, len_ - pos_));
      std::memcpy(ptr, buf_ + pos_, static_cast<size_t>(n));
      pos_ += static_cast<size_t>(n);
    } else if (size >= sizeof buf_) {
      n = ReadSocket(ptr, size);
    } else {
      n = ReadSocket(buf_, sizeof buf_);
      if (n > 0) {
        len_ = static_cast<size_t>(n);
        n = static_cast<ssize_t>(std::min(size, len_));
        std::memcpy(ptr, buf_, static_cast<size_t>(n));
        pos_ = static_cast<size_t>(n);
      }
    }
    if (n > 0 && !guard_.done && !guard_.Account(ptr, static_cast<size_t>(n))) return -1;
    return n;
  }

  ssize_t write(const char* ptr, size_t size) override {
    // The wait is what applies the send time-out to each write. What follows may take fewer bytes
    // than offered and returns the number taken.
    if (!is_writable()) return -1;
    if (ssl_) {
      const int r = SSL_write(ssl_, ptr, static_cast<int>(std::min<size_t>(size, INT32_MAX)));
      return r > 0 ? r : -1;
    }
    ssize_t n;
    do {
      // MSG_NOSIGNAL covers this plain path only; writes made inside OpenSSL rely on SigpipeBlock.
      n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { Address(true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { Address(false, ip, port); }
  socket_t socket() const override { return sock_; }

 private:
  // One read from the connection into p (the buffer is empty).
  ssize_t ReadSocket(char* p, size_t size) {
    pos_ = len_ = 0;
    ssize_t n = -1;
    if (ssl_) {
      if (SSL_pending(ssl_) <= 0 && !WaitForHead()) return -1;
      BoundBlockingRead();
      const int r = SSL_read(ssl_, p, static_cast<int>(std::min<size_t>(size, INT32_MAX)));
      n = r > 0 ? r : (SSL_get_error(ssl_, r) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
    } else {
      if (!WaitForHead()) return -1;
      do {
        n = ::recv(sock_, p, size, 0);
      } while (n < 0 && errno == EINTR);
    }
    if (n < 0 && !guard_.done) HeadLate();
    return n;
  }

  // The wait for the next bytes: the receive time-out, shortened to what the head has left.
  int64_t ReadWaitMs() const {
    int64_t ms = read_ms_;
    // With a 30 s receive time-out and 4 s left for the head, the wait is 4 s; past the deadline
    // it is 0. Once the head is done, each read gets the full time-out again.
    if (!guard_.done && guard_.deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*guard_.deadline - Clock::now()).count();
      ms = std::min<int64_t>(ms, std::max<int64_t>(left, 0));
    }
    return ms;
  }
  bool HeadLate() {
    if (guard_.deadline && Clock::now() >= *guard_.deadline) guard_.timed_out = true;
    return guard_.timed_out;
  }
  bool WaitForHead() {
    if (Wait(POLLIN, ReadWaitMs())) return true;
    if (!guard_.done) HeadLate();
    return false;
  }
  // A TLS record may arrive a byte at a time: the blocking read inside it is bounded as well.
  void BoundBlockingRead() {
    // At least 1 ms, because a zero SO_RCVTIMEO means waiting without limit.
    const int64_t ms = std::max<int64_t>(ReadWaitMs(), 1);
    timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    ::setsockopt(sock_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  bool Wait(short events, int64_t ms) const {
    pollfd p{sock_, events, 0};
    for (;;) {
      const int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(ms, INT32_MAX)));
      if (r < 0 && errno == EINTR) continue;
      // An error or hang-up on the socket also counts as ready, so the read or write that follows
      // gets to report it.
      return r > 0;
    }
  }
  void Address(bool remote, std::string& ip, int& port) const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    auto* sa = reinterpret_cast<sockaddr*>(&ss);
    // On failure `ip` and `port` keep the values the caller gave them.
    if ((remote ? ::getpeername(sock_, sa, &len) : ::getsockname(sock_, sa, &len)) != 0) return;
    char buf[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&ss);
      inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
      port = ntohs(in->sin_port);
    } else if (ss.ss_family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
      inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
      port = ntohs(in6->sin6_port);
    }
    ip = buf;
  }

  int sock_;
  SSL* ssl_;
  int64_t read_ms_;
  int64_t write_ms_;
  HeadGuard& guard_;
  char buf_[16 * 1024];
  size_t pos_ = 0;
  size_t len_ = 0;
};

// The library's clients with the guarded stream in place of their own.
class GuardedClient final : public httplib::ClientImpl {
 public:
  GuardedClient(const std::string& host, int port, HeadGuard& guard) : ClientImpl(host, port), guard_(guard) {}

 private:
  // The library calls this with the connected socket. The stream lives only for the callback,
  // while the guard behind it keeps the counts for the whole hop.
  bool process_socket(const Socket& socket, std::function<bool(httplib::Stream& strm)> callback) override {
    HeadStream stream(socket.sock, nullptr, read_timeout_sec_, read_timeout_usec_, write_timeout_sec_,
                      write_timeout_usec_, guard_);
    return callback(stream);
  }
  HeadGuard& guard_;
};

class GuardedSslClient final : public httplib::SSLClient {
 public:
  GuardedSslClient(const std::string& host, int port, HeadGuard& guard) : SSLClient(host, port), guard_(guard) {}

 private:
  bool process_socket(const Socket& socket, std::function<bool(httplib::Stream& strm)> callback) override {
    // Without a TLS session the stream would fall back to plain recv and send, so an https request
    // stops here instead.
    if (!socket.ssl) return false;
    HeadStream stream(socket.sock, socket.ssl, read_timeout_sec_, read_timeout_usec_, write_timeout_sec_,
                      write_timeout_usec_, guard_);
    return callback(stream);
  }
  HeadGuard& guard_;
};

// Limited to the codes that send the client to another address; others in the 3xx range, such as
// 304, are passed on as ordinary answers.
bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Response ConvertHead(const httplib::Response& r, const std::string& url) {
  Response out;
  out.url = url;
  out.status = r.status;
  out.reason = r.reason;
  // The raw block is rebuilt from the parsed head, so it follows the order of the library's header
  // container and need not match the received bytes.
  out.raw_headers = (r.version.empty() ? std::string("HTTP/1.1") : r.version) + " " + std::to_string(r.status) +
                    (r.reason.empty() ? "" : " " + r.reason) + "\r\n";
  for (const auto& [name, value] : r.headers) {
    out.headers.emplace_back(name, value);
    out.raw_headers += name + ": " + value + "\r\n";
    // The first Content-Length that parses is kept; a malformed value leaves the length unset.
    if (IEquals(name, "Content-Length") && !out.content_length) {
      std::string_view v = Trim(value);
      uint64_t n = 0;
      // Nineteen digits always fit into 64 bits, while twenty may not.
      bool ok = !v.empty() && v.size() <= 19;
      for (char c : v) {
        if (c < '0' || c > '9') ok = false;
        else n = n * 10 + static_cast<uint64_t>(c - '0');
      }
      if (ok) out.content_length = n;
    }
  }
  out.raw_headers += "\r\n";
  return out;
}

bool HasHeader(const std::vector<Header>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const Header& h) { return IEquals(h.first, name); });
}

}  // namespace

bool SplitUrl(std::string_view url, Url* out, uint32_t* error) {
  uint32_t dummy = 0;
  uint32_t& err = error ? *error : dummy;
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) {
    err = kErrorUnrecognizedScheme;
    return false;
  }
  std::string scheme = Lower(url.substr(0, sep));
  uint16_t def = 0;
  if (scheme == "http") def = 80;
  else if (scheme == "https") def = 443;
  else {
    err = kErrorUnrecognizedScheme;
    return false;
  }
  std::string_view rest = url.substr(sep + 3);
  // The authority ends at the first of these characters. Cutting there before looking for "@"
  // keeps one in the path or query from being taken for user information.
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  Url u;
  u.scheme = scheme;
  if (!SplitHostPort(authority, def, &u.host, &u.port)) {
    err = kErrorInvalidUrl;
    return false;
  }
  if (size_t hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  u.path_query = std::string(tail);
  // A request target must start with a slash; ResolveLocation also relies on finding one.
  if (u.path_query.empty() || u.path_query.front() == '?') u.path_query.insert(0, "/");
  for (char c : u.path_query) {
    if (c == '\r' || c == '\n' || c == '\0') {
      err = kErrorInvalidUrl;
      return false;
    }
  }
  *out = std::move(u);
  return true;
}

Result Perform(const Request& request, const BodyHandler& on_body, const HeadHandler& on_head) {
  // Must outlive all the clients made in the loop, since closing a TLS session may write to the
  // socket too.
  SigpipeBlock sigpipe;
  Result res;
  std::string url = request.url;
  std::string method = request.method;
  // Stays false for all later hops once a redirect has turned the request into a GET.
  bool send_body = true;
  const std::string ca_bundle = sysroot::Setting("ca_bundle");

  for (int hop = 0;; ++hop) {
    Url u;
    uint32_t err = 0;
    if (!SplitUrl(url, &u, &err)) {
      // A bad URL on the first hop is the caller's mistake; on a later hop it came from a redirect
      // and is reported as such.
      res.error = hop == 0 ? err : kErrorRedirectFailed;
      res.stage = hop == 0 ? Stage::Send : Stage::Receive;
      return res;
    }
    for (const auto& [name, value] : request.headers) {
      // A line break in a name or value would start a new header line, and a colon in a name would
      // shift where its value begins.
      if (name.empty() || name.find_first_of(":\r\n") != std::string::npos ||
          value.find_first_of("\r\n") != std::string::npos) {
        res.error = kErrorInvalidParameter;
        res.stage = Stage::Send;
        return res;
      }
    }
    ProxyRoute route;
    if (!ChooseProxy(request, u, &route, &err)) {
      res.error = err;
      res.stage = Stage::Send;
      return res;
    }
    // Resolve the name first, so a name that does not exist is told apart from a refused
    // connection. Through a proxy the proxy resolves it.
    const std::string& connect_host = route.use ? route.host : u.host;
    if (!IsIpLiteral(connect_host)) {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* ai = nullptr;
      int rc = getaddrinfo(connect_host.c_str(), nullptr, &hints, &ai);
      // The addresses are not kept; only whether the lookup succeeds matters here.
      if (ai) freeaddrinfo(ai);
      if (rc != 0) {
        res.error = kErrorNameNotResolved;
        res.stage = Stage::Send;
        return res;
      }
    }

    HeadGuard guard;
    // The clock starts before the connection is made, so connecting and sending use up part of the
    // head's time. Each hop gets a fresh guard and deadline.
    if (request.timeouts.receive_ms != 0)
      guard.deadline = Clock::now() + std::chrono::milliseconds(request.timeouts.receive_ms);
    std::unique_ptr<httplib::ClientImpl> cli;
    if (u.scheme == "https") {
      auto ssl = std::make_unique<GuardedSslClient>(u.host, u.port, guard);
      ssl->enable_server_certificate_verification(true);
      if (!ca_bundle.empty()) ssl->set_ca_cert_path(ca_bundle);
      cli = std::move(ssl);
    } else {
      cli = std::make_unique<GuardedClient>(u.host, u.port, guard);
    }
    // EscapeTarget has already encoded what needs it, and a second pass by the library could
    // change the target.
    cli->set_url_encode(false);
    // Body bytes reach the handler as they were sent, still compressed if the server did so, and
    // body_bytes counts them in that form.
    cli->set_decompress(false);
    cli->set_keep_alive(false);
    // Redirects are followed by the loop here, because each hop needs its own proxy choice, name
    // check and guard.
    cli->set_follow_location(false);
    SetTimeouts(*cli, request.timeouts);
    if (route.use) {
      cli->set_proxy(route.host, route.port);
      if (!route.user.empty()) cli->set_proxy_basic_auth(route.user, route.password);
    }

    httplib::Request hr;
    hr.method = method;
    hr.path = EscapeTarget(u.path_query);
    for (const auto& [name, value] : request.headers) {
      // Once the body has been dropped, headers that describe it would announce content that is
      // not sent.
      if (!send_body && (IEquals(name, "Content-Length") || IEquals(name, "Content-Type"))) continue;
      hr.headers.emplace(name, value);
    }
    if (!HasHeader(request.headers, "User-Agent")) hr.headers.emplace("User-Agent", request.user_agent);
    if (send_body) hr.body = request.body;

    // The handlers can only stop the transfer by returning false, so they leave the reason in
    // these flags for the code after send.
    bool follow = false;
    int redirect_status = 0;
    bool redirect_failed = false;
    bool aborted = false;
    std::string next_url;
    Clock::time_point last_activity = Clock::now();
    // Runs when the head is complete and before any body byte. Returning false for a redirect
    // skips its body, and neither on_head nor on_body sees that hop.
    hr.response_handler = [&](const httplib::Response& r) {
      last_activity = Clock::now();
      if (IsRedirect(r.status) && r.has_header("Location")) {
        std::string target = ResolveLocation(u, r.get_header_value("Location"));
        Url tu;
        if (!SplitUrl(target, &tu)) {
          redirect_failed = true;
          return false;
        }
        if (!(u.scheme == "https" && tu.scheme == "http")) {
          // Hops count from 0: with a limit of 1 the first redirect is followed and the second
          // fails, with 0 the first already does.
          if (hop >= request.max_redirects) {
            redirect_failed = true;
            return false;
          }
          follow = true;
          redirect_status = r.status;
          next_url = std::move(target);
          return false;
        }
        // A downgrade to plain http is not followed: the redirect itself is the answer.
      }
      res.head_received = true;
      res.response = ConvertHead(r, url);
      if (on_head && !on_head(res.response)) {
        aborted = true;
        return false;
      }
      return true;
    };
    hr.content_receiver = [&](const char* data, size_t size, uint64_t, uint64_t) {
      last_activity = Clock::now();
      if (on_body && !on_body(data, size)) {
        aborted = true;
        return false;
      }
      // Counted after the handler has accepted the bytes, so a chunk it refuses is not included.
      res.body_bytes += size;
      return true;
    };

    httplib::Response hres;
    httplib::Error herr = httplib::Error::Success;
    bool ok = false;
    try {
      ok = cli->send(hr, hres, herr);
    } catch (const std::exception&) {
      ok = false;
      herr = httplib::Error::Unknown;
    }
    // Has to come before the error checks: the handler stopped the transfer on purpose, so send
    // reports a failure for a redirect that went well.
    if (follow) {
      // As browsers do: a POST answered by 301, 302 or 303 goes on as a GET without its body.
      if ((redirect_status == 301 || redirect_status == 302 || redirect_status == 303) && method != "GET" &&
          method != "HEAD") {
        // This holds for any method except GET and HEAD, not just POST. A 307 or 308 repeats the
        // method and the body unchanged.
        method = "GET";
        send_body = false;
      }
      url = next_url;
      continue;
    }
    if (redirect_failed) {
      res.error = kErrorRedirectFailed;
      res.stage = Stage::Receive;
      return res;
    }
    if (aborted) {
      res.error = kErrorOperationCancelled;
      res.stage = Stage::Body;
      return res;
    }
    // The library knows only that a read failed, so the guard's finding is asked before its error
    // code.
    if (guard.overflow || guard.timed_out) {
      res.error = guard.overflow ? kErrorHeaderSizeOverflow : kErrorTimeout;
      res.stage = Stage::Receive;
      res.head_received = false;
      return res;
    }
    if (ok && res.head_received) {
      // A proxy that refuses a tunnel answers for the origin: its head is the answer.
      return res;
    }
    // Here send succeeded without the response handler having run, so the head is taken from the
    // library's response and on_head is not called.
    if (ok && !res.head_received) {
      res.head_received = true;
      res.response = ConvertHead(hres, url);
      return res;
    }
    switch (herr) {
      case httplib::Error::ConnectionTimeout:
        res.error = kErrorTimeout;
        res.stage = Stage::Send;
        break;
      case httplib::Error::Connection:
      case httplib::Error::BindIPAddress:
        res.error = kErrorCannotConnect;
        res.stage = Stage::Send;
        break;
      case httplib::Error::SSLConnection:
      case httplib::Error::SSLLoadingCerts:
      case httplib::Error::SSLServerVerification:
        res.error = kErrorSecureFailure;
        res.stage = Stage::Send;
        break;
      case httplib::Error::Write:
        res.error = kErrorConnectionError;
        res.stage = Stage::Send;
        break;
      // The same error covers silence and a broken connection, and the time since the last
      // activity decides. With a limit of 30000 ms, 29960 ms of silence counts as a time-out
      // because 50 ms of slack are added; a break after 2000 ms is a connection error.
      case httplib::Error::Read: {
        uint32_t limit = request.timeouts.receive_ms;
        auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last_activity).count();
        bool timed_out = limit != 0 && idle + 50 >= static_cast<int64_t>(limit);
        res.error = timed_out ? kErrorTimeout : kErrorConnectionError;
        res.stage = res.head_received ? Stage::Body : Stage::Receive;
        break;
      }
      default:
        res.error = kErrorInvalidServerResponse;
        res.stage = res.head_received ? Stage::Body : Stage::Receive;
        break;
    }
    return res;
  }
}

// Rewrites the environment's proxy variables in the list and bypass form that PickProxyEntry and
// BypassMatches read. It always returns true; without settings both texts are empty.
bool ReadUserProxySettings(UserProxySettings* out, uint32_t* error) {
  (void)error;
  *out = UserProxySettings{};
  std::string list;
  auto add = [&](const char* scheme, std::string text) {
    if (text.empty()) return;
    ProxyRoute r;
    uint32_t e = 0;
    // A variable that does not parse is left out, and the other scheme still gets its entry.
    if (!ParseProxyText(text, 1080, &r, &e)) return;
    std::string host = r.host.find(':') != std::string::npos ? "[" + r.host + "]" : r.host;
    if (!list.empty()) list += ';';
    // Only host and port go into the list, as in "http=proxy:3128;https=proxy:3129"; credentials
    // from the variable are dropped.
    list += std::string(scheme) + "=" + host + ":" + std::to_string(r.port);
  };
  add("http", Env("http_proxy"));
  std::string https = Env("https_proxy");
  if (https.empty()) https = Env("HTTPS_PROXY");
  add("https", https);
  out->proxy = list;
  std::string no_proxy = Env("no_proxy");
  if (no_proxy.empty()) no_proxy = Env("NO_PROXY");
  std::string bypass;
  for (std::string_view e : SplitAny(no_proxy, ", \t")) {
    std::string entry(e);
    if (entry == "*") {
      // One "*" covers every host, so it replaces what was gathered so far and the remaining
      // entries are not needed.
      bypass = "*";
      break;
    }
    if (entry.front() == '.') entry.erase(0, 1);
    if (entry.empty() || entry.find('/') != std::string::npos) continue;  // address ranges have no bypass form
    if (!bypass.empty()) bypass += ';';
    bypass += entry;
    // no_proxy names include their sub-domains, but a bypass pattern matches only what it spells
    // out. So ".example.com" becomes "example.com;*.example.com", while an address stands alone.
    if (!IsIpLiteral(entry)) bypass += ";*." + entry;
  }
  out->bypass = bypass;
  return true;
}

bool LookupAutoProxy(std::string_view url, std::string_view auto_config_url, Proxy* out, uint32_t* error) {
  (void)url;
  (void)auto_config_url;
  *out = Proxy{};
  // Both arguments are ignored and every call ends with this error, leaving a default Proxy in
  // `out`; a null `error` is allowed.
  if (error) *error = kErrorUnableToDownloadScript;
  return false;
}

}  // namespace http
