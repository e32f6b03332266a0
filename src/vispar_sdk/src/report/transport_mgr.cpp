#include "vispar_sdk/src/report/transport_mgr.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include "platform/process/thread.h"
#include "vispar_sdk/src/report/storage.h"
#include "vispar_sdk/src/report/utils/log/log.h"
#include "vispar_sdk/src/report/vispar_config.h"
#include "vispar_sdk/src/report/vispar_request.h"

namespace Vispar {

size_t ComputeWorkerCount(unsigned hardware_threads) { return hardware_threads < 3 ? 2 : hardware_threads; }

namespace {
const size_t g_worker_count = ComputeWorkerCount(std::thread::hardware_concurrency());
}  // namespace

size_t WorkerCount() { return g_worker_count; }

}  // namespace Vispar

namespace {

// While draining at shutdown the worker does not sleep its 300 ms, but it still waits a little
// between passes instead of spinning while the last uploads run.
constexpr std::chrono::milliseconds kDrainSlice{10};

}  // namespace

// ---- NetThreadPool -------------------------------------------------------------------------

NetThreadPool& NetThreadPool::Instance() {
  static NetThreadPool* pool = new NetThreadPool();
  return *pool;
}

void NetThreadPool::Start(size_t n) {
  Stop();
  std::lock_guard<std::mutex> life(start_stop_mu_);
  if (started_.load()) return;
  started_ = true;
  {
    std::lock_guard<std::mutex> lock(queue_mu_);
    stop_ = false;
  }
  for (size_t i = 0; i < n; ++i) {
    try {
      threads_.push_back(process::StartThread(&NetThreadPool::ThreadMain, this));
    } catch (const std::system_error& e) {
      // Fewer threads only means fewer uploads at once.
      VISPAR_LOG(3) << "network thread not started: " << e.what();
      break;
    }
  }
}

void NetThreadPool::Stop() {
  std::lock_guard<std::mutex> life(start_stop_mu_);
  if (!started_.load()) return;
  started_ = false;
  {
    std::lock_guard<std::mutex> lock(queue_mu_);
    stop_ = true;
  }
  queue_cv_.notify_all();
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  std::deque<Task> dropped;
  {
    std::lock_guard<std::mutex> lock(queue_mu_);
    dropped.swap(queue_);
  }
}

void NetThreadPool::Post(Task task) {
  {
    std::lock_guard<std::mutex> lock(queue_mu_);
    queue_.push_back(std::move(task));
  }
  queue_cv_.notify_one();
}

size_t NetThreadPool::thread_count() const {
  std::lock_guard<std::mutex> life(start_stop_mu_);
  return threads_.size();
}

