/*
 * Installs an event sink that stores each event's name and parameters, and puts the earlier sink
 * back on destruction. The sink and the readers share events_ under mu_, and readers get copies
 * that later events don't change.
 */
#pragma once
// Captures the report events the program raises (through ReportEvent's sink) for one scope.

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "report/report_event_sink.h"

namespace kestrio::test {

struct RecordedEvent {
  std::string name;
  std::map<std::string, std::string> params;

  // The value of a key, "" when absent.
  std::string Get(const std::string& key) const {
    auto it = params.find(key);
    return it == params.end() ? std::string() : it->second;
  }
  // Tells a key with an empty value from a missing one, which Get cannot.
  bool Has(const std::string& key) const { return params.count(key) != 0; }
};

class EventRecorder {
 public:
  EventRecorder() {
    // The sink holds this, hence no copying. Nested recorders must end in reverse order, as each
    // restores the sink it found.
    old_ = report::SetEventSink([this](const std::string& name, const std::map<std::string, std::string>& params) {
      std::lock_guard<std::mutex> lk(mu_);
      events_.push_back({name, params});
    });
  }
  ~EventRecorder() { report::SetEventSink(std::move(old_)); }
  EventRecorder(const EventRecorder&) = delete;
  EventRecorder& operator=(const EventRecorder&) = delete;

  std::vector<RecordedEvent> Events() const {
    std::lock_guard<std::mutex> lk(mu_);
    return events_;
  }
  std::vector<RecordedEvent> Named(std::string_view name) const {
    std::vector<RecordedEvent> out;
    // Events() takes mu_ itself; holding it here too would deadlock, since std::mutex is not
    // recursive.
    for (auto& e : Events())
      if (e.name == name) out.push_back(e);
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> lk(mu_);
    events_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<RecordedEvent> events_;
  report::EventSink old_;
};

}  // namespace kestrio::test
