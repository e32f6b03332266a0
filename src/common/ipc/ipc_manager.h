#pragma once
// The process-wide owner of the IPC layer: own peer kind, stop flag, message handlers, query
// responders and the receiver; and the querier, which asks another process and waits for its
// reply on a private reply channel.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/ipc/ipc_packet.h"
#include "common/ipc/ipc_receiver.h"

namespace ipc {

// The query kinds.
enum class QueryId : int32_t {
  StopDownload = 50001,
};

// Message id of a query envelope.
inline constexpr int32_t kQueryMsgId = 9999;
// Budget of the shutdown sequence: the receive task and the handlers in flight.
inline constexpr uint32_t kShutdownWaitMs = 4000;
// Handler and responder threads that may run at once. A flood of packets from a peer would
// otherwise start threads without limit; past the bound the next packet waits for one to end.
inline constexpr int kMaxHandlersInFlight = 64;
// How long a packet waits for a free handler place before it is dropped (with a log line).
inline constexpr uint32_t kHandlerPlaceWaitMs = 10000;

// The envelope in a query packet's "data": {"data": payload, "query_id": id}.
struct QueryRequest {
  QueryId query_id = QueryId::StopDownload;
  nlohmann::json data;

  nlohmann::json ToJson() const;
  // nullopt when a key is missing or "query_id" is not a 32-bit integer.
  static std::optional<QueryRequest> Read(const nlohmann::json& j);
};

// Why the packet is not for this process (the first filter that rejects it), or nullopt.
std::optional<std::string> Filtered(const IpcPacket& packet);

// Message handlers by message id. Entries are only added, never removed.
class IpcMsgHandler {
 public:
  using Handler = std::function<bool(const IpcPacketPtr&)>;

  // Adds the handler when the id is free; the first handler for an id stays.
  bool Register(int32_t msg_id, Handler handler);

  // A packet the receiver read: filtered, then a query goes to the responders and any other
  // packet to its handler on a new detached thread.
  void OnPacket(const IpcPacketPtr& packet);

 private:
  struct Entry {
    int32_t id;
    Handler handler;
  };
  static void RunPacketHandler(const Entry* entry, IpcPacketPtr packet);

  std::mutex mu_;
  std::map<int32_t, Entry> handlers_;
};

// Query responders by query id. Entries are only added, never removed.
class IpcQueryResponser {
 public:
  using Responder = std::function<nlohmann::json(const nlohmann::json&)>;

  bool Register(QueryId query_id, Responder responder);

  // A query packet: its responder answers on a new detached thread; a query without responder
  // gets no reply.
  void OnQuery(const IpcPacketPtr& packet);

 private:
  struct Entry {
    QueryId id;
    Responder responder;
  };
  static void RunQueryResponder(const Entry* entry, IpcPacketPtr packet, QueryRequest request);
  static void Respond(const Entry& entry, const IpcPacket& packet, const QueryRequest& request);

  std::mutex mu_;
  std::map<int32_t, Entry> responders_;
};

class IpcManager {
 public:
  // The one instance; never destroyed, since detached handler threads may still use it at exit.
  static IpcManager& Instance();

  // Starts the layer: own kind, stop flag cleared, a new receiver started.
  void Init(ClientType own_type);
  // Replaces the receiver; the old one ends its task and disconnects.
  void ResetReceiver(std::unique_ptr<IpcReceiver> receiver);
  // Stops the layer: sets the stop flag, then waits at most kShutdownWaitMs in all for the
  // receive task and the handlers in flight, and drops the receiver.
  void Shutdown();

  ClientType own_type() const { return static_cast<ClientType>(own_type_.load(std::memory_order_acquire)); }
  bool stopping() const { return stop_.load(std::memory_order_acquire); }
  const std::shared_ptr<IpcMsgHandler>& msg_handler() const { return msg_handler_; }
  const std::shared_ptr<IpcQueryResponser>& query_responser() const { return query_responser_; }

  // Handler and responder threads that have not returned yet.
  int handlers_in_flight() const;

 private:
  friend class IpcMsgHandler;
  friend class IpcQueryResponser;

  IpcManager();
  // Counts a handler thread in and out, so that shutdown can wait for it. HandlerStarted waits
  // while kMaxHandlersInFlight are running, at most kHandlerPlaceWaitMs and never past the stop
  // flag; false when no place became free (the packet is then not handled).
  bool HandlerStarted();
  void HandlerEnded();
  // Counts the thread that holds it out however the thread leaves.
  struct FlightGuard {
    ~FlightGuard() { Instance().HandlerEnded(); }
  };
  bool WaitHandlers(std::chrono::steady_clock::time_point deadline);

  std::atomic<int32_t> own_type_{0};
  std::atomic<bool> stop_{false};
  std::shared_ptr<IpcMsgHandler> msg_handler_;
  std::shared_ptr<IpcQueryResponser> query_responser_;

  std::mutex receiver_mu_;
  std::unique_ptr<IpcReceiver> receiver_;

  mutable std::mutex flight_mu_;
  std::condition_variable flight_cv_;
  int in_flight_ = 0;
};

// A new reply-channel name: "<running executable's file name>-<new GUID>".
std::string MakeResponseChannel();

class IpcQuerier {
 public:
  using Result = std::optional<nlohmann::json>;

  // Asks the peers of kind `target` and waits for the first reply, at most about `timeout_ms`
  // (checked at every kReceiveWakeMs wake-up), on a task that starts at once on another thread.
  // The result is the reply; JSON null when the send failed, the layer stopped or the time ran
  // out; empty when the reply is not JSON or the payload cannot be converted or written.
  template <typename Payload>
  static std::future<Result> Query(ClientType target, QueryId query_id, Payload payload, uint32_t timeout_ms,
                                   bool global) {
    return StartQuery(
        target, query_id, [p = std::move(payload)]() { return nlohmann::json(p); }, timeout_ms, global);
  }

  // The query itself, on the calling thread.
  static Result DoQuery(ClientType target, QueryId query_id, const nlohmann::json& payload, uint32_t timeout_ms,
                        bool global);

 private:
  static std::future<Result> StartQuery(ClientType target, QueryId query_id, std::function<nlohmann::json()> payload,
                                        uint32_t timeout_ms, bool global);
};

}  // namespace ipc
