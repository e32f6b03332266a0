#pragma once
// The transport manager moves every reported event from the reporting thread to the report
// server. The client API appends new requests; one worker thread records them in the event
// store, keeps a pending and an in-flight list, hands requests to a pool of network threads and
// processes their outcomes: a success deletes the stored row, a failure rebuilds the packet and
// retries at once up to the third attempt, after which the row stays in the store for a later
// reload. Every 5 seconds the worker reloads due rows. Shutdown gives the queue a bounded time
// to drain.
//
// Threads: reporting threads (append only), the worker (everything else, all store access), the
// network threads (one upload each, then they post the outcome), and the thread that calls Init
// and Uninit. The pending and in-flight lists belong to the worker.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class RequestStorage;
class VisparRequest;

namespace Vispar {

// Hardware threads, or 2 when there are fewer than 3.
size_t ComputeWorkerCount(unsigned hardware_threads);
// The number of network threads and the in-flight limit, computed once at program start.
size_t WorkerCount();

// Where the transport and its store read the time. Tests put their own clock here, before
// TransportMgr::Init, to step through the reload interval and the store's retry back-off.
struct TransportClock {
  std::function<std::chrono::steady_clock::time_point()> steady;  // the reload interval
  std::function<int64_t()> now_seconds;  // seconds since 1970: failure stamps, back-off
};

}  // namespace Vispar

// The process-wide pool of network threads with one first-in-first-out task queue.
class NetThreadPool {
 public:
  using Task = std::function<void()>;

  static NetThreadPool& Instance();

  // Stops the pool when it runs, then starts n threads.
  void Start(size_t n);
  // Wakes and joins every thread; tasks still queued are dropped without running.
  void Stop();
  // Queues a task and wakes one thread.
  void Post(Task task);

  size_t thread_count() const;

 private:
  NetThreadPool() = default;
  void ThreadMain();

  mutable std::mutex start_stop_mu_;  // taken first when both are held
  std::vector<std::thread> threads_;  // under start_stop_mu_
  std::atomic<bool> started_{false};

  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::deque<Task> queue_;  // under queue_mu_
  bool stop_ = false;       // under queue_mu_
};

class TransportMgr {
 public:
  // Never destroyed: network threads and late reporting threads may still reach it while the
  // process exits. An exit hook runs Uninit when nobody did.
  static TransportMgr& Instance();

  // Starts the worker and the network threads and returns once the worker has tried to open the
  // store. Does nothing while running.
  void Init();
  // Stops accepting work, waits at most the configuration's uninit_wait_ms for the queue to
  // drain, then stops the worker and the network threads. A second call does nothing. Never
  // from the worker or a network thread.
  void Uninit();

  // The client API's hand-over: appends under the new-request lock and returns.
  void AddNewRequest(std::shared_ptr<VisparRequest> request);

  // A reporting thread on its way to VisparClient::Report, or inside it, counts itself between
  // these two calls. The draining worker waits, within the shutdown's budget, until none is
  // left, so that such an event is still stored or sent rather than lost.
  void BeginHandOver();
  void EndHandOver();
  // Hand-overs announced and not yet ended.
  int HandOversInProgress() const { return hand_overs_.load(); }

  // From network threads: the outcome of one attempt, run later by the worker.
  void PostSuccess(std::shared_ptr<VisparRequest> request);
  void PostFailure(std::shared_ptr<VisparRequest> request);
  // Hands one attempt of the request to the network pool.
  void PostToPool(std::shared_ptr<VisparRequest> request);

  // Only while the transport is not started.
  void SetClock(Vispar::TransportClock clock);

  static constexpr std::chrono::milliseconds kWorkerSleep{300};
  static constexpr std::chrono::seconds kReloadInterval{5};
  static constexpr uint32_t kAttemptsInARow = 3;

 private:
  TransportMgr() = default;

  void WorkerLoop();
  void InitDB();
  void RunTasks();
  void StoreNewRequests();
  void ReloadPendingRequests();
  void Dispatch();
  void OnRequestSucceeded(const std::shared_ptr<VisparRequest>& request);
  void OnRequestFailed(const std::shared_ptr<VisparRequest>& request);
  void RemoveInFlight(const VisparRequest* request);
  void PostTask(std::function<void()> task);
  std::chrono::steady_clock::time_point SteadyNow() const;

  std::mutex life_mu_;                // Init and Uninit
  bool started_ = false;              // under life_mu_: the worker was started
  std::atomic<bool> uninitialised_{false};
  std::atomic<bool> stop_{false};
  std::thread worker_;
  Vispar::TransportClock clock_;      // set before Init, read by the worker

  // The worker waits on wake_cv_ (new completion tasks, the end of running, the stop flag);
  // Init and Uninit wait on done_cv_ (worker ready, queue drained).
  std::mutex wake_mu_;
  std::condition_variable wake_cv_;
  std::condition_variable done_cv_;
  bool task_posted_ = false;  // under wake_mu_
  bool ready_ = false;        // under wake_mu_: the worker has tried to open the store
  bool drained_ = false;      // under wake_mu_: the manual-reset "drained" event

  std::mutex task_mu_;
  std::vector<std::function<void()>> tasks_;  // under task_mu_

  std::atomic<int> hand_overs_{0};  // read by the worker while it drains

  std::mutex new_mu_;
  std::vector<std::shared_ptr<VisparRequest>> new_requests_;  // under new_mu_

  // Worker only.
  std::deque<std::shared_ptr<VisparRequest>> pending_;
  std::vector<std::shared_ptr<VisparRequest>> in_flight_;  // never longer than WorkerCount()
  std::shared_ptr<RequestStorage> store_;
  bool reload_started_ = false;
  std::chrono::steady_clock::time_point last_reload_{};
};
