/*
 * Turns one event into an encrypted, framed request and decodes the answer to it.
 * BuildRequestPayload runs the outward path: the event is serialised into a RequestPackage,
 * compressed, encrypted with the session key, put into a SocketRequestPackage whose header carries
 * that key under RSA, and framed. ParseSocketResponse opens the frame of an answer, and
 * ParseResponsePackage decrypts, inflates and decodes its body with the same key. SessionKeyBlock
 * makes the key once, on first use, and the threads of the process share it.
 */
#include "vispar_sdk/src/report/packet/report_packet.h"

#include <openssl/rand.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <new>

#include "vispar_sdk/src/report/packet/packet_crypto.h"
#include "vispar_sdk/src/report/utils/log/log.h"
#include "vispar_sdk/src/report/vispar_settings.h"

namespace Vispar {

namespace {

constexpr size_t kSessionKeyLength = 16;
// Base64 length of a 1024-bit RSA result: 128 bytes make 43 groups of four characters, 172. A
// public key of another size therefore fails the length check.
constexpr size_t kWrappedKeyLength = 172;

// Returns the first failing code from the enclosing method, so the fields after it are not
// touched. The do-while makes it a single statement.
#define TAGGED_TRY(expr)                         \
  do {                                           \
    if (int rc_ = (expr); rc_ != kTaggedOk) return rc_; \
  } while (0)

bool IsHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// RAND_bytes can also return 0 or a negative value; anything but 1 counts as failure.
bool SystemRandom(unsigned char* out, size_t n) { return RAND_bytes(out, static_cast<int>(n)) == 1; }

}  // namespace

// ---- Structures -------------------------------------------------------------------------------

int EventRecord::Write(TaggedWriter& w) const {
  // The numbers are the tags that identify the fields on the wire. Read has to use the same number
  // and type for a field, so a change here needs the matching change there.
  TAGGED_TRY(w.writeString(tag0, 0));
  TAGGED_TRY(w.writeString(tag1, 1));
  TAGGED_TRY(w.writeString(tag2, 2));
  TAGGED_TRY(w.writeString(event_code, 3));
  TAGGED_TRY(w.writeInt32(tag4, 4));
  TAGGED_TRY(w.writeMap(params, 5));
  TAGGED_TRY(w.writeBytes(tag6, 6));
  TAGGED_TRY(w.writeInt64(event_time, 7));
  TAGGED_TRY(w.writeBool(tag8, 8));
  TAGGED_TRY(w.writeShort(tag9, 9));
  return w.writeString(tag10, 10);
}

int EventRecord::Read(TaggedReader& r) {
  TAGGED_TRY(r.readString(tag0, 0, false));
  TAGGED_TRY(r.readString(tag1, 1, false));
  TAGGED_TRY(r.readString(tag2, 2, false));
  TAGGED_TRY(r.readString(event_code, 3, true));
  TAGGED_TRY(r.readInt32(tag4, 4, false));
  TAGGED_TRY(r.readMap(params, 5, false));
  TAGGED_TRY(r.readInt64(event_time, 7));
  TAGGED_TRY(r.readBool(tag8, 8));
  TAGGED_TRY(r.readShort(tag9, 9, false));
  return r.readString(tag10, 10, false);
}

int RequestPackage::Write(TaggedWriter& w) const {
  TAGGED_TRY(w.writeInt32(protocol, 0));
  TAGGED_TRY(w.writeString(app_key, 1));
  TAGGED_TRY(w.writeString(tag2, 2));
  TAGGED_TRY(w.writeString(sdk_version, 3));
  // The elements are records that were already serialised by MakeEventRecord, not EventRecord
  // objects.
  TAGGED_TRY(w.writeVector(events, 4));
  TAGGED_TRY(w.writeString(tag5, 5));
  TAGGED_TRY(w.writeMap(tag6, 6));
  TAGGED_TRY(w.writeString(tag7, 7));
  TAGGED_TRY(w.writeString(tag8, 8));
  TAGGED_TRY(w.writeString(tag9, 9));
  return w.writeString(platform, 10);
}

int RequestPackage::Read(TaggedReader& r) {
  TAGGED_TRY(r.readInt32(protocol, 0, true));
  TAGGED_TRY(r.readString(app_key, 1, true));
  TAGGED_TRY(r.readString(tag2, 2, true));
  TAGGED_TRY(r.readString(sdk_version, 3, true));
  TAGGED_TRY(r.readVector(events, 4, true));
  TAGGED_TRY(r.readString(tag5, 5, false));
  TAGGED_TRY(r.readMap(tag6, 6, false));
  TAGGED_TRY(r.readString(tag7, 7, false));
  TAGGED_TRY(r.readString(tag8, 8, false));
  TAGGED_TRY(r.readString(tag9, 9, false));
  return r.readString(platform, 10, false);
}

int SocketRequestPackage::Write(TaggedWriter& w) const {
  TAGGED_TRY(w.writeMap(header, 0));
  return w.writeBytes(body, 1);
}

int SocketRequestPackage::Read(TaggedReader& r) {
  TAGGED_TRY(r.readMap(header, 0, true));
  return r.readBytes(body, 1);
}

int SocketResponsePackage::Write(TaggedWriter& w) const {
  TAGGED_TRY(w.writeInt32(tag0, 0));
  TAGGED_TRY(w.writeMap(header, 1));
  TAGGED_TRY(w.writeBytes(body, 2));
  return w.writeString(tag3, 3);
}

int SocketResponsePackage::Read(TaggedReader& r) {
  TAGGED_TRY(r.readInt32(tag0, 0, true));
  TAGGED_TRY(r.readMap(header, 1, true));
  TAGGED_TRY(r.readBytes(body, 2));
  return r.readString(tag3, 3, false);
}

int ResponsePackage::Write(TaggedWriter& w) const {
  TAGGED_TRY(w.writeInt32(result, 0));
  TAGGED_TRY(w.writeString(tag1, 1));
  TAGGED_TRY(w.writeInt64(tag2, 2));
  return w.writeString(tag3, 3);
}

int ResponsePackage::Read(TaggedReader& r) {
  TAGGED_TRY(r.readInt32(result, 0, true));
  TAGGED_TRY(r.readString(tag1, 1, true));
  TAGGED_TRY(r.readInt64(tag2, 2));
  return r.readString(tag3, 3, true);
}

// ---- Session key ------------------------------------------------------------------------------

void GenerateSessionKey(SessionKey& block, std::string_view public_key_pem, RandomBytesFn random_bytes) {
  // block changes only at the very end, so a failure on the way leaves the fallback pair from
  // MakeSessionKeyBlock in force.
  if (!random_bytes) random_bytes = SystemRandom;
  // Eight random bytes become 16 hexadecimal digits, and the digits themselves, not the bytes they
  // stand for, are the 16-byte AES key.
  unsigned char raw[kSessionKeyLength / 2];
  if (!random_bytes(raw, sizeof raw)) return;
  static const char kDigits[] = "0123456789ABCDEF";
  std::string key;
  for (unsigned char b : raw) {
    key += kDigits[b >> 4];
    key += kDigits[b & 0x0F];
  }
  std::string wrapped = RsaWrapSessionKey(key, public_key_pem);
  // Catches the empty string of a failed encryption as well as a key of unexpected size. Both
  // members are then set together, so the clear key and its wrapped form stay a pair.
  if (wrapped.size() != kWrappedKeyLength) return;
  block.key = std::move(key);
  block.wrapped_key = std::move(wrapped);
}

SessionKey MakeSessionKeyBlock(std::string_view public_key_pem, std::string_view fallback_key,
                               std::string_view fallback_wrapped, RandomBytesFn random_bytes) {
  SessionKey block;
  // The fallback is taken whole or not at all. If it is unfit and generation fails too, the
  // wrapped key stays empty and MakeSocketRequestPackage refuses to build a request.
  if (fallback_key.size() == kSessionKeyLength && IsHex(fallback_key) && fallback_wrapped.size() == kWrappedKeyLength) {
    block.key = fallback_key;
    block.wrapped_key = fallback_wrapped;
  }
  GenerateSessionKey(block, public_key_pem, random_bytes);
  return block;
}

// Initialisation of a function-local static runs once even when several threads arrive together.
// The outcome holds for the life of the process, so a failed generation is not tried again.
const SessionKey& SessionKeyBlock() {
  // Never destroyed: detached report threads may build packets while the process exits.
  static const SessionKey* block = new SessionKey(
      MakeSessionKeyBlock(ReportPublicKeyPem(), ReportFallbackSessionKey(), ReportFallbackWrappedKey()));
  return *block;
}

// ---- Request ----------------------------------------------------------------------------------

std::string EscapeParamValue(std::string_view value) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // Room for the worst case, in which each character grows to three.
  out.reserve(value.size() * 3);
  for (char c : value) {
    switch (c) {
      // Line breaks are replaced rather than encoded, so they cannot be recovered from the sent
      // value.
      case '\n':
      case '\r':
        out += ' ';
        break;
      case '&':
      case '+':
      case '=':
      case '|':
        out += '%';
        // The high half comes first: '&' is 0x26 and becomes "%26", '|' is 0x7C and becomes "%7C".
        out += kDigits[static_cast<unsigned char>(c) >> 4];
        out += kDigits[static_cast<unsigned char>(c) & 0x0F];
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Lets the caller date the event through the "event_time" parameter and falls back to the current
// time in milliseconds. The parameter is also sent among the others, as MakeEventRecord does not
// take it out.
int64_t GetEventTime(const ParamMap& params) {
  auto it = params.find("event_time");
  if (it == params.end()) return NowMs();
  const char* text = it->second.c_str();
  char* end = nullptr;
  // strtoll leaves errno alone on success, so an ERANGE from earlier would otherwise be taken for
  // an overflow here.
  errno = 0;
  const long long v = std::strtoll(text, &end, 10);
  // end stays at text when there is no number to read. Trailing characters are accepted: "12ab"
  // gives 12.
  if (end == text || errno == ERANGE) return NowMs();
  return v;
}

// Builds the package in two layers: the record is serialised by itself, and its bytes become the
// single element of events. A failed append or allocation drops the whole event rather than
// sending part of it.
std::optional<RequestPackage> MakeEventRecord(const std::string& event_code, const ParamMap& params) {
  try {
    EventRecord rec;
    rec.event_code = event_code;
    rec.event_time = GetEventTime(params);
    for (const auto& [key, value] : params) {
      std::string escaped = EscapeParamValue(value);
      // The value ends at its first NUL byte.
      if (size_t nul = escaped.find('\0'); nul != std::string::npos) escaped.resize(nul);
      if (rec.params.Append(key, escaped) != kTaggedOk) return std::nullopt;
    }
    TaggedWriter w;
    if (w.writeStruct(rec) != kTaggedOk) return std::nullopt;
    RequestPackage pkg;
    pkg.app_key = State().config.app_key;
    if (pkg.events.Append(w.buffer()) != kTaggedOk) return std::nullopt;
    return pkg;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

std::optional<std::string> EncryptRequestBody(std::string_view plain, std::string_view key) {
  // Compression has to come first, because encrypted bytes have no patterns left to compress.
  auto compressed = GzipCompress(plain);
  if (!compressed) return std::nullopt;
  return AesCbcEncrypt(key, *compressed);
}

// Belongs with the MakeSocketRequestPackage overload that takes no key: both use SessionKeyBlock,
// so the header carries the key that encrypted the body.
std::optional<std::string> EncryptRequestBody(std::string_view plain) {
  return EncryptRequestBody(plain, SessionKeyBlock().key);
}

std::optional<SocketRequestPackage> MakeSocketRequestPackage(std::string ciphertext, std::string_view wrapped_key) {
  // No request goes out without a session key the server can unwrap.
  if (wrapped_key.empty()) return std::nullopt;
  SocketRequestPackage pkg;
  const std::pair<std::string_view, std::string_view> entries[] = {
      {"sdk_platform", "2"}, {"encr_type", "rsapost"}, {"version", "v2"},        {"cmd", "request_v2"},
      {"vsp_key", wrapped_key}, {"qel_version", "3.0"}, {"TYPE_COMPRESS", "2"},
  };
  for (const auto& [k, v] : entries) {
    if (pkg.header.Append(k, v) != kTaggedOk) return std::nullopt;
  }
  pkg.body = std::move(ciphertext);
  return pkg;
}

std::optional<SocketRequestPackage> MakeSocketRequestPackage(std::string ciphertext) {
  return MakeSocketRequestPackage(std::move(ciphertext), SessionKeyBlock().wrapped_key);
}

std::optional<std::string> FrameSocketPackage(const SocketRequestPackage& package) {
  TaggedWriter w;
  if (package.Write(w) != kTaggedOk) return std::nullopt;
  // The 4 covers the two length bytes in front and the closing CR LF, so the prefix counts the
  // whole frame. A package of 300 bytes gives 304, 0x0130, sent as 01 30.
  const size_t total = w.buffer().size() + 4;
  // The prefix has just two bytes; a larger total would lose its high bits in the casts below.
  if (total > kMaxFrameSize) return std::nullopt;
  std::string frame;
  frame.reserve(total);
  frame += static_cast<char>(total >> 8);
  frame += static_cast<char>(total & 0xFF);
  frame += w.buffer();
  frame += "\r\n";
  return frame;
}

// Writes out only after the last step has succeeded, so a caller's buffer keeps its content on
// failure.
bool BuildRequestPayload(const std::string& event_code, const ParamMap& params, std::string& out) {
  if (event_code.empty()) return false;
  auto pkg = MakeEventRecord(event_code, params);
  if (!pkg) return false;
  TaggedWriter w;
  if (pkg->Write(w) != kTaggedOk) return false;
  auto cipher = EncryptRequestBody(w.buffer());
  if (!cipher) return false;
  // Taken now for the log line below, because the ciphertext is moved away in the next step.
  const size_t cipher_size = cipher->size();
  auto socket_pkg = MakeSocketRequestPackage(std::move(*cipher));
  if (!socket_pkg) return false;
  auto frame = FrameSocketPackage(*socket_pkg);
  if (!frame) {
    VISPAR_LOG(3) << "report frame too long, event dropped. event_code: " << event_code
                  << ", encrypted body: " << cipher_size << " bytes";
    return false;
  }
  out = std::move(*frame);
  return true;
}

// ---- Answer -----------------------------------------------------------------------------------

std::optional<SocketResponsePackage> ParseSocketResponse(const void* bytes, size_t length) {
  // Without its 2-byte length and 2 closing bytes there is nothing to read.
  if (!bytes || length < 4) return std::nullopt;
  SocketResponsePackage pkg;
  TaggedReader r;
  // Skips the two length bytes and leaves out the two closing ones: of 10 bytes, 6 are read. The
  // extent follows from length, not from the value in the prefix.
  if (r.Reset(static_cast<const char*>(bytes) + 2, static_cast<int64_t>(length - 4)) != kTaggedOk) return std::nullopt;
  pkg.Read(r);  // a failing read keeps what was read before it
  // A returned package does not prove that each field was found. An empty body is turned down
  // later by AesCbcDecrypt.
  return pkg;
}

std::optional<std::string> DecryptResponseBody(std::string_view body, std::string_view key) {
  auto plain = AesCbcDecrypt(key, body);
  if (!plain) return std::nullopt;
  // The decrypted text still ends in its padding, which GzipDecompress ignores as bytes behind the
  // member.
  return GzipDecompress(*plain);
}

std::optional<std::string> DecryptResponseBody(std::string_view body) {
  return DecryptResponseBody(body, SessionKeyBlock().key);
}

// The answer is nested: the decrypted body is an envelope of named attributes, and the one called
// "detail" holds the serialised ResponsePackage. Unlike ParseSocketResponse, a failure at any
// layer gives nothing.
std::optional<ResponsePackage> ParseResponsePackage(std::string_view body, std::string_view key) {
  auto plain = DecryptResponseBody(body, key);
  if (!plain) return std::nullopt;
  TaggedEnvelope env;
  if (env.Decode(plain->data(), static_cast<int64_t>(plain->size())) != kTaggedOk) return std::nullopt;
  const int detail = env.attributes.Find("detail");
  // A negative index means that the attribute is absent; it must be ruled out before the cast to
  // size_t, which would turn it into a huge index.
  if (detail < 0) return std::nullopt;
  TaggedReader r;
  if (r.Reset(env.attributes.value(static_cast<size_t>(detail))) != kTaggedOk) return std::nullopt;
  ResponsePackage rp;
  if (r.readStruct(rp) != kTaggedOk) return std::nullopt;
  return rp;
}

// Fits answers to requests encrypted with this process's session key; for another key use the
// overload that takes one.
std::optional<ResponsePackage> ParseResponsePackage(std::string_view body) {
  return ParseResponsePackage(body, SessionKeyBlock().key);
}

}  // namespace Vispar
