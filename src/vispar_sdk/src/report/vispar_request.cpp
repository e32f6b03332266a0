#include "vispar_sdk/src/report/vispar_request.h"

#include <utility>

VisparRequest::VisparRequest(std::string code, Vispar::ParamMap p)
    : event_code(std::move(code)), params(std::move(p)) {}

std::shared_ptr<VisparRequest> MakeVisparRequest(const std::string& event_code,
                                                 const Vispar::ParamMap& params) {
  return std::make_shared<VisparRequest>(event_code, params);
}
