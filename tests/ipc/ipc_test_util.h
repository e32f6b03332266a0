#pragma once
// Helpers shared by the IPC tests: a fresh system root per test that must leave no channel behind,
// and an ipc_peer process (tests/support/fixtures/ipc_peer.cpp) whose output lines are sorted by
// their first word.

#include <signal.h>
#include <sys/mman.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "channel/channel_test_util.h"
#include "common/ipc/ipc_manager.h"
#include "support/peer_process.h"
#include "support/test_sysroot.h"

namespace ipc_test {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kWait = 10000;  // ms; generous for loaded sanitizer runs, never reached when all is well

inline long long MsSince(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// Every test gets its own system root (so channel names are fixed texts) with an explicit
// elevation, and must leave no channel segment behind.
class IpcTest : public ::testing::Test {
 protected:
  void SetUp() override { root_.SetMachine("elevated", false); }
  void TearDown() override {
    // Also after a failed assertion: this process's receiver must leave its channel.
    ipc::IpcManager::Instance().ResetReceiver(nullptr);
    auto left = channel_test::Segments();
    EXPECT_TRUE(left.empty()) << "segments left behind, first: " << (left.empty() ? "" : left[0]);
    for (const auto& n : left) ::shm_unlink(("/" + n).c_str());
  }

  kestrio::test::TestSysroot root_;
};

class IpcPeer {
 public:
  explicit IpcPeer(const std::vector<std::string>& args, const std::vector<std::string>& env = {})
      : proc_(kestrio::test::FixturePath("ipc_peer"), args, env) {
    auto ready = Expect("READY");
    EXPECT_TRUE(ready) << "peer did not start";
    if (ready) pid_ = std::stoull(*ready);
  }
  ~IpcPeer() {
    if (!quit_) proc_.Kill(SIGKILL);
  }

  uint64_t pid() const { return pid_; }
  kestrio::test::PeerProcess& process() { return proc_; }

  void Command(const std::string& cmd, const json& args) { ASSERT_TRUE(proc_.WriteLine(cmd + " " + args.dump())); }

  // The rest of the next line whose first word is `word` ("" when the line is just the word);
  // other lines wait for their own Expect.
  std::optional<std::string> Expect(const std::string& word, int timeout_ms = kWait) {
    auto rest_of = [&](const std::string& line) -> std::optional<std::string> {
      if (line == word) return std::string();
      if (line.size() > word.size() && line.compare(0, word.size(), word) == 0 && line[word.size()] == ' ')
        return line.substr(word.size() + 1);
      return std::nullopt;
    };
    for (auto it = backlog_.begin(); it != backlog_.end(); ++it) {
      if (auto rest = rest_of(*it)) {
        backlog_.erase(it);
        return rest;
      }
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      auto line = proc_.ReadLine(static_cast<int>(left));
      if (!line) return std::nullopt;
      if (auto rest = rest_of(*line)) return rest;
      backlog_.push_back(*line);
    }
  }

  // The next packet the peer's handler printed.
  std::optional<json> NextPacket(int timeout_ms = kWait) {
    auto text = Expect("PACKET", timeout_ms);
    if (!text) return std::nullopt;
    return json::parse(*text);
  }

  bool Send(const json& spec) {
    Command("send", spec);
    return Expect("SENT") == "1";
  }

  void Quit() {
    if (!quit_) proc_.WriteLine("quit");
    quit_ = true;
  }
  // Quits (when not yet asked) and returns how long the peer's IPC shutdown took.
  std::optional<long long> Stopped() {
    Quit();
    auto ms = Expect("STOPPED");
    EXPECT_EQ(proc_.Wait(kWait), 0);
    if (!ms) return std::nullopt;
    return std::stoll(*ms);
  }

 private:
  kestrio::test::PeerProcess proc_;
  std::deque<std::string> backlog_;
  uint64_t pid_ = 0;
  bool quit_ = false;
};

// Ends several peers at once: each shutdown takes up to one receive wake-up.
inline void QuitAll(const std::vector<IpcPeer*>& peers) {
  for (IpcPeer* p : peers) p->Quit();
  for (IpcPeer* p : peers) {
    auto ms = p->Stopped();
    EXPECT_TRUE(ms.has_value());
    if (ms) {
      EXPECT_LT(*ms, 4000);
    }
  }
}

inline std::string Kind(ipc::ClientType t) { return std::to_string(static_cast<int32_t>(t)); }

}  // namespace ipc_test

namespace ipc_test {

// Packets that reached this process's handler for one message id. Handlers stay registered for
// the whole process, so each id gets one recorder, made on first use and never destroyed.
class Recorder {
 public:
  static Recorder& For(int32_t msg_id) {
    static std::mutex mu;
    static auto* all = new std::map<int32_t, Recorder*>;
    std::lock_guard<std::mutex> lock(mu);
    auto& r = (*all)[msg_id];
    if (!r) {
      r = new Recorder;
      Recorder* self = r;
      ipc::IpcManager::Instance().msg_handler()->Register(msg_id, [self](const ipc::IpcPacketPtr& p) {
        self->Add(p);
        return true;
      });
    }
    r->Clear();
    return *r;
  }

  // Runs inside the handler before it records (on the handler's thread).
  void SetAction(std::function<void(const ipc::IpcPacket&)> action) {
    std::lock_guard<std::mutex> lock(mu_);
    action_ = std::move(action);
  }

  bool WaitFor(size_t n, int timeout_ms = kWait) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return packets_.size() >= n; });
  }
  std::vector<ipc::IpcPacketPtr> Packets() {
    std::lock_guard<std::mutex> lock(mu_);
    return packets_;
  }
  std::vector<json> Data() {
    std::vector<json> out;
    for (auto& p : Packets()) out.push_back(p->data);
    return out;
  }

 private:
  void Add(const ipc::IpcPacketPtr& p) {
    std::function<void(const ipc::IpcPacket&)> action;
    {
      std::lock_guard<std::mutex> lock(mu_);
      action = action_;
    }
    if (action) action(*p);
    {
      std::lock_guard<std::mutex> lock(mu_);
      packets_.push_back(p);
    }
    cv_.notify_all();
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    packets_.clear();
    action_ = nullptr;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ipc::IpcPacketPtr> packets_;
  std::function<void(const ipc::IpcPacket&)> action_;
};

}  // namespace ipc_test
