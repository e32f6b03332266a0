#include "common/ipc/ipc_manager.h"

#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/logger.h"
#include "common/utils/process.h"
#include "common/utils/text.h"
#include "platform/channel/channel.h"
#include "platform/process/thread.h"

namespace ipc {

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

}  // namespace

// ---- QueryRequest ---------------------------------------------------------------------------

json QueryRequest::ToJson() const {
  json j = json::object();
  j["data"] = data;
  j["query_id"] = static_cast<int32_t>(query_id);
  return j;
}

std::optional<QueryRequest> QueryRequest::Read(const json& j) {
  if (!j.is_object()) return std::nullopt;
  auto id = j.find("query_id");
  auto data = j.find("data");
  if (id == j.end() || data == j.end()) return std::nullopt;
  int32_t v = 0;
  if (!ReadWireInt(*id, &v)) return std::nullopt;
  QueryRequest r;
  r.query_id = static_cast<QueryId>(v);
  r.data = *data;
  return r;
}

// ---- Filters --------------------------------------------------------------------------------

std::optional<std::string> Filtered(const IpcPacket& packet) {
  const uint64_t self = CurrentProcessId();
  if (packet.to != IpcManager::Instance().own_type()) return "Target client not matched.";
  if (!packet.to_process_id || (*packet.to_process_id != 0 && *packet.to_process_id != self))
    return "Target pid not matched.";
  const bool to_self = packet.handle_self_ipc.value_or(false);
  if (!to_self && packet.from_process_id && *packet.from_process_id == self) return "Skip self ipc message.";
  return std::nullopt;
}

// ---- Message handlers -----------------------------------------------------------------------

bool IpcMsgHandler::Register(int32_t msg_id, Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  return handlers_.emplace(msg_id, Entry{msg_id, std::move(handler)}).second;
}

void IpcMsgHandler::OnPacket(const IpcPacketPtr& packet) {
  if (!packet || Filtered(*packet)) return;
  IpcManager& manager = IpcManager::Instance();
  if (packet->response_channel && !packet->response_channel->empty()) {
    manager.query_responser()->OnQuery(packet);
    return;
  }
  const Entry* entry = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = handlers_.find(packet->msg_id);
    if (it == handlers_.end()) return;
    entry = &it->second;  // entries are never removed, so the pointer outlives the lock
  }
  if (!manager.HandlerStarted()) {
    if (!manager.stopping())
      KLOG("ipc packet {} dropped: {} handlers still running after {} ms", packet->msg_id, kMaxHandlersInFlight,
           kHandlerPlaceWaitMs);
    return;
  }
  try {
    process::StartThread(&IpcMsgHandler::RunPacketHandler, entry, packet).detach();
  } catch (const std::system_error& e) {
    manager.HandlerEnded();
    KLOG("ipc packet {} dropped: its handler thread did not start: {}", packet->msg_id, e.what());
  }
}

void IpcMsgHandler::RunPacketHandler(const Entry* entry, IpcPacketPtr packet) {
  IpcManager::FlightGuard guard;
  // Once the layer stops, the objects behind the handlers may be going away: start none.
  if (IpcManager::Instance().stopping()) return;
  try {
    (void)entry->handler(packet);
  } catch (...) {
    // Nothing may leave a detached thread.
  }
}

// ---- Query responders -----------------------------------------------------------------------

bool IpcQueryResponser::Register(QueryId query_id, Responder responder) {
  std::lock_guard<std::mutex> lock(mu_);
  return responders_.emplace(static_cast<int32_t>(query_id), Entry{query_id, std::move(responder)}).second;
}

void IpcQueryResponser::OnQuery(const IpcPacketPtr& packet) {
  if (!packet) return;
  std::optional<QueryRequest> request = QueryRequest::Read(packet->data);
  if (!request) return;
  const Entry* entry = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = responders_.find(static_cast<int32_t>(request->query_id));
    if (it == responders_.end()) return;  // no reply: the querier runs into its time-out
    entry = &it->second;
  }
  IpcManager& manager = IpcManager::Instance();
  const int32_t query_id = static_cast<int32_t>(request->query_id);
  if (!manager.HandlerStarted()) {
    if (!manager.stopping())
      KLOG("ipc query {} dropped: {} handlers still running after {} ms", query_id, kMaxHandlersInFlight,
           kHandlerPlaceWaitMs);
    return;
  }
  try {
    process::StartThread(&IpcQueryResponser::RunQueryResponder, entry, packet, std::move(*request)).detach();
  } catch (const std::system_error& e) {
    manager.HandlerEnded();
    KLOG("ipc query {} dropped: its responder thread did not start: {}", query_id, e.what());
  }
}

void IpcQueryResponser::RunQueryResponder(const Entry* entry, IpcPacketPtr packet, QueryRequest request) {
  IpcManager::FlightGuard guard;
  try {
    Respond(*entry, *packet, request);
  } catch (...) {
  }
}

void IpcQueryResponser::Respond(const Entry& entry, const IpcPacket& packet, const QueryRequest& request) {
  IpcManager& manager = IpcManager::Instance();
  channel::Channel reply;
  // The query is answered even when its reply channel is unusable: the responder's work (stopping
  // a download) must not depend on whether the asker can still hear the answer.
  (void)reply.Connect(packet.response_channel.value_or(""),
                      packet.uac.value_or(true) ? channel::Namespace::Global : channel::Namespace::Local,
                      channel::Mode::Sender);
  if (manager.stopping()) return;
  json answer = entry.responder(request.data);
  if (manager.stopping()) return;  // finished after the stop: nothing goes out
  std::string text = answer.dump();
  text.push_back('\0');
  if (!reply.Send(text, 0) && reply.broken())
    KLOG("ipc reply on channel {} failed: {}", packet.response_channel.value_or(""), reply.error());
}