void NetThreadPool::ThreadMain() {
  for (;;) {
    Task task;
    {
      std::unique_lock<std::mutex> lock(queue_mu_);
      queue_cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (stop_) break;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    if (!started_.load()) break;
    try {
      task();
    } catch (...) {
      // Nothing leaves a network thread; the request posts its own outcome.
    }
  }
}

// ---- TransportMgr --------------------------------------------------------------------------

TransportMgr& TransportMgr::Instance() {
  static TransportMgr* mgr = new TransportMgr();
  return *mgr;
}

void TransportMgr::SetClock(Vispar::TransportClock clock) {
  std::lock_guard<std::mutex> life(life_mu_);
  if (!started_) clock_ = std::move(clock);
}

std::chrono::steady_clock::time_point TransportMgr::SteadyNow() const {
  return clock_.steady ? clock_.steady() : std::chrono::steady_clock::now();
}

void TransportMgr::Init() {
  std::lock_guard<std::mutex> life(life_mu_);
  Vispar::SdkState& state = Vispar::State();
  if (state.transport_running.load() || started_) return;
  // A new life after a whole Uninit starts from nothing; requests reported meanwhile stay queued.
  stop_ = false;
  uninitialised_ = false;
  {
    std::lock_guard<std::mutex> lock(wake_mu_);
    task_posted_ = false;
    ready_ = false;
    drained_ = false;
  }
  pending_.clear();
  in_flight_.clear();
  store_.reset();
  reload_started_ = false;
  // The log's own exit hook must run after ours, so that the shutdown's lines still get written.
  if (Vispar::Logger::Enabled()) Vispar::Logger::Instance();
  state.transport_running = true;
  try {
    worker_ = process::StartThread(&TransportMgr::WorkerLoop, this);
  } catch (const std::system_error& e) {
    state.transport_running = false;
    VISPAR_LOG(3) << "transport worker not started: " << e.what();
    return;
  }
  started_ = true;
  NetThreadPool::Instance().Start(Vispar::WorkerCount());
  {
    std::unique_lock<std::mutex> lock(wake_mu_);
    done_cv_.wait(lock, [&] { return ready_; });
  }
  static bool hooked = false;
  if (!hooked) {
    hooked = true;
    std::atexit([] { TransportMgr::Instance().Uninit(); });
  }
}

void TransportMgr::Uninit() {
  std::lock_guard<std::mutex> life(life_mu_);
  if (uninitialised_.load()) return;
  if (started_) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(std::max<int32_t>(Vispar::State().config.uninit_wait_ms, 0));
    // Stopping starts now: the worker reloads no more rows and every upload from here on has
    // the short time-outs. Events still being handed over are waited for within the same
    // budget; the worker stores them as they come and does not call the queue drained before.
    Vispar::State().transport_running = false;
    {
      std::unique_lock<std::mutex> lock(wake_mu_);
      wake_cv_.notify_all();  // ends the worker's sleep: it drains from now on
      done_cv_.wait_until(lock, deadline, [&] { return drained_; });
    }
    {
      std::lock_guard<std::mutex> lock(wake_mu_);
      stop_ = true;
    }
    wake_cv_.notify_all();
    if (worker_.joinable()) worker_.join();
    NetThreadPool::Instance().Stop();
    // Outcomes that arrived after the worker left are never run; let their requests go.
    std::vector<std::function<void()>> late;
    {
      std::lock_guard<std::mutex> lock(task_mu_);
      late.swap(tasks_);
    }
    started_ = false;
  }
  uninitialised_ = true;
}

void TransportMgr::AddNewRequest(std::shared_ptr<VisparRequest> request) {
  std::lock_guard<std::mutex> lock(new_mu_);
  new_requests_.push_back(std::move(request));
}

void TransportMgr::BeginHandOver() { hand_overs_.fetch_add(1); }

void TransportMgr::EndHandOver() { hand_overs_.fetch_sub(1); }

void TransportMgr::PostTask(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(task_mu_);
    tasks_.push_back(std::move(task));
  }
  // The outcome is handled at once rather than at the end of the worker's sleep.
  {
    std::lock_guard<std::mutex> lock(wake_mu_);
    task_posted_ = true;
  }
  wake_cv_.notify_one();
}

void TransportMgr::PostSuccess(std::shared_ptr<VisparRequest> request) {
  PostTask([this, request = std::move(request)] { OnRequestSucceeded(request); });
}

void TransportMgr::PostFailure(std::shared_ptr<VisparRequest> request) {
  PostTask([this, request = std::move(request)] { OnRequestFailed(request); });
}

void TransportMgr::PostToPool(std::shared_ptr<VisparRequest> request) {
  NetThreadPool::Instance().Post([request = std::move(request)] { request->Run_Request(); });
}

void TransportMgr::WorkerLoop() {
  try {
    InitDB();
  } catch (...) {
    store_.reset();
  }
  {
    std::lock_guard<std::mutex> lock(wake_mu_);
    ready_ = true;
  }
  done_cv_.notify_all();

  const std::atomic<bool>& running = Vispar::State().transport_running;
  while (!stop_.load()) {
    bool drained = false;
    try {
      RunTasks();
      if (running.load()) {
        StoreNewRequests();
        ReloadPendingRequests();
      }
      Dispatch();
      if (!running.load()) {
        // A hand-over still under way is waited for: its event must reach the store.
        const bool handing_over = hand_overs_.load() != 0;
        StoreNewRequests();
        // What was just stored goes out in this pass, not after the wait below.
        Dispatch();
        drained = !handing_over && pending_.empty() && in_flight_.empty();
      }
    } catch (const std::exception& e) {
      VISPAR_LOG(3) << "transport worker error: " << e.what();
    } catch (...) {
      VISPAR_LOG(3) << "transport worker error";
    }
    std::unique_lock<std::mutex> lock(wake_mu_);
    if (drained) {
      drained_ = true;
      lock.unlock();
      done_cv_.notify_all();
      break;
    }
    auto woken = [&] { return stop_.load() || task_posted_; };
    if (running.load()) {
      wake_cv_.wait_for(lock, kWorkerSleep, [&] { return !running.load() || woken(); });
    } else {
      wake_cv_.wait_for(lock, kDrainSlice, woken);
    }
  }

  // Whatever was reported but never stored is kept for a later process.
  std::vector<std::shared_ptr<VisparRequest>> left;
  {
    std::lock_guard<std::mutex> lock(new_mu_);
    left.swap(new_requests_);
  }
  if (store_) store_->RecordRequests(left, false);
}

