// Round-trip latency of a 256-byte packet between two processes: over the channel kit (one
// channel each way) and, as the floor, over a UNIX stream socketpair. Reports p50 and p99 of the
// round trips and, at the end, the ratio of the two p50 values (the goal is at most 2).

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/channel/channel.h"
#include "platform/sysroot/sysroot.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kPacket = 256;
constexpr int kRoundTrips = 50000;

// An entry stays 0 until Report stores a median there; main prints the ratio when both are above
// 0, so a run filtered to one benchmark prints none.
double g_p50[2];  // [channel, socketpair] in microseconds

void Report(benchmark::State& state, std::vector<double>& ns, int which) {
  if (ns.empty()) return;
  std::sort(ns.begin(), ns.end());
  // The samples are sorted, so a quantile is a plain index: with 50000 of them p50 is ns[25000]
  // and p99 is ns[49500]. The min keeps the index inside the vector, and the division turns
  // nanoseconds into microseconds.
  auto at = [&](double q) { return ns[std::min(ns.size() - 1, static_cast<size_t>(q * static_cast<double>(ns.size())))] / 1000.0; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  g_p50[which] = at(0.50);
}

// A stream socket may deliver a packet in pieces: after 100 of 256 bytes the loop asks for the
// other 156. End of stream or an error gives false, even when part of the packet has arrived.
bool ReadFull(int fd, char* p, size_t n) {
  while (n) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool WriteFull(int fd, const char* p, size_t n) {
  while (n) {
    ssize_t r = ::write(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

void BM_ChannelRoundTrip(benchmark::State& state) {
  using channel::Channel;
  using channel::Mode;
  using channel::Namespace;
  Channel back;
  // The reply receiver is connected before the fork, so it exists by the time the child connects
  // its sender to the same name.
  if (!back.Connect("bench-pong", Namespace::Global, Mode::Receiver)) {
    state.SkipWithError(back.error().c_str());
    return;
  }
  // The child writes one byte here once its own channels are connected. The parent blocks on that
  // byte before it connects its sender, so the first ping finds a receiver.
  int ready[2];
  if (::pipe(ready) != 0) return state.SkipWithError("pipe");
  pid_t pid = ::fork();
  if (pid == 0) {
    Channel in, out;
    in.Connect("bench-ping", Namespace::Global, Mode::Receiver);
    out.Connect("bench-pong", Namespace::Global, Mode::Sender);
    (void)!::write(ready[1], "r", 1);
    for (;;) {
      auto m = in.Receive(5000);
      // Either the "quit" message or a Receive that returns nothing ends the echo loop, so the
      // child can exit even if no "quit" reaches it.
      if (!m || *m == "quit") break;
      out.Send(*m, 1000);
    }
    // _exit runs no destructors, so both channels are disconnected by hand.
    in.Disconnect();
    out.Disconnect();
    ::_exit(0);
  }
  char c;
  (void)!::read(ready[0], &c, 1);
  ::close(ready[0]);
  ::close(ready[1]);
  Channel there;
  there.Connect("bench-ping", Namespace::Global, Mode::Sender);
  const std::string packet(kPacket, 'p');
  std::vector<double> ns;
  ns.reserve(kRoundTrips);
  for (auto _ : state) {
    auto t0 = Clock::now();
    bool ok = there.Send(packet, 0);
    auto reply = ok ? back.Receive(5000) : std::nullopt;
    // The clock stops before the reply is checked and stored, which keeps that work out of the
    // sample.
    auto t1 = Clock::now();
    if (!reply || reply->size() != kPacket) {
      state.SkipWithError(("round trip failed: " + there.error() + back.error()).c_str());
      break;
    }
    ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
  }
  // This is sent after a failed round trip too, because the waitpid below blocks until the child
  // leaves its loop.
  there.Send("quit", 0);
  ::waitpid(pid, nullptr, 0);
  Report(state, ns, 0);
}

void BM_SocketpairRoundTrip(benchmark::State& state) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return state.SkipWithError("socketpair");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(sv[0]);
    char buf[kPacket];
    // The loop ends when the parent closes sv[0] and the read meets end of stream. That works only
    // because the child closed its own copy of sv[0] first; for the same reason the parent closes
    // its end before waitpid.
    while (ReadFull(sv[1], buf, kPacket) && WriteFull(sv[1], buf, kPacket)) {
    }
    ::_exit(0);
  }
  ::close(sv[1]);
  char packet[kPacket], reply[kPacket];
  std::fill(packet, packet + kPacket, 'p');
  std::vector<double> ns;
  ns.reserve(kRoundTrips);
  for (auto _ : state) {
    auto t0 = Clock::now();
    bool ok = WriteFull(sv[0], packet, kPacket) && ReadFull(sv[0], reply, kPacket);
    auto t1 = Clock::now();
    if (!ok) {
      state.SkipWithError("round trip failed");
      break;
    }
    ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
  }
  ::close(sv[0]);
  ::waitpid(pid, nullptr, 0);
  Report(state, ns, 1);
}

// The fixed count matches the space reserved for samples and keeps a run to one child process.
// Real time is used because the parent spends much of a round trip waiting for the other process.
BENCHMARK(BM_ChannelRoundTrip)->Iterations(kRoundTrips)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SocketpairRoundTrip)->Iterations(kRoundTrips)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // Channels belong to a system root: use a private one for the run.
  const char* tmp = std::getenv("TMPDIR");
  std::string root = std::string(tmp && *tmp ? tmp : "/tmp") + "/kestrio-bench-XXXXXX";
  if (!::mkdtemp(root.data())) return 1;
  ::setenv("KESTRIO_SYSROOT", root.c_str(), 1);
  // Reload comes after setenv and before the benchmarks open any channel, so that they use the
  // private root.
  sysroot::Reload();

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_p50[0] > 0 && g_p50[1] > 0)
    std::printf("p50 channel %.2f us, socketpair %.2f us, ratio %.2f (goal <= 2)\n", g_p50[0], g_p50[1],
                g_p50[0] / g_p50[1]);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
