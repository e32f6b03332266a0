#include "support/api_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "support/test_sysroot.h"

namespace kestrio::test {

namespace {

using namespace std::chrono_literals;

// The limit is tested between reads, so the buffer can pass it by up to one read before the
// request is given up.
constexpr size_t kMaxHead = 64 * 1024;
constexpr uint64_t kMaxBody = 1ull << 30;
// Set as the receive timeout of each accepted socket, so a kept-alive connection with no new
// request ends after this time.
constexpr int kIdleSeconds = 5;
constexpr int kSendSeconds = 30;
constexpr auto kMaxStall = std::chrono::seconds(60);

// The casts matter: std::tolower is undefined for negative values, which a plain char can hold for
// bytes above 127.
bool IEq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// The result points into the caller's text, so that text must outlive it.
std::string_view TrimWs(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

const char* Reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 407: return "Proxy Authentication Required";
    case 413: return "Payload Too Large";
    case 416: return "Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// send() can suppress the signal per call, but SSL_write offers no such flag. Blocking it in the
// thread turns a write to a closed peer into an ordinary error instead of ending the test process.
void BlockSigpipe() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &s, nullptr);
}

// Accepts digits only, so no sign or space. Nineteen digits reach at most 9999999999999999999,
// which is below 2^64, so the sum cannot overflow. *out is untouched on failure.
bool ParseUint(std::string_view s, uint64_t* out) {
  if (s.empty() || s.size() > 19) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  *out = v;
  return true;
}

}  // namespace

// An absent header and an empty one look the same here; HasHeader tells them apart.
std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (IEq(n, name)) return v;
  }
  return {};
}

bool RecordedRequest::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return IEq(h.first, name); });
}

// ---- One connection: a socket, optionally under TLS, with a read buffer ------------------------

class ApiServer::Conn {
 public:
  Conn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  // Frees only the TLS state. The descriptor belongs to the worker thread, which closes it after
  // Serve returns.
  ~Conn() {
    if (ssl_) SSL_free(ssl_);
  }

