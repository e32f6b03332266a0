// The skin zip as the window kit reads it from resource 102.
#include <cstdint>
#include <span>
#include <string>

#include "platform/ui/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string error;
  (void)ui::ReadSkinZip(std::span<const uint8_t>(data, size), &error);
  return 0;
}
