// The app-detail answer and the update-policy answer, read the way their callers read them.
// The first byte picks which.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "common/app_detail.h"
#include "tool/self_update.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  try {
    const nlohmann::json reply = nlohmann::json::parse(body);
    if (data[0] & 1) {
      (void)reply.at("data").get<DownloaderPolicy>();
    } else {
      (void)reply.at("data").at("apps").at("com.example.app").get<AppDetail>();
    }
  } catch (const nlohmann::json::exception&) {
  }
  return 0;
}