  // Returns 0 for an orderly end by the peer and -1 for an error, including the receive timeout.
  // Callers treat both as the end of the connection.
  ssize_t ReadSome(char* buf, size_t n) {
    if (ssl_) {
      // SSL_read takes an int length, so larger requests are cut to 1 GiB.
      int r = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, 1 << 30)));
      return r > 0 ? r : (SSL_get_error(ssl_, r) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
    }
    for (;;) {
      ssize_t r = ::recv(fd_, buf, n, 0);
      if (r < 0 && errno == EINTR) continue;
      return r;
    }
  }

  // Loops because a send may take only part of the data. After false an unknown part may have gone
  // out, so the connection cannot be used for another answer.
  bool WriteAll(const char* p, size_t n) {
    while (n > 0) {
      ssize_t w;
      if (ssl_) {
        int r = SSL_write(ssl_, p, static_cast<int>(std::min<size_t>(n, 1 << 30)));
        w = r > 0 ? r : -1;
      } else {
        w = ::send(fd_, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
      }
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  bool WriteAll(std::string_view s) { return WriteAll(s.data(), s.size()); }

  // Reads until `delim` is in the buffer; the text up to and with it moves to *out.
  // `nothing` is set when the peer closed before sending a byte.
  bool ReadUntil(std::string_view delim, size_t max, std::string* out, bool* nothing = nullptr) {
    if (nothing) *nothing = false;
    size_t scan = 0;
    for (;;) {
      size_t pos = buf_.find(delim, scan);
      if (pos != std::string::npos) {
        *out = buf_.substr(0, pos + delim.size());
        // Bytes after the delimiter stay in buf_: they are the start of the body or of the next
        // request.
        buf_.erase(0, pos + delim.size());
        return true;
      }
      if (buf_.size() > max) return false;
      // Steps back so that a delimiter split over two reads is found. With 10 bytes held and a
      // 4-byte delimiter the next search starts at 7, covering one that began in the last 3 bytes.
      scan = buf_.size() >= delim.size() ? buf_.size() - delim.size() + 1 : 0;
      char tmp[16384];
      ssize_t r = ReadSome(tmp, sizeof tmp);
      if (r <= 0) {
        if (nothing) *nothing = buf_.empty();
        return false;
      }
      buf_.append(tmp, static_cast<size_t>(r));
    }
  }

  // Takes buffered bytes first and asks the socket only for what is missing. It appends to *out,
  // which lets the chunked reader gather a body piece by piece; on failure *out is unchanged.
  bool ReadExact(uint64_t n, std::string* out) {
    while (buf_.size() < n) {
      char tmp[65536];
      ssize_t r = ReadSome(tmp, static_cast<size_t>(std::min<uint64_t>(sizeof tmp, n - buf_.size())));
      if (r <= 0) return false;
      buf_.append(tmp, static_cast<size_t>(r));
    }
    out->append(buf_, 0, n);
    buf_.erase(0, n);
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
  std::string buf_;
};

// Held by unique_ptr so its address stays fixed while workers_ grows; the running thread keeps a
// raw pointer to it.
struct ApiServer::Worker {
  std::thread thread;
  int fd = -1;  // guarded by mu_; -1 once closed
  std::atomic<bool> done{false};
};

// ---- Set-up and tear-down ------------------------------------------------------------------

ApiServer::ApiServer(Options options) : tls_(options.tls) {
  if (tls_) {
    TestCa* ca = options.ca;
    if (!ca) {
      own_ca_ = std::make_unique<TestCa>();
      ca = own_ca_.get();
    }
    ca_cert_ = ca->cert();
    // The name uses the low 24 bits of the object's address, so servers alive together under a
    // shared CA normally get different names.
    TestCa::KeyPair kp = ca->IssueServerCert("api" + std::to_string(reinterpret_cast<uintptr_t>(this) & 0xffffff));
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, kp.cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, kp.key.c_str(), SSL_FILETYPE_PEM) != 1) {
      if (ctx) SSL_CTX_free(ctx);
      throw std::runtime_error("cannot load the test server's certificate");
    }
    ssl_ctx_ = ctx;
  }

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free one; getsockname reads the choice back.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 128) != 0)
    throw std::runtime_error("cannot listen on 127.0.0.1");
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Writing to this eventfd wakes the acceptor's poll at once when Stop is called.
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);

  for (const char* p : {kComponentList, kUpdatePolicy, kAppDetail, kUpload, kSupportGroup}) SetReply(p, Reply{200, "{}"});

  // Started last, because the new thread uses the sockets, the TLS context and the routes set up
  // above.
  acceptor_ = std::make_unique<Worker>();
  acceptor_->thread = std::thread([this] { AcceptLoop(); });
}

// Stop must come first: until the threads are joined they may still use the TLS context and both
// descriptors.
ApiServer::~ApiServer() {
  Stop();
  if (ssl_ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void ApiServer::Stop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (stopping_) return;
    stopping_ = true;
    for (auto& w : workers_) {
      // shutdown, not close: it makes a blocked read or write return, while the worker remains the
      // one that closes its descriptor.
      if (w->fd >= 0) ::shutdown(w->fd, SHUT_RDWR);
    }
  }
  cv_.notify_all();
  uint64_t v = 1;
  ssize_t ignored = ::write(wake_fd_, &v, sizeof v);
  (void)ignored;
  // The acceptor is the only thread that adds workers, so once it is joined the list can no longer
  // grow.
  if (acceptor_ && acceptor_->thread.joinable()) acceptor_->thread.join();
  std::vector<std::unique_ptr<Worker>> workers;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // The list is moved out so the joins run without the lock. Each worker takes mu_ as its last
    // step, and joining it with the lock held would deadlock.
    workers.swap(workers_);
  }
  for (auto& w : workers) {
    if (w->thread.joinable()) w->thread.join();
  }
}

std::string ApiServer::host() const { return "127.0.0.1:" + std::to_string(port_); }

std::string ApiServer::Url(std::string_view path_query) const {
  return std::string(tls_ ? "https://" : "http://") + host() + std::string(path_query);
}

std::filesystem::path ApiServer::ca_cert() const { return ca_cert_; }

void ApiServer::Configure(TestSysroot& root) const {
  root.SetSetting("api_host", host());
  root.SetSetting("api_test_host", host());
  root.SetSetting("ca_bundle", ca_cert_.string());
}

// ---- Configuration ---------------------------------------------------------------------------

