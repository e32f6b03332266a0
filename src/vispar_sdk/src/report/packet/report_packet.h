#pragma once
// Report packets. One event becomes: an event.EventRecord inside a common.RequestPackage,
// gzip-compressed and encrypted with AES-128-CBC under the process's session key; the
// ciphertext travels in a common.SocketRequestPackage whose header carries the session key
// wrapped with the server's RSA key; the whole is framed with a 16-bit length and CRLF. The
// answer is a common.SocketResponsePackage whose encrypted body holds an envelope with a
// common.ResponsePackage under "detail".
//
// The report server speaks this protocol as it is, weaknesses included: the initialisation
// vector equals the key, the session key has 64 random bits, RSA-1024 with PKCS#1 v1.5, and an
// answer counts as accepted unless it decodes to result -1. Changing any of them breaks the server.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vispar_sdk/src/report/codec/tagged_codec.h"
#include "vispar_sdk/src/report/vispar_config.h"

namespace Vispar {

inline constexpr char kSdkVersion[] = "1.1.2.3";
inline constexpr char kPlatform[] = "win";
// A frame's length field has 16 bits; longer frames are not built.
inline constexpr size_t kMaxFrameSize = 65535;

// One event.
struct EventRecord : TaggedStruct {
  TaggedBuffer tag0, tag1, tag2;
  TaggedBuffer event_code;  // tag 3, required
  int32_t tag4 = 0;
  TaggedMap params;         // tag 5: escaped values in ascending key order (raw fields when read)
  TaggedBuffer tag6;        // byte list, never read
  int64_t event_time = 0;   // tag 7, required: milliseconds since 1970
  bool tag8 = true;
  int16_t tag9 = 1;
  TaggedBuffer tag10;

  const char* type_name() const override { return "event.EventRecord"; }
  int Write(TaggedWriter& w) const override;
  int Read(TaggedReader& r) override;
};

// The packet body before compression.
struct RequestPackage : TaggedStruct {
  int32_t protocol = 2;                    // tag 0
  TaggedBuffer app_key;                    // tag 1
  TaggedBuffer tag2;
  TaggedBuffer sdk_version = kSdkVersion;  // tag 3
  TaggedList events{"event.EventRecord"};  // tag 4: encoded structure elements
  TaggedBuffer tag5;
  TaggedMap tag6;
  TaggedBuffer tag7, tag8, tag9;
  TaggedBuffer platform = kPlatform;       // tag 10

  const char* type_name() const override { return "common.RequestPackage"; }
  int Write(TaggedWriter& w) const override;
  int Read(TaggedReader& r) override;
};

// What goes on the wire.
struct SocketRequestPackage : TaggedStruct {
  TaggedMap header;   // tag 0 (raw fields when read)
  TaggedBuffer body;  // tag 1: the ciphertext

  const char* type_name() const override { return "common.SocketRequestPackage"; }
  int Write(TaggedWriter& w) const override;
  int Read(TaggedReader& r) override;
};

// The server's answer.
struct SocketResponsePackage : TaggedStruct {
  int32_t tag0 = 0;
  TaggedMap header;   // tag 1 (raw fields when read)
  TaggedBuffer body;  // tag 2: the encrypted answer body
  TaggedBuffer tag3;

  const char* type_name() const override { return "common.SocketResponsePackage"; }
  int Write(TaggedWriter& w) const override;
  int Read(TaggedReader& r) override;
};

// Inside the answer body, under the attribute "detail".
struct ResponsePackage : TaggedStruct {
  int32_t result = 0;  // -1: the server refused the request
  TaggedBuffer tag1;
  int64_t tag2 = 0;
  TaggedBuffer tag3;

  const char* type_name() const override { return "common.ResponsePackage"; }
  int Write(TaggedWriter& w) const override;
  int Read(TaggedReader& r) override;
};

// The process's session key: 16 hexadecimal characters, and their RSA-wrapped Base64 form
// (172 characters for the server's 1024-bit key). Never logged.
struct SessionKey {
  std::string key;
  std::string wrapped_key;
};

// Made on first use (thread-safe) and kept, unchanged, until the process ends.
const SessionKey& SessionKeyBlock();

// Draws 8 random bytes, formats them as 16 upper-case hexadecimal characters and wraps them with
// the PEM key; replaces the block only when both steps succeed and the wrapped form has 172
// characters. random_bytes stands in for the system's random source (RAND_bytes when null).
using RandomBytesFn = bool (*)(unsigned char* out, size_t n);
void GenerateSessionKey(SessionKey& block, std::string_view public_key_pem, RandomBytesFn random_bytes = nullptr);

// The block a process starts with: the fallback pair from the settings (when it has the right
// shape), then GenerateSessionKey with the settings' public key.
SessionKey MakeSessionKeyBlock(std::string_view public_key_pem, std::string_view fallback_key,
                               std::string_view fallback_wrapped, RandomBytesFn random_bytes = nullptr);

// Escapes a parameter value: LF and CR become a space; '&', '+', '=' and '|' become %26, %2B,
// %3D and %7C; every other byte is copied.
std::string EscapeParamValue(std::string_view value);
// params["event_time"] as a decimal number (leading blanks and a sign allowed, stopping at the
// first other character); the current time when missing, not a number or out of range.
int64_t GetEventTime(const ParamMap& params);

// The request package holding the encoded event, with the app key in force.
std::optional<RequestPackage> MakeEventRecord(const std::string& event_code, const ParamMap& params);
// gzip, PKCS#7 and AES-128-CBC under the session key (or the given 16-character key).
std::optional<std::string> EncryptRequestBody(std::string_view plain);
std::optional<std::string> EncryptRequestBody(std::string_view plain, std::string_view key);
std::optional<SocketRequestPackage> MakeSocketRequestPackage(std::string ciphertext);
std::optional<SocketRequestPackage> MakeSocketRequestPackage(std::string ciphertext, std::string_view wrapped_key);
// 16-bit big-endian length of the whole frame, the encoded package, CR LF. Nothing when the
// frame would exceed 65,535 bytes.
std::optional<std::string> FrameSocketPackage(const SocketRequestPackage& package);

// The frame for one event. False for an empty event code, a failed step or a frame that would be
// too long (logged in the SDK log).
bool BuildRequestPayload(const std::string& event_code, const ParamMap& params, std::string& out);

// Reads the socket response between the 2-byte length and the closing 2 bytes (neither is
// checked). Nothing when the answer is shorter than 4 bytes; a read that fails part-way keeps
// the fields read so far.
std::optional<SocketResponsePackage> ParseSocketResponse(const void* bytes, size_t length);
// AES-128-CBC decryption (padding left in place) and inflation of the answer body.
std::optional<std::string> DecryptResponseBody(std::string_view body);
std::optional<std::string> DecryptResponseBody(std::string_view body, std::string_view key);
// The response package under "detail" in the decrypted body's envelope, or nothing.
std::optional<ResponsePackage> ParseResponsePackage(std::string_view body);
std::optional<ResponsePackage> ParseResponsePackage(std::string_view body, std::string_view key);

}  // namespace Vispar
