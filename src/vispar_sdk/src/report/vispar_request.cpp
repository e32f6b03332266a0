/*
 * Turns an event into a framed packet and carries one upload attempt through to its outcome. The
 * constructor picks the uploader and builds the payload, so both are settled before the transport
 * sees the request. Run_Request sends that payload, lets CheckResponse judge the answer and hands
 * success or failure to the transport manager.
 */
#include "vispar_sdk/src/report/vispar_request.h"

#include <utility>

#include "vispar_sdk/src/report/packet/report_packet.h"
#include "vispar_sdk/src/report/tcp_uploader.h"
#include "vispar_sdk/src/report/transport_mgr.h"
#include "vispar_sdk/src/report/utils/log/log.h"
#include "vispar_sdk/src/report/vispar_settings.h"

namespace {

constexpr int kPrepareAttempts = 3;

std::string ParamOrEmpty(const Vispar::ParamMap& params, const char* key) {
  auto it = params.find(key);
  return it == params.end() ? std::string() : it->second;
}

}  // namespace

bool HttpUploader::Upload(const std::string&, int, const std::string&, std::string&) { return false; }

VisparRequest::VisparRequest(std::string code, Vispar::ParamMap p)
    : event_code(std::move(code)), params(std::move(p)) {
  if (Vispar::State().config.channel == 1) {
    uploader = std::make_shared<TcpUploader>();
  } else {
    uploader = std::make_shared<HttpUploader>();
  }
  // The result is not passed on here: a request whose packet could not be built shows it by an
  // empty payload.
  Prepare();
}

bool VisparRequest::Prepare() {
  std::string frame;
  for (int attempt = 0; attempt < kPrepareAttempts; ++attempt) {
    frame.clear();
    if (Vispar::BuildRequestPayload(event_code, params, frame)) {
      payload = std::move(frame);
      return true;
    }
  }
  // When Prepare is called again, the former packet would otherwise survive the failure and be
  // sent.
  payload.clear();
  return false;
}

void VisparRequest::Run_Request() {
  bool ok = false;
  try {
    ++report_count;
    // Without a packet nothing is uploaded; the attempt still counts and ends as a failure.
    if (payload.empty()) {
      Vispar::utils::LogRequest("Run_Request: [valid]", *this);
    } else {
      Vispar::utils::LogRequest("Run_Request", *this);
      std::string response;
      if (uploader && uploader->Upload(Vispar::ReportHost(), Vispar::ReportPort(), payload, response)) {
        ok = CheckResponse(response);
      } else {
        Vispar::utils::LogRequest("DoRequest_Failed", *this);
      }
    }
  } catch (...) {
    ok = false;  // a failed attempt like any other
  }
  // The outcome always reaches the worker, or the request would stay in flight for good.
  TransportMgr& mgr = TransportMgr::Instance();
  if (ok) {
    // shared_from_this needs a request owned by a shared_ptr, as MakeVisparRequest returns it; for
    // any other object it throws, and here outside the try block.
    mgr.PostSuccess(shared_from_this());
  } else {
    mgr.PostFailure(shared_from_this());
  }
}

bool VisparRequest::CheckResponse(const std::string& response) const {
  if (response.empty()) {
    Vispar::utils::LogRequest("Reponse_Empty_As_Success", *this);
    return true;
  }
  std::optional<Vispar::SocketResponsePackage> socket = Vispar::ParseSocketResponse(response.data(), response.size());
  if (socket) {
    std::optional<Vispar::ResponsePackage> package = Vispar::ParseResponsePackage(socket->body);
    // Results 0 and 5 both pass, only -1 fails; a body that gives no package falls through to the
    // accepting return below.
    if (package) return package->result != -1;
  }
  Vispar::utils::LogRequest("Reponse_Parse_Failed_As_Success", *this);
  return true;
}

std::shared_ptr<VisparRequest> MakeVisparRequest(const std::string& event_code, const Vispar::ParamMap& params) {
  return std::make_shared<VisparRequest>(event_code, params);
}

namespace Vispar::utils {

void LogRequest(std::string_view tag, const VisparRequest& request) {
  VISPAR_LOG(1) << tag << ", event_code=" << request.event_code << ", log_id=" << ParamOrEmpty(request.params, "log_id")
                << ", event_time=" << ParamOrEmpty(request.params, "event_time")
                << ", report_count=" << request.report_count;
}

}  // namespace Vispar::utils