void ApiServer::SetReply(const std::string& path, Reply reply) {
  // A fixed reply is a handler that returns a fresh copy for each request, so serving has one path
  // for both.
  SetHandler(path, [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

void ApiServer::SetHandler(const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> lk(mu_);
  routes_[path] = Route{std::move(handler), nullptr, {}};
}

// Size and hash form the ETag, and both are read before the bytes are moved. The shared pointer
// lets an answer in progress finish with its old bytes when the route is replaced or removed.
void ApiServer::AddFile(const std::string& path, std::string bytes) {
  std::lock_guard<std::mutex> lk(mu_);
  std::string etag = "\"" + std::to_string(bytes.size()) + "-" + std::to_string(std::hash<std::string>{}(bytes)) + "\"";
  routes_[path] = Route{nullptr, std::make_shared<const std::string>(std::move(bytes)), std::move(etag)};
}

void ApiServer::RemoveRoute(const std::string& path) {
  std::lock_guard<std::mutex> lk(mu_);
  routes_.erase(path);
}

// Setting faults again restarts both counters, even when the same faults are given.
void ApiServer::SetFaults(const std::string& path, Faults faults) {
  std::lock_guard<std::mutex> lk(mu_);
  faults_[path] = FaultState{faults, faults.times, faults.skip};
}

void ApiServer::SetDefaultFaults(Faults faults) {
  std::lock_guard<std::mutex> lk(mu_);
  default_faults_ = FaultState{faults, faults.times, faults.skip};
}

void ApiServer::ClearFaults() {
  std::lock_guard<std::mutex> lk(mu_);
  faults_.clear();
  default_faults_.reset();
}

// Hands out the faults for one request and uses up their counters. With skip 1 and times 1 the
// first matching request passes, the second is hit and later ones pass. A path with its own entry
// never falls back to the default, even when that entry is used up.
std::optional<ApiServer::Faults> ApiServer::TakeFaults(const std::string& path, bool ranged) {
  std::lock_guard<std::mutex> lk(mu_);
  FaultState* st = nullptr;
  if (auto it = faults_.find(path); it != faults_.end()) st = &it->second;
  else if (default_faults_) st = &*default_faults_;
  if (!st || st->left == 0) return std::nullopt;
  // Tested before the counters, so requests without a Range use up neither skip nor times.
  if (st->faults.ranged_only && !ranged) return std::nullopt;
  if (st->skip > 0) {
    --st->skip;
    return std::nullopt;
  }
  // A negative count is left alone, which is how -1 lasts for good.
  if (st->left > 0) --st->left;
  return st->faults;
}

// ---- Records ---------------------------------------------------------------------------------

std::vector<RecordedRequest> ApiServer::Requests() const {
  std::lock_guard<std::mutex> lk(mu_);
  return records_;
}

std::vector<RecordedRequest> ApiServer::RequestsTo(std::string_view path) const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : records_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

size_t ApiServer::RequestCount(std::string_view path) const {
  std::lock_guard<std::mutex> lk(mu_);
  return static_cast<size_t>(std::count_if(records_.begin(), records_.end(), [&](const auto& r) { return r.path == path; }));
}

// Counts the records now held, so ClearRequests starts the count again from zero.
bool ApiServer::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return records_.size() >= n; });
}

void ApiServer::ClearRequests() {
  std::lock_guard<std::mutex> lk(mu_);
  records_.clear();
}

uint64_t ApiServer::Connections() const {
  std::lock_guard<std::mutex> lk(mu_);
  return connections_;
}

uint64_t ApiServer::HandshakeFailures() const {
  std::lock_guard<std::mutex> lk(mu_);
  return handshake_failures_;
}

// ---- Serving ---------------------------------------------------------------------------------

