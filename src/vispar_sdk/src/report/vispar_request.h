#pragma once
// One report request on its way to the server: created by the client API for a new event, or by
// the event store for a row it reloads. Its packet is built at once; the transport drives its
// attempts on the network threads and the store persists the fields below.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "vispar_sdk/src/report/vispar_config.h"

// The uploader of every channel but TCP: it never sends, so each attempt fails.
class HttpUploader : public VisparUploader {
 public:
  bool Upload(const std::string& host, int port, const std::string& data, std::string& response) override;
};

class VisparRequest : public std::enable_shared_from_this<VisparRequest> {
 public:
  // Copies the code and the parameters, picks the uploader of the configured channel and builds
  // the packet (Prepare).
  VisparRequest(std::string event_code, Vispar::ParamMap params);

  // Builds the packet from the event code and the current parameters, up to 3 attempts; the
  // payload is empty when every attempt failed. True when it holds a packet.
  bool Prepare();

  // One upload attempt, on a network thread: counts it, uploads and posts the outcome to the
  // transport's worker. Never throws.
  void Run_Request();

  // The success rule of an answer: anything but a decoded response package whose result is -1
  // (an empty or undecodable answer counts as accepted; the report server relies on that).
  bool CheckResponse(const std::string& response) const;

  int64_t row_id = 0;         // the store's row id; 0 until recorded
  int64_t event_time = 0;     // milliseconds since 1970-01-01 UTC
  uint32_t report_count = 0;  // upload attempts made so far
  Vispar::RequestPriority priority = Vispar::kPriorityNormal;
  std::string event_code;
  std::string payload;        // the framed packet; empty when it could not be built
  Vispar::ParamMap params;    // the final parameter map
  std::shared_ptr<VisparUploader> uploader;
};

// A new shared request for an event code and its parameter map, its packet built.
std::shared_ptr<VisparRequest> MakeVisparRequest(const std::string& event_code, const Vispar::ParamMap& params);

namespace Vispar::utils {

// One level-1 SDK log line: tag, ", event_code=", ..., ", log_id=", ..., ", event_time=", ...,
// ", report_count=", the attempts so far.
void LogRequest(std::string_view tag, const VisparRequest& request);

}  // namespace Vispar::utils
