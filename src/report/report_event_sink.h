#pragma once
// Where ReportEvent hands its events until the reporting SDK takes them over; tests replace it to
// see the events raised.

#include <functional>
#include <map>
#include <string>

namespace report {

using EventSink = std::function<void(const std::string& event, const std::map<std::string, std::string>& params)>;

// Replaces the process-wide sink (an empty function drops every event) and returns the old one.
EventSink SetEventSink(EventSink sink);

}  // namespace report
