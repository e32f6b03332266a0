// The component-list answer, read the way the fetcher reads it: the JSON body, its "data"
// object, every component with its single-segment name, and the record written back for the
// cache.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "tool/client_update_fetcher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  try {
    const nlohmann::json reply = nlohmann::json::parse(body);
    const ClientUpdateInfo info = ParseClientUpdateInfo(reply.at("data"));
    const nlohmann::json back = info;
    (void)back.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception&) {
  }
  return 0;
}