void TransportMgr::InitDB() {
  const VisparConfig& config = Vispar::State().config;
  if (!config.use_storage) return;
  auto store = std::make_shared<RequestStorage>(clock_.now_seconds);
  if (store->Init(config.db_dir, config.app_key)) {
    store_ = std::move(store);
  } else {
    VISPAR_LOG(3) << "Storage init failed";
  }
}

void TransportMgr::RunTasks() {
  std::vector<std::function<void()>> batch;
  {
    std::lock_guard<std::mutex> lock(wake_mu_);
    task_posted_ = false;
  }
  {
    std::lock_guard<std::mutex> lock(task_mu_);
    batch.swap(tasks_);
  }
  for (auto& task : batch) {
    try {
      task();
    } catch (const std::exception& e) {
      VISPAR_LOG(3) << "transport task error: " << e.what();
    } catch (...) {
      VISPAR_LOG(3) << "transport task error";
    }
  }
}

void TransportMgr::StoreNewRequests() {
  std::vector<std::shared_ptr<VisparRequest>> batch;
  {
    std::lock_guard<std::mutex> lock(new_mu_);
    batch.swap(new_requests_);
  }
  // The whole batch in one transaction: one durable commit, however many events came.
  if (store_) store_->RecordRequests(batch, true);
  for (auto& request : batch) pending_.push_back(std::move(request));
}

void TransportMgr::ReloadPendingRequests() {
  if (!store_) return;
  const auto now = SteadyNow();
  if (!reload_started_) {
    reload_started_ = true;
    last_reload_ = now;
  }
  if (std::chrono::duration_cast<std::chrono::seconds>(now - last_reload_) < kReloadInterval) return;
  last_reload_ = now;
  const size_t n = Vispar::WorkerCount();
  const size_t room = in_flight_.size() < n ? n - in_flight_.size() : 0;
  if (pending_.size() >= room) return;
  for (auto& request : store_->LoadPendingRequests()) pending_.push_back(std::move(request));
}

void TransportMgr::Dispatch() {
  const size_t n = Vispar::WorkerCount();
  while (!pending_.empty() && in_flight_.size() < n) {
    std::shared_ptr<VisparRequest> request = std::move(pending_.front());
    pending_.pop_front();
    in_flight_.push_back(request);
    PostToPool(std::move(request));
  }
}

void TransportMgr::OnRequestSucceeded(const std::shared_ptr<VisparRequest>& request) {
  if (store_) store_->DeleteRequest(request->row_id);
  RemoveInFlight(request.get());
  Vispar::utils::LogRequest("Request_Succeed", *request);
}

void TransportMgr::OnRequestFailed(const std::shared_ptr<VisparRequest>& request) {
  request->params["report_count"] = std::to_string(request->report_count);
  // The next packet carries the count.
  request->Prepare();
  if (request->report_count < kAttemptsInARow) {
    if (store_) store_->UpdateRequest(request);
    PostToPool(request);  // stays in flight
  } else {
    RemoveInFlight(request.get());
    if (store_) store_->UpdateFailedRequest(request);
  }
  Vispar::utils::LogRequest("Request_Failed", *request);
}

// By the request itself: without a store every row id is 0.
void TransportMgr::RemoveInFlight(const VisparRequest* request) {
  auto it = std::find_if(in_flight_.begin(), in_flight_.end(),
                         [&](const std::shared_ptr<VisparRequest>& r) { return r.get() == request; });
  if (it != in_flight_.end()) in_flight_.erase(it);
}