void ApiServer::AcceptLoop() {
  BlockSigpipe();
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // The one-second timeout lets finished workers be joined even when no new connection arrives.
    int r = ::poll(fds, 2, 1000);
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (stopping_) return;
      // Finished connections are joined here so long runs do not pile up threads.
      for (auto it = workers_.begin(); it != workers_.end();) {
        // done is set with mu_ held, so seeing it here under the same lock means the worker has
        // already let go of it. The join therefore cannot deadlock and waits only for the thread
        // to exit.
        if ((*it)->done.load()) {
          (*it)->thread.join();
          it = workers_.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (r <= 0 || !(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    // Head and body go out in separate writes; without this a small body could wait for the peer
    // to acknowledge the head.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval rcv{kIdleSeconds, 0}, snd{kSendSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd);
    std::lock_guard<std::mutex> lk(mu_);
    // Stop may have run since the check above. Its pass over workers_ would have missed this
    // socket, so it must not be handed to a thread.
    if (stopping_) {
      ::close(fd);
      return;
    }
    uint64_t id = ++connections_;
    auto w = std::make_unique<Worker>();
    w->fd = fd;
    Worker* raw = w.get();
    // The lock is held until the worker is in the list, so even a connection that ends at once
    // cannot mark itself done before that.
    w->thread = std::thread([this, fd, id, raw] {
      BlockSigpipe();
      Serve(fd, id);
      // Closing and clearing fd under one lock keeps Stop from shutting down a descriptor number
      // that the system has already given to something else.
      std::lock_guard<std::mutex> lk2(mu_);
      ::close(fd);
      raw->fd = -1;
      raw->done = true;
    });
    workers_.push_back(std::move(w));
  }
}

void ApiServer::SetMute(bool mute) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    mute_ = mute;
  }
  cv_.notify_all();
}

void ApiServer::Serve(int fd, uint64_t id) {
  {
    // A mute server holds the connection without reading a byte.
    std::unique_lock<std::mutex> lk(mu_);
    if (mute_) {
      cv_.wait_for(lk, kMaxStall, [&] { return stopping_ || !mute_; });
      return;
    }
  }
  SSL* ssl = nullptr;
  if (tls_) {
    ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      ERR_clear_error();
      SSL_free(ssl);
      std::lock_guard<std::mutex> lk(mu_);
      ++handshake_failures_;
      return;
    }
  }
  Conn conn(fd, ssl);
  while (HandleOne(conn, id)) {
  }
}

// True when the full time passed, false when the server is stopping, which callers take as an
// order to drop the connection. The predicate matters because recording a request notifies the
// same condition variable.
bool ApiServer::StallFor(std::chrono::milliseconds d) {
  if (d > kMaxStall) d = kMaxStall;
  std::unique_lock<std::mutex> lk(mu_);
  return !cv_.wait_for(lk, d, [&] { return stopping_; });
}

bool ApiServer::WriteBody(Conn& conn, std::string_view body, const Faults& f, bool chunked) {
  const size_t half = body.size() / 2;
  const bool mid_fault = f.drop == Drop::MidBody || (f.stall.count() > 0 && f.stall_at == StallAt::MidBody);
  size_t piece = 64 * 1024;
  if (f.rate_limit) piece = static_cast<size_t>(std::clamp<uint64_t>(f.rate_limit / 20, 1024, 64 * 1024));
  auto start = std::chrono::steady_clock::now();
  size_t sent = 0;
  auto write_piece = [&](std::string_view p) {
    if (!chunked) return conn.WriteAll(p);
    char len[32];
    int n = std::snprintf(len, sizeof len, "%zx\r\n", p.size());
    return conn.WriteAll(len, static_cast<size_t>(n)) && conn.WriteAll(p) && conn.WriteAll("\r\n", 2);
  };
  auto mid_body_fault = [&] {
    if (f.drop == Drop::MidBody) return false;
    if (!StallFor(f.stall)) return false;
    // The pause does not count against the rate.
    start = std::chrono::steady_clock::now() -
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(f.rate_limit ? double(sent) / double(f.rate_limit) : 0.0));
    return true;
  };
  if (mid_fault && half == 0 && !body.empty() && !mid_body_fault()) return false;
  while (sent < body.size()) {
    size_t limit = (mid_fault && sent < half) ? half : body.size();
    size_t n = std::min(piece, limit - sent);
    // Paced before the piece goes out: the client never holds more than `rate_limit` bytes per
    // second since the body started.
    if (f.rate_limit) {
      auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             std::chrono::duration<double>(double(sent + n) / double(f.rate_limit)));
      auto now = std::chrono::steady_clock::now();
      if (due > now && !StallFor(std::chrono::duration_cast<std::chrono::milliseconds>(due - now) + 1ms)) return false;
    }
    if (!write_piece(body.substr(sent, n))) return false;
    sent += n;
    body_bytes_ += n;
    if (mid_fault && half > 0 && sent == half && !mid_body_fault()) return false;
  }
  if (chunked) return conn.WriteAll("0\r\n\r\n", 5);
  return true;
}