// ---- Manager --------------------------------------------------------------------------------

IpcManager& IpcManager::Instance() {
  static IpcManager* instance = new IpcManager;  // never destroyed (detached threads use it)
  return *instance;
}

IpcManager::IpcManager()
    : msg_handler_(std::make_shared<IpcMsgHandler>()), query_responser_(std::make_shared<IpcQueryResponser>()) {}

void IpcManager::Init(ClientType own_type) {
  own_type_.store(static_cast<int32_t>(own_type), std::memory_order_release);
  stop_.store(false, std::memory_order_release);
  ResetReceiver(std::make_unique<IpcReceiver>());
  std::lock_guard<std::mutex> lock(receiver_mu_);
  if (receiver_) receiver_->Start();
}

void IpcManager::ResetReceiver(std::unique_ptr<IpcReceiver> receiver) {
  std::unique_ptr<IpcReceiver> old;
  {
    std::lock_guard<std::mutex> lock(receiver_mu_);
    old = std::move(receiver_);
    receiver_ = std::move(receiver);
  }
  old.reset();  // outside the lock: this waits for its receive task
}

void IpcManager::Shutdown() {
  stop_.store(true, std::memory_order_release);
  {
    // Under the lock, so that a packet waiting for a handler place cannot miss the wake-up.
    std::lock_guard<std::mutex> lock(flight_mu_);
  }
  flight_cv_.notify_all();
  const auto deadline = Clock::now() + std::chrono::milliseconds(kShutdownWaitMs);
  std::unique_ptr<IpcReceiver> old;
  {
    std::lock_guard<std::mutex> lock(receiver_mu_);
    old = std::move(receiver_);
  }
  if (old) old->Interrupt();
  if (old && !old->WaitFinished(deadline)) {
    // Its task is stuck handing a packet over; destroying it would wait past the budget. It is
    // left to end on its own (it reads only the stop flag and its own channel).
    (void)old.release();
  }
  old.reset();
  WaitHandlers(deadline);
}

bool IpcManager::HandlerStarted() {
  std::unique_lock<std::mutex> lock(flight_mu_);
  const auto deadline = Clock::now() + std::chrono::milliseconds(kHandlerPlaceWaitMs);
  if (!flight_cv_.wait_until(lock, deadline, [this] { return in_flight_ < kMaxHandlersInFlight || stopping(); }) ||
      stopping())
    return false;
  ++in_flight_;
  return true;
}

void IpcManager::HandlerEnded() {
  {
    std::lock_guard<std::mutex> lock(flight_mu_);
    --in_flight_;
  }
  flight_cv_.notify_all();
}

bool IpcManager::WaitHandlers(Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(flight_mu_);
  return flight_cv_.wait_until(lock, deadline, [this] { return in_flight_ == 0; });
}

int IpcManager::handlers_in_flight() const {
  std::lock_guard<std::mutex> lock(flight_mu_);
  return in_flight_;
}

// ---- Querier --------------------------------------------------------------------------------

std::string MakeResponseChannel() {
  return fmt::format("{}-{}", utils::WideToUtf8(utils::GetExeFileName()), utils::NewGuid());
}

IpcQuerier::Result IpcQuerier::DoQuery(ClientType target, QueryId query_id, const json& payload, uint32_t timeout_ms,
                                       bool global) {
  IpcManager& manager = IpcManager::Instance();
  IpcPacket packet(target, kQueryMsgId, QueryRequest{query_id, payload}.ToJson(), false);
  const std::string name = MakeResponseChannel();
  packet.response_channel = name;

  // The responder answers in Global when our packet says we are elevated, so listen there.
  const channel::Namespace ns = packet.uac.value_or(true) ? channel::Namespace::Global : channel::Namespace::Local;
  channel::Channel reply;
  struct Cleanup {
    channel::Channel& ch;
    const std::string& name;
    channel::Namespace ns;
    ~Cleanup() {
      ch.Disconnect();
      channel::Remove(name, ns);  // used once: nobody may connect to it again
    }
  } cleanup{reply, name, ns};

  // Before sending, so that no reply can come before we listen. Without a reply channel no
  // answer can arrive at all.
  if (!reply.Connect(name, ns, channel::Mode::Receiver)) {
    if (reply.broken()) KLOG("ipc receive on channel {} failed: {}", name, reply.error());
    return json(nullptr);
  }
  if (!SendPacket(packet, global)) return json(nullptr);

  const auto start = Clock::now();  // steady: a clock change must not stretch or cut the wait
  const auto limit = std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto waited = Clock::now();
    std::optional<std::string> message = reply.Receive(kReceiveWakeMs);
    if (manager.stopping()) return json(nullptr);
    if (message) return ParseWireJson(*message);  // empty when the reply is not JSON
    if (start + limit < Clock::now()) return json(nullptr);
    if (reply.broken()) {
      // Another process damaged the reply channel: no answer can arrive on it.
      KLOG("ipc receive on channel {} failed: {}", name, reply.error());
      return json(nullptr);
    }
    if (!reply.error().empty()) {
      // A failing channel returns at once: keep the wake rhythm rather than spin.
      const auto wake = waited + std::chrono::milliseconds(kReceiveWakeMs);
      while (Clock::now() < wake && !manager.stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

std::future<IpcQuerier::Result> IpcQuerier::StartQuery(ClientType target, QueryId query_id,
                                                       std::function<json()> payload, uint32_t timeout_ms,
                                                       bool global) {
  return process::StartAsync([=, payload = std::move(payload)]() -> Result {
    try {
      return DoQuery(target, query_id, payload(), timeout_ms, global);
    } catch (...) {
      return std::nullopt;
    }
  });
}

}  // namespace ipc
