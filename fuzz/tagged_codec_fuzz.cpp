// The tagged binary codec: an answer envelope and a response package read from raw bytes.
#include <cstdint>

#include "vispar_sdk/src/report/codec/tagged_codec.h"
#include "vispar_sdk/src/report/packet/report_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Vispar::TaggedEnvelope env;
  (void)env.Decode(data, static_cast<int64_t>(size));
  Vispar::TaggedReader r;
  if (r.Reset(reinterpret_cast<const char*>(data), static_cast<int64_t>(size)) == Vispar::kTaggedOk) {
    Vispar::ResponsePackage rp;
    (void)r.readStruct(rp);
  }
  return 0;
}
