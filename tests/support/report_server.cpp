/*
 * Plays the report backend on a loopback port: it takes one request per connection, decodes it,
 * records it and answers as the test has set. The acceptor thread gives each connection its own
 * thread in Serve, which passes the frame to DecodeRequestFrame, stores the outcome and asks
 * NextAnswer what to send. Decoding undoes framing, RSA key wrapping, AES and gzip in turn; the
 * answer builders compress, encrypt with the request's session key and frame. Lists, answers and
 * the stop flag are shared under mu_, and cv_ signals new results and the stop.
 */
#include "support/report_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "support/test_sysroot.h"
#include "vispar_sdk/src/report/codec/tagged_codec.h"
#include "vispar_sdk/src/report/packet/report_packet.h"

namespace kestrio::test {

namespace {

using Clock = std::chrono::steady_clock;

// The server's crypto is written here on its own (not through the SDK's helpers), so that a
// mistake on one side does not cancel out on the other.
struct KeyPair {
  EVP_PKEY* key = nullptr;
  std::string public_pem;
  std::string private_pem;
};

std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

// Made once on first use, which C++ guards against several threads at once, and never freed, so
// that the key outlives the handler threads.
const KeyPair& Keys() {
  static const KeyPair* keys = [] {
    auto* k = new KeyPair();
    k->key = EVP_RSA_gen(1024);
    if (!k->key) throw std::runtime_error("cannot make the test RSA key");
    BIO* pub = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(pub, k->key);
    k->public_pem = BioText(pub);
    BIO_free(pub);
    BIO* priv = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(priv, k->key, nullptr, nullptr, 0, nullptr, nullptr);
    k->private_pem = BioText(priv);
    BIO_free(priv);
    return k;
  }();
  return *keys;
}

// EVP_DecodeBlock counts padding as zero bytes, so these are cut off: "QQ==" decodes to 3 bytes,
// pad is 2 and one byte, 'A', remains. Empty text and lengths not divisible by 4 are refused
// first.
bool Base64Decode(std::string_view text, std::string& out) {
  if (text.empty() || text.size() % 4 != 0) return false;
  out.assign(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return false;
  size_t pad = 0;
  while (pad < 2 && text[text.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return true;
}

bool RsaUnwrap(std::string_view wrapped_b64, std::string& out) {
  std::string wrapped;
  if (!Base64Decode(wrapped_b64, wrapped)) return false;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(Keys().key, nullptr);
  bool ok = ctx && EVP_PKEY_decrypt_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0;
  size_t n = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(wrapped.data());
  ok = ok && EVP_PKEY_decrypt(ctx, nullptr, &n, in, wrapped.size()) > 0;
  if (ok) {
    out.assign(n, '\0');
    ok = EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &n, in, wrapped.size()) > 0;
    out.resize(n);
  }
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

// AES-128-CBC, IV = key, PKCS#7 (checked when decrypting).
bool Aes(std::string_view key, std::string_view in, bool encrypt, std::string& out) {
  // The cipher reads 16 bytes from k whatever the view's length, so a shorter key must stop here.
  if (key.size() != 16) return false;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  out.assign(in.size() + 16, '\0');
  int n1 = 0, n2 = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  const bool ok = ctx && EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, k, k, encrypt ? 1 : 0) == 1 &&
                  EVP_CipherUpdate(ctx, o, &n1, reinterpret_cast<const unsigned char*>(in.data()),
                                   static_cast<int>(in.size())) == 1 &&
                  EVP_CipherFinal_ex(ctx, o + n1, &n2) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (ok) out.resize(static_cast<size_t>(n1 + n2));
  return ok;
}

bool Inflate(std::string_view in, std::string& out) {
  z_stream zs{};
  // 31 is zlib's 15 for the largest window plus 16 for a gzip wrapper; a bare zlib stream is
  // refused.
  if (inflateInit2(&zs, 31) != Z_OK) return false;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  out.clear();
  int rc;
  char buf[4096];
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&zs);
  // A cut-off stream ends the loop without Z_STREAM_END, and bytes after the gzip trailer leave
  // avail_in above 0; both fail.
  return rc == Z_STREAM_END && zs.avail_in == 0;
}

std::string Deflate(std::string_view in) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[4096];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = deflate(&zs, Z_FINISH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  deflateEnd(&zs);
  return out;
}

// A raw map field (head included, as readMap keeps it) back to its string.
bool RawString(std::string_view field, int tag, std::string& out) {
  Vispar::TaggedReader r(field);
  return r.readString(out, tag, true) == Vispar::kTaggedOk && r.position() == field.size();
}

bool SendAll(int fd, std::string_view bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a client that has left into an error return, where SIGPIPE would end the
    // test process. A short send goes on from sent.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

const std::string& ReportServerPublicKeyPem() { return Keys().public_pem; }
const std::string& ReportServerPrivateKeyPem() { return Keys().private_pem; }

// Takes the first match. A missing key and an empty value both give ""; HasParam tells them apart.
std::string ReportEvent::Param(std::string_view key) const {
  for (const auto& [k, v] : params)
    if (k == key) return v;
  return {};
}

bool ReportEvent::HasParam(std::string_view key) const {
  for (const auto& [k, v] : params)
    if (k == key) return true;
  return false;
}

std::string ReportEvent::Header(std::string_view key) const {
  for (const auto& [k, v] : header)
    if (k == key) return v;
  return {};
}

// Peels the layers from the outside in and stops at the first that fails, with the reason in
// *error. Fields of out filled by then keep their values, so after a failure out may be partly set
// and must not be taken for an event.
bool DecodeRequestFrame(std::string_view frame, ReportEvent& out, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  out = ReportEvent{};
  out.frame = std::string(frame);
  if (frame.size() < 4) return fail("frame shorter than 4 bytes");
  // Big-endian, and it counts the whole frame with its own 2 bytes and the CRLF: 0x01 0x2C stands
  // for 300 bytes in all.
  const size_t length = (static_cast<uint8_t>(frame[0]) << 8) | static_cast<uint8_t>(frame[1]);
  if (length != frame.size()) return fail("frame length " + std::to_string(length) + " but " +
                                          std::to_string(frame.size()) + " bytes");
  if (frame.substr(frame.size() - 2) != "\r\n") return fail("frame does not end with CRLF");

  Vispar::SocketRequestPackage socket_pkg;
  Vispar::TaggedReader r(frame.substr(2, frame.size() - 4));
  if (socket_pkg.Read(r) != Vispar::kTaggedOk) return fail(std::string("socket package: ") + r.error());
  if (r.position() != r.size()) return fail("bytes after the socket package");
  for (size_t i = 0; i < socket_pkg.header.size(); ++i) {
    std::string k, v;
    if (!RawString(socket_pkg.header.key(i), 0, k) || !RawString(socket_pkg.header.value(i), 1, v))
      return fail("header entry is not a string pair");
    out.header.emplace_back(std::move(k), std::move(v));
  }
  // Must come before the body, since the header carries the AES key wrapped for our RSA key. A
  // missing vsp_key reads as "", which Base64Decode refuses.
  if (!RsaUnwrap(out.Header("vsp_key"), out.session_key)) return fail("vsp_key does not unwrap");
  std::string compressed;
  if (!Aes(out.session_key, socket_pkg.body, false, compressed)) return fail("body does not decrypt");
  if (!Inflate(compressed, out.plain)) return fail("body does not inflate");

  Vispar::RequestPackage pkg;
  Vispar::TaggedReader pr(out.plain);
  if (pkg.Read(pr) != Vispar::kTaggedOk) return fail(std::string("request package: ") + pr.error());
  if (pr.position() != pr.size()) return fail("bytes after the request package");
  out.protocol = pkg.protocol;
  out.app_key = pkg.app_key;
  out.sdk_version = pkg.sdk_version;
  out.platform = pkg.platform;
  out.event_count = pkg.events.size();
  if (pkg.events.size() != 1) return fail("request carries " + std::to_string(pkg.events.size()) + " events");
  Vispar::EventRecord rec;
  Vispar::TaggedReader er(pkg.events[0]);
  if (er.readStruct(rec) != Vispar::kTaggedOk) return fail(std::string("event record: ") + er.error());
  out.event_code = rec.event_code;
  out.event_time = rec.event_time;
  out.tag8 = rec.tag8;
  out.tag9 = rec.tag9;
  for (size_t i = 0; i < rec.params.size(); ++i) {
    std::string k, v;
    if (!RawString(rec.params.key(i), 0, k) || !RawString(rec.params.value(i), 1, v))
      return fail("parameter is not a string pair");
    out.params.emplace_back(std::move(k), std::move(v));
  }
  return true;
}

std::string EncodeEnvelope(const std::vector<std::pair<std::string, std::string>>& attributes) {
  Vispar::TaggedWriter body;
  body.writeHead(Vispar::kTaggedMapType, 0);
  body.writeInt32(static_cast<int32_t>(attributes.size()), 0);
  for (const auto& [name, value] : attributes) {
    body.writeString(name, 0);
    body.writeBytes(value, 1);
  }
  Vispar::TaggedWriter w;
  w.writeShort(2, 1);
  w.writeChar(0, 2);
  w.writeInt32(0, 3);
  w.writeInt32(1, 4);
  w.writeString("vispar", 5);
  w.writeString("report", 6);
  w.writeBytes(body.buffer(), 7);
  w.writeInt32(0, 8);
  w.writeMap(Vispar::TaggedMap(), 9);
  w.writeMap(Vispar::TaggedMap(), 10);
  // The 4-byte big-endian length counts itself: 100 bytes of fields give 104, sent as 00 00 00 68.
  const uint32_t total = static_cast<uint32_t>(w.buffer().size() + 4);
  std::string out;
  out += static_cast<char>(total >> 24);
  out += static_cast<char>(total >> 16);
  out += static_cast<char>(total >> 8);
  out += static_cast<char>(total);
  out += w.buffer();
  return out;
}

// Compresses before encrypting, since ciphertext hardly shrinks. A session key that is not 16
// bytes long gives an empty result, as Aes returns before it writes to cipher.
std::string EncryptAnswerBody(std::string_view session_key, std::string_view envelope) {
  std::string cipher;
  Aes(session_key, Deflate(envelope), true, cipher);
  return cipher;
}

std::string FrameAnswer(std::string_view encrypted_body) {
  Vispar::SocketResponsePackage pkg;
  pkg.body = std::string(encrypted_body);
  Vispar::TaggedWriter w;
  pkg.Write(w);
  const size_t total = w.buffer().size() + 4;
  std::string out;
  out += static_cast<char>((total >> 8) & 0xFF);
  out += static_cast<char>(total & 0xFF);
  out += w.buffer();
  out += "\r\n";
  return out;
}

// Nests from the inside out: the response struct becomes the "detail" attribute, the envelope is
// compressed and encrypted, and the result is framed. A result of -1 carries the text "refused",
// any other value "ok".
std::string BuildAnswerFrame(std::string_view session_key, int32_t result) {
  Vispar::ResponsePackage rp;
  rp.result = result;
  rp.tag1 = result == -1 ? "refused" : "ok";
  Vispar::TaggedWriter detail;
  detail.writeStruct(rp);
  return FrameAnswer(EncryptAnswerBody(session_key, EncodeEnvelope({{"detail", detail.buffer()}})));
}

// Takes a normal answer and puts a map with the given number of entries in place of its empty
// header map; the encrypted body is reused unchanged, so it still decodes with the same session
// key.
std::string BuildAnswerFrameWithHeader(std::string_view session_key, int32_t result, size_t entries) {
  const std::string plain = BuildAnswerFrame(session_key, result);
  // The plain frame: length (2), tag 0 zero (0x0C), empty map at tag 1 (0x18 0x0C), the body ...
  const std::string rest = plain.substr(5, plain.size() - 5 - 2);
  Vispar::TaggedWriter w;
  w.writeInt32(0, 0);
  w.writeHead(Vispar::kTaggedMapType, 1);
  w.writeInt32(static_cast<int32_t>(entries), 0);
  std::string out = std::string(2, '\0') + w.buffer();
  out.reserve(out.size() + 2 * entries + rest.size() + 2);
  // An entry is two head bytes without payload, zero at tag 0 as key and zero at tag 1 as value,
  // so 1000 entries add 2000 bytes.
  for (size_t i = 0; i < entries; ++i) out += "\x0C\x1C";
  out += rest;
  out += "\r\n";
  // The 16-bit length wraps for an answer this long; readers do not look at it.
  out[0] = static_cast<char>((out.size() >> 8) & 0xFF);
  // For 70000 bytes (0x11170) the two bytes become 0x11 and 0x70, which read as 4464.
  out[1] = static_cast<char>(out.size() & 0xFF);
  return out;
}

// ---- Answers ----------------------------------------------------------------------------------

ReportAnswer ReportAnswer::Result(int32_t result) {
  ReportAnswer a;
  a.kind = Kind::kResult;
  a.result = result;
  return a;
}

// The length 26 is given because the text starts with a NUL byte, at which a plain C string would
// end. Its first two bytes announce 16 bytes, which does not match either.
ReportAnswer ReportAnswer::Garbage() {
  return Raw(std::string("\x00\x10garbage, not a package\r\n", 26));
}

ReportAnswer ReportAnswer::Raw(std::string bytes) {
  ReportAnswer a;
  a.kind = Kind::kRaw;
  a.bytes = std::move(bytes);
  return a;
}

ReportAnswer ReportAnswer::Close() {
  ReportAnswer a;
  a.kind = Kind::kClose;
  return a;
}

// With an empty first_bytes the client gets no byte at all, only an open connection.
ReportAnswer ReportAnswer::Stall(std::string first_bytes) {
  ReportAnswer a;
  a.kind = Kind::kStall;
  a.bytes = std::move(first_bytes);
  return a;
}

ReportAnswer ReportAnswer::Reset() {
  ReportAnswer a;
  a.kind = Kind::kReset;
  return a;
}

ReportAnswer ReportAnswer::Drip(std::string bytes, std::chrono::milliseconds interval) {
  ReportAnswer a;
  a.kind = Kind::kDrip;
  a.bytes = std::move(bytes);
  a.interval = interval;
  return a;
}

// ---- Server -----------------------------------------------------------------------------------

ReportServer::ReportServer() {
  Keys();
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("report server: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, so servers of parallel tests do not collide;
  // getsockname reads the choice back.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error("report server: cannot listen");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe2(wake_fd_, O_CLOEXEC) != 0) throw std::runtime_error("report server: pipe failed");
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

// The order matters. stopping_ is set before the wake-ups so that woken threads see it; the
// acceptor is joined before handlers_ is taken, so no handler can be added afterwards; the
// handlers are joined without mu_, which they need to finish; the descriptors are closed once no
// thread uses them.
ReportServer::~ReportServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  [[maybe_unused]] ssize_t n = ::write(wake_fd_[1], "x", 1);
  acceptor_.join();
  std::vector<std::thread> handlers;
  {
    std::lock_guard lock(mu_);
    handlers.swap(handlers_);
  }
  for (auto& t : handlers) t.join();
  ::close(listen_fd_);
  ::close(wake_fd_[0]);
  ::close(wake_fd_[1]);
}

void ReportServer::Configure(TestSysroot& root) const {
  nlohmann::json s = nlohmann::json::object();
  s["report_host"] = kHost;
  s["report_port"] = port_;
  s["report_public_key"] = ReportServerPublicKeyPem();
  for (auto it = s.begin(); it != s.end(); ++it) root.SetSetting(it.key(), it.value());
}

void ReportServer::SetAnswer(ReportAnswer answer) {
  std::lock_guard lock(mu_);
  default_answer_ = std::move(answer);
}

void ReportServer::Script(std::vector<ReportAnswer> answers) {
  std::lock_guard lock(mu_);
  for (auto& a : answers) script_.push_back(std::move(a));
}

std::vector<ReportEvent> ReportServer::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<std::string> ReportServer::Frames() const {
  std::lock_guard lock(mu_);
  return frames_;
}

// Counts decoded events only: a frame that fails to decode goes to errors_ and does not end the
// wait.
bool ReportServer::WaitForEvents(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return events_.size() >= n; });
}

size_t ReportServer::Connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

std::vector<std::string> ReportServer::Errors() const {
  std::lock_guard lock(mu_);
  return errors_;
}

bool ReportServer::Stopping() const {
  std::lock_guard lock(mu_);
  return stopping_;
}

void ReportServer::SetResponder(Responder responder) {
  std::lock_guard lock(mu_);
  responder_ = std::move(responder);
}

// A responder comes first but needs a decoded event; then the script, then the default. A
// connection without a decoded event, even one that sent nothing, also takes a script entry.
ReportAnswer ReportServer::NextAnswer(const ReportEvent* decoded) {
  std::unique_lock lock(mu_);
  if (decoded && responder_) {
    // Copied and called without mu_, so the responder may call methods of the server that lock it.
    Responder responder = responder_;
    lock.unlock();
    return responder(*decoded);
  }
  if (script_.empty()) return default_answer_;
  ReportAnswer a = std::move(script_.front());
  script_.pop_front();
  return a;
}

void ReportServer::AcceptLoop() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake byte is never read, so the pipe stays readable and the stop cannot be missed.
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    // Checked under the same lock that guards handlers_; a connection accepted during the stop is
    // closed and gets no thread.
    if (stopping_) {
      ::close(fd);
      return;
    }
    ++connections_;
    handlers_.emplace_back([this, fd] { Serve(fd); });
  }
}

// Handles one connection from request to close, on its own thread. Each answer kind ends in one
// close of fd, through finish, hold or the reset case.
void ReportServer::Serve(int fd) {
  // Waits for the fd (or the server's stop) for at most ms; false when stopping or timed out.
  auto wait_readable = [&](int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!Stopping()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      // Waits in slices of at most 50 ms, because the poll does not watch for the stop; Stopping()
      // is asked between slices.
      const int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 50)));
      if (rc > 0) return true;
      if (rc < 0 && errno != EINTR) return false;
    }
    return false;
  };

  // The request: the 2-byte length tells how much to read; the client's end of sending also ends it.
  std::string frame;
  char buf[4096];
  while (frame.size() < 2 ||
         frame.size() < ((size_t{static_cast<uint8_t>(frame[0])} << 8) | static_cast<uint8_t>(frame[1]))) {
    // The 5 seconds start anew with each read. A frame cut short by time-out or end of sending
    // still goes to the decoder, which refuses it.
    if (!wait_readable(5000)) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    frame.append(buf, static_cast<size_t>(n));
  }

  ReportEvent event;
  std::string why;
  const bool decoded = !frame.empty() && DecodeRequestFrame(frame, event, &why);
  {
    std::lock_guard lock(mu_);
    if (!frame.empty()) frames_.push_back(frame);
    if (decoded) events_.push_back(event);
    else if (!frame.empty()) errors_.push_back(why);
  }
  // Signals before the answer is sent, so a test waking from WaitForEvents may run ahead of the
  // client's receipt of it.
  cv_.notify_all();

  const ReportAnswer answer = NextAnswer(decoded ? &event : nullptr);
  auto finish = [&] {
    // Orderly close: our FIN, then read what the client still sends so no reset follows.
    ::shutdown(fd, SHUT_WR);
    while (wait_readable(2000)) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0 && !(n < 0 && errno == EINTR)) break;
    }
    ::close(fd);
  };
  auto hold = [&] {
    // Silent until the server stops. The client's end of sending is no sign that it left: it
    // half-closes right after its request.
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_; });
    }
    ::close(fd);
  };

  switch (answer.kind) {
    case ReportAnswer::Kind::kResult:
      // Without a decoded request there is no session key to encrypt with, so the client just sees
      // the connection close.
      if (decoded) SendAll(fd, BuildAnswerFrame(event.session_key, answer.result));
      finish();
      break;
    case ReportAnswer::Kind::kRaw:
      SendAll(fd, answer.bytes);
      finish();
      break;
    case ReportAnswer::Kind::kClose:
      finish();
      break;
    case ReportAnswer::Kind::kStall:
      SendAll(fd, answer.bytes);
      hold();
      break;
    case ReportAnswer::Kind::kReset: {
      // Linger on with time 0 makes close drop the connection with a RST in place of the normal
      // FIN.
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      ::close(fd);
      break;
    }
    case ReportAnswer::Kind::kDrip:
      for (char c : answer.bytes) {
        if (!SendAll(fd, std::string_view(&c, 1))) break;
        std::unique_lock lock(mu_);
        // Pauses between bytes, yet ends at once on a stop; hold then returns immediately and
        // closes fd.
        if (cv_.wait_for(lock, answer.interval, [&] { return stopping_; })) break;
      }
      hold();
      break;
  }
}

}  // namespace kestrio::test
