#include <mutex>
#include <utility>

#include "report/report.h"
#include "report/report_event_sink.h"

namespace {

// Never destroyed: events may be raised by threads still running at exit.
std::mutex& SinkMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}
report::EventSink& Sink() {
  static auto* sink = new report::EventSink;
  return *sink;
}

}  // namespace

namespace report {

EventSink SetEventSink(EventSink sink) {
  std::lock_guard<std::mutex> lk(SinkMutex());
  std::swap(Sink(), sink);
  return sink;
}

}  // namespace report

void ReportEvent(const std::string& event, const std::map<std::string, std::string>& params) {
  report::EventSink sink;
  {
    std::lock_guard<std::mutex> lk(SinkMutex());
    sink = Sink();
  }
  // Called outside the lock, so a sink may raise events of its own.
  if (sink) sink(event, params);
}
