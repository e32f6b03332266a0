#pragma once
// One report request on its way to the server: created by the client API for a new event, or by
// the event store for a row it reloads. The transport drives its attempts; the store persists the
// fields below.

#include <cstdint>
#include <memory>
#include <string>

#include "vispar_sdk/src/report/vispar_config.h"

class VisparRequest : public std::enable_shared_from_this<VisparRequest> {
 public:
  VisparRequest(std::string event_code, Vispar::ParamMap params);

  int64_t row_id = 0;        // the store's row id; 0 until recorded
  int64_t event_time = 0;    // milliseconds since 1970-01-01 UTC
  uint32_t report_count = 0; // upload attempts made so far
  Vispar::RequestPriority priority = Vispar::kPriorityNormal;
  std::string event_code;
  std::string payload;       // the framed packet; empty when it could not be built
  Vispar::ParamMap params;   // the final parameter map
  std::shared_ptr<VisparUploader> uploader;
};

// A new shared request for an event code and its parameter map.
std::shared_ptr<VisparRequest> MakeVisparRequest(const std::string& event_code,
                                                 const Vispar::ParamMap& params);
