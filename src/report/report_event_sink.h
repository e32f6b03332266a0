#pragma once
// A process-wide observer of ReportEvent: every event is shown to it before it goes to the
// reporting SDK. Tests set it to see the events raised; by default it is empty.

#include <functional>
#include <map>
#include <string>

namespace report {

using EventSink = std::function<void(const std::string& event, const std::map<std::string, std::string>& params)>;

// Replaces the process-wide sink (an empty function drops every event) and returns the old one.
EventSink SetEventSink(EventSink sink);

// Shows one event to the sink (nothing when none is set).
void NotifyEventSink(const std::string& event, const std::map<std::string, std::string>& params);

}  // namespace report
