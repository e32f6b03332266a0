// Writes the binary seeds of fuzz/corpus/ (answer envelopes and frames of the report server) with
// the program's own encoder: `make_seeds <corpus folder>`. The text seeds are kept by hand.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "vispar_sdk/src/report/codec/tagged_codec.h"
#include "vispar_sdk/src/report/packet/packet_crypto.h"
#include "vispar_sdk/src/report/packet/report_packet.h"

namespace {

// Builds the plaintext envelope: a fixed header under tags 1 to 10, with the attribute map
// serialised first in its own writer and carried as plain bytes under tag 7.
std::string Envelope(const std::vector<std::pair<std::string, std::string>>& attributes) {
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
  // The length counts its own four bytes and goes out high byte first: a 300-byte buffer gives
  // 304, written as 00 00 01 30.
  const uint32_t total = static_cast<uint32_t>(w.buffer().size() + 4);
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((total >> shift) & 0xFF);
  return out + std::string(w.buffer());
}

std::string Detail(int32_t result) {
  Vispar::ResponsePackage rp;
  rp.result = result;
  rp.tag1 = result == -1 ? "refused" : "ok";
  Vispar::TaggedWriter detail;
  detail.writeStruct(rp);
  return Envelope({{"detail", std::string(detail.buffer())}});
}

// The extra 4 covers the two length bytes in front and the CR LF behind. The prefix has 16 bits,
// so the serialised package may be at most 65531 bytes.
std::string Frame(std::string_view cipher) {
  Vispar::SocketResponsePackage pkg;
  pkg.body = std::string(cipher);
  Vispar::TaggedWriter w;
  pkg.Write(w);
  const size_t total = w.buffer().size() + 4;
  std::string out;
  out += static_cast<char>((total >> 8) & 0xFF);
  out += static_cast<char>(total & 0xFF);
  return out + std::string(w.buffer()) + "\r\n";
}

// The target folder must already exist, since only the file is created. A failure is printed and
// the run goes on to the next seed.
void Put(const std::string& dir, const std::string& name, const std::string& bytes) {
  if (!fuzz::WriteFile(dir + "/" + name, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())) {
    std::perror(name.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds <corpus folder>\n");
    return 2;
  }
  const std::string corpus = argv[1];
  const std::string key = "0123456789abcdef";  // the key report_answer_fuzz encrypts with
  for (int32_t result : {0, -1}) {
    const std::string envelope = Detail(result);
    const std::string suffix = result == 0 ? "accepted" : "refused";
    Put(corpus + "/tagged_codec_fuzz", "envelope_" + suffix, envelope);
    // The leading byte is the harness's mode selector: 2 hands over the envelope, 1 the gzip data,
    // 0 the finished frame. The tagged_codec_fuzz seed has none because that harness decodes from
    // its first byte.
    Put(corpus + "/report_answer_fuzz", "envelope_" + suffix, std::string(1, '\2') + envelope);
    const auto gz = Vispar::GzipCompress(envelope);
    if (gz) Put(corpus + "/report_answer_fuzz", "gzip_" + suffix, std::string(1, '\1') + *gz);
    // Without gzip data there is nothing to encrypt, so the frame seed is skipped too.
    const auto cipher = gz ? Vispar::AesCbcEncrypt(key, *gz) : std::nullopt;
    if (cipher) Put(corpus + "/report_answer_fuzz", "frame_" + suffix, std::string(1, '\0') + Frame(*cipher));
  }
  return 0;
}
