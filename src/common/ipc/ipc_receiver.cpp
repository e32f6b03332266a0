#include "common/ipc/ipc_receiver.h"

#include <thread>

#include "common/ipc/ipc_manager.h"
#include "common/ipc/ipc_packet.h"
#include "common/logger.h"
#include "platform/process/thread.h"

namespace ipc {

using Clock = std::chrono::steady_clock;

IpcReceiver::~IpcReceiver() {
  // Our own flag as well as the manager's: a receiver replaced while the layer runs must end too.
  closing_.store(true, std::memory_order_release);
  if (task_.valid()) task_.wait();
  channel_.Disconnect();
}

void IpcReceiver::Start() {
  const std::string& name = ClientTypeName(IpcManager::Instance().own_type());
  if (name == "UNKNOWN") return;
  channel::Channel ch;
  const bool ok = ch.Connect(name, ProcessElevated() ? channel::Namespace::Global : channel::Namespace::Local,
                             channel::Mode::Receiver);
  if (!ok && ch.broken()) KLOG("ipc receive on channel {} failed: {}", name, ch.error());
  channel_ = std::move(ch);
  // A channel that could not be connected never delivers anything: no task to wait for.
  if (!ok) return;
  task_ = process::StartAsync([this] { Run(); });
}

void IpcReceiver::Interrupt() {
  if (task_.valid()) channel_.Interrupt();
}

bool IpcReceiver::WaitFinished(Clock::time_point deadline) const {
  if (!task_.valid()) return true;
  return task_.wait_until(deadline) == std::future_status::ready;
}

void IpcReceiver::Run() {
  IpcManager& manager = IpcManager::Instance();
  auto stopped = [&] { return manager.stopping() || closing_.load(std::memory_order_acquire); };
  bool broken_logged = false;
  for (;;) {
    const auto started = Clock::now();
    std::optional<std::string> message = channel_.Receive(kReceiveWakeMs);
    if (stopped()) return;  // a message that came with this wait is dropped
    if (!message) {
      if (channel_.broken() && !broken_logged) {
        // Another process damaged the channel: nothing arrives any more; say so once.
        KLOG("ipc receive on channel {} failed: {}", ClientTypeName(manager.own_type()), channel_.error());
        broken_logged = true;
      }
      if (!channel_.error().empty()) {
        // The channel failed rather than timed out: keep to the wake rhythm instead of spinning.
        const auto wake = started + std::chrono::milliseconds(kReceiveWakeMs);
        while (Clock::now() < wake && !stopped()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (stopped()) return;
      }
      continue;
    }
    try {
      std::optional<IpcPacket> packet = ReadPacket(*message);
      if (!packet) continue;  // malformed: dropped without a trace
      manager.msg_handler()->OnPacket(std::make_shared<IpcPacket>(std::move(*packet)));
    } catch (...) {
      // A handler thread that could not start, or memory running out: this packet is lost.
    }
  }
}

}  // namespace ipc
