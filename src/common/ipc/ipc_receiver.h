#pragma once
// The process's listening end: a receiver on the channel named after the process's own peer kind,
// whose task hands every readable packet to the IPC manager.

#include <atomic>
#include <chrono>
#include <future>

#include "platform/channel/channel.h"

namespace ipc {

// How long one wait for a message lasts; the receive task notices the stop flag after each.
inline constexpr uint32_t kReceiveWakeMs = 2000;

class IpcReceiver {
 public:
  IpcReceiver() = default;
  // Ends the receive task (within one wait) and disconnects the channel.
  ~IpcReceiver();
  IpcReceiver(const IpcReceiver&) = delete;
  IpcReceiver& operator=(const IpcReceiver&) = delete;

  // Connects to the channel of the own kind (Global when elevated, else Local) and starts the
  // receive task. A process whose kind is named "UNKNOWN" gets neither.
  void Start();

  // Whether a receive task was started.
  bool running() const { return task_.valid(); }
  // Ends the receive task's wait at once (shutdown need not wait for its wake-up).
  void Interrupt();
  // Waits for the receive task until the deadline; true when it has ended (or never started).
  bool WaitFinished(std::chrono::steady_clock::time_point deadline) const;

 private:
  void Run();

  channel::Channel channel_;
  std::future<void> task_;
  std::atomic<bool> closing_{false};
};

}  // namespace ipc