bool ApiServer::HandleOne(Conn& conn, uint64_t id) {
  std::string head;
  bool nothing = false;
  if (!conn.ReadUntil("\r\n\r\n", kMaxHead, &head, &nothing)) return false;

  RecordedRequest rec;
  rec.raw_head = head;
  rec.connection = id;
  {
    size_t eol = head.find("\r\n");
    std::string_view line(head.data(), eol);
    size_t s1 = line.find(' ');
    size_t s2 = line.rfind(' ');
    if (s1 == std::string_view::npos || s2 == s1) {
      conn.WriteAll("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return false;
    }
    rec.method = std::string(line.substr(0, s1));
    rec.target = std::string(line.substr(s1 + 1, s2 - s1 - 1));
    rec.version = std::string(line.substr(s2 + 1));
    size_t pos = eol + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == pos || e == std::string::npos) break;
      std::string_view h(head.data() + pos, e - pos);
      size_t colon = h.find(':');
      if (colon != std::string_view::npos)
        rec.headers.emplace_back(std::string(h.substr(0, colon)), std::string(TrimWs(h.substr(colon + 1))));
      pos = e + 2;
    }
  }
  std::string target = rec.target;
  if (target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0) {
    size_t slash = target.find('/', target.find("://") + 3);
    target = slash == std::string::npos ? "/" : target.substr(slash);
  }
  size_t q = target.find('?');
  rec.path = target.substr(0, q);
  rec.query = q == std::string::npos ? "" : target.substr(q + 1);

  // The body.
  if (IEq(rec.Header("Expect"), "100-continue")) conn.WriteAll("HTTP/1.1 100 Continue\r\n\r\n");
  if (rec.Header("Transfer-Encoding").find("chunked") != std::string::npos) {
    for (;;) {
      std::string line;
      if (!conn.ReadUntil("\r\n", 1024, &line)) return false;
      uint64_t n = std::strtoull(line.c_str(), nullptr, 16);
      if (n > kMaxBody || rec.body.size() + n > kMaxBody) return false;
      if (n == 0) {
        std::string trailer;
        do {
          if (!conn.ReadUntil("\r\n", 8192, &trailer)) return false;
        } while (trailer != "\r\n");
        break;
      }
      if (!conn.ReadExact(n, &rec.body)) return false;
      std::string crlf;
      if (!conn.ReadExact(2, &crlf)) return false;
    }
  } else if (rec.HasHeader("Content-Length")) {
    uint64_t n = 0;
    if (!ParseUint(TrimWs(rec.Header("Content-Length")), &n) || n > kMaxBody) {
      conn.WriteAll("HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return false;
    }
    if (!conn.ReadExact(n, &rec.body)) return false;
  }

  bool keep_alive = rec.version == "HTTP/1.1" ? !IEq(rec.Header("Connection"), "close")
                                                : IEq(rec.Header("Connection"), "keep-alive");
  {
    std::lock_guard<std::mutex> lk(mu_);
    records_.push_back(rec);
  }
  cv_.notify_all();

  Faults f = TakeFaults(rec.path, rec.HasHeader("Range")).value_or(Faults{});
  if (f.stall.count() > 0 && f.stall_at == StallAt::BeforeHead && !StallFor(f.stall)) return false;
  if (f.drop == Drop::BeforeHead) return false;
  if (f.continue_first && !conn.WriteAll("HTTP/1.1 100 Continue\r\n\r\n")) return false;
  auto stopping = [&] {
    std::lock_guard<std::mutex> lk(mu_);
    return stopping_;
  };
  if (f.endless_body) {
    if (!conn.WriteAll("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n"))
      return false;
    const std::string chunk(f.body_drip.count() > 0 ? 1 : 64 * 1024, 'e');
    while (!stopping()) {
      if (f.body_drip.count() > 0 && !StallFor(f.body_drip)) return false;
      if (!conn.WriteAll(chunk)) return false;
      body_bytes_ += chunk.size();
    }
    return false;
  }
  if (f.header_flood) {
    if (!conn.WriteAll("HTTP/1.1 200 OK\r\n")) return false;
    const std::string filler(80, 'x');
    for (uint64_t i = 0;; ++i) {
      if (f.flood_lines > 0 && i == static_cast<uint64_t>(f.flood_lines)) {
        conn.WriteAll("Content-Length: 2\r\nConnection: close\r\n\r\n{}");
        return false;
      }
      if (f.header_drip.count() > 0 && !StallFor(f.header_drip)) return false;
      if (stopping()) return false;
      if (!conn.WriteAll("X-Flood-" + std::to_string(i) + ": " + filler + "\r\n")) return false;
    }
  }

  Reply reply;
  bool is_file = false;
  std::shared_ptr<const std::string> file;
  std::string etag;
  Handler handler;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (auto it = routes_.find(rec.path); it != routes_.end()) {
      handler = it->second.handler;
      file = it->second.file;
      etag = it->second.etag;
      is_file = file != nullptr;
    }
  }
  std::string_view body;
  std::string owned;
  std::vector<std::pair<std::string, std::string>> extra;
  if (f.require_user_agent && rec.Header("User-Agent").empty()) {
    reply = Reply{403, "no user agent", "text/plain"};
    is_file = false;
  } else if (f.status != 0) {
    reply = Reply{f.status, "<html><body>" + std::to_string(f.status) + "</body></html>", "text/html"};
    is_file = false;
  } else if (is_file) {
    reply.content_type = "application/octet-stream";
    extra.emplace_back("Accept-Ranges", "bytes");
    extra.emplace_back("ETag", etag);
    if (rec.method != "GET" && rec.method != "HEAD") {
      reply = Reply{405, "", "text/plain"};
      is_file = false;
    } else {
      std::string range = rec.Header("Range");
      uint64_t size = file->size();
      uint64_t first = 0, last = size ? size - 1 : 0;
      bool partial = false;
      if (!range.empty() && !f.ignore_range && range.rfind("bytes=", 0) == 0 && range.find(',') == std::string::npos) {
        std::string_view spec = TrimWs(std::string_view(range).substr(6));
        size_t dash = spec.find('-');
        uint64_t a = 0, b = 0;
        bool ok = dash != std::string_view::npos;
        if (ok && dash == 0) {  // the last b bytes
          ok = ParseUint(spec.substr(1), &b) && b > 0;
          if (ok) {
            first = b >= size ? 0 : size - b;
            ok = size > 0;
          }
        } else if (ok) {
          ok = ParseUint(spec.substr(0, dash), &a);
          if (ok && dash + 1 < spec.size()) ok = ParseUint(spec.substr(dash + 1), &b) && b >= a;
          else b = size ? size - 1 : 0;
          if (ok) {
            ok = a < size;
            first = a;
            last = std::min(b, size - 1);
          }
        }
        if (!ok) {
          reply = Reply{416, "", ""};
          extra.emplace_back("Content-Range", "bytes */" + std::to_string(size));
          is_file = false;
        } else {
          partial = true;
        }
      }
      if (is_file) {
        reply.status = partial ? 206 : 200;
        if (partial)
          extra.emplace_back("Content-Range",
                             "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
        body = size ? std::string_view(*file).substr(first, last - first + 1) : std::string_view();
      }
    }
  } else if (handler) {
    reply = handler(rec);
  } else {
    reply = Reply{404, "not found", "text/plain"};
  }
  if (!is_file) {
    owned = std::move(reply.body);
    body = owned;
  }
  if (f.empty_body) body = {};

  bool has_length = false;
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + Reason(reply.status) + "\r\n";
  for (const auto& [n, v] : reply.headers) {
    if (IEq(n, "Content-Length")) has_length = true;
    out += n + ": " + v + "\r\n";
  }
  for (const auto& [n, v] : extra) out += n + ": " + v + "\r\n";
  if (!reply.content_type.empty()) out += "Content-Type: " + reply.content_type + "\r\n";
  if (reply.chunked) out += "Transfer-Encoding: chunked\r\n";
  else if (!has_length) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (!keep_alive) out += "Connection: close\r\n";
  out += "\r\n";
  if (!conn.WriteAll(out)) return false;
  if (rec.method != "HEAD" && reply.status != 204 && reply.status != 304) {
    if (!WriteBody(conn, body, f, reply.chunked)) return false;
  }
  return keep_alive;
}

uint64_t ApiServer::BodyBytesSent() const { return body_bytes_.load(); }

// The port is read before the destructor closes the listener. Nothing reserves it afterwards, so
// it should be used soon. Plain HTTP avoids creating a CA for a server that never answers.
uint16_t DeadPort() {
  ApiServer gone(ApiServer::Options{false, nullptr});
  return gone.port();
}

}  // namespace kestrio::test
