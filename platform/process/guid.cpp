// GUIDs from OpenSSL's random generator, in the version-4 layout.
#include <openssl/rand.h>

#include "platform/process/process.h"
#include "platform/sysroot/sysroot.h"

namespace process {

bool NewGuid(Guid* out) {
  if (!out) return false;
  *out = Guid{};
  if (sysroot::MachineBool("guid_fails").value_or(false)) return false;
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return false;
  out->data1 = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  out->data2 = static_cast<uint16_t>((b[4] << 8) | b[5]);
  // Version 4 in the top nibble of the third group, the RFC 4122 variant in the fourth.
  out->data3 = static_cast<uint16_t>((((b[6] << 8) | b[7]) & 0x0FFF) | 0x4000);
  out->data4[0] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  for (int k = 1; k < 8; ++k) out->data4[k] = b[8 + k];
  return true;
}

}  // namespace process
