// The report server's answer: the socket frame, then the encrypted, gzipped envelope. The first
// byte picks how far in the bytes go: 0 the raw frame, 1 the plaintext after decryption (so the
// inflater sees them), 2 the inflated envelope (encrypted and gzipped here with a known key).
#include <cstdint>
#include <string>

#include "vispar_sdk/src/report/packet/packet_crypto.h"
#include "vispar_sdk/src/report/packet/report_packet.h"

namespace {
constexpr std::string_view kKey = "0123456789abcdef";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0] % 3;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  if (mode == 0) {
    if (auto socket = Vispar::ParseSocketResponse(body.data(), body.size())) {
      (void)Vispar::ParseResponsePackage(socket->body, kKey);
    }
    return 0;
  }
  std::optional<std::string> plain = std::string(body);
  if (mode == 2) plain = Vispar::GzipCompress(body);
  if (!plain) return 0;
  // Decryption leaves the padding in place, so the inflater reads up to the gzip member's end.
  if (auto cipher = Vispar::AesCbcEncrypt(kKey, *plain)) (void)Vispar::ParseResponsePackage(*cipher, kKey);
  return 0;
}
