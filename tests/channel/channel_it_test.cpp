// The channel kit between real processes (tests/support/fixtures/channel_peer.cpp).

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "channel/channel_test_util.h"
#include "platform/channel/channel.h"
#include "support/peer_process.h"

using channel::Channel;
using channel::Mode;
using channel::Namespace;
using channel_test::ChannelTest;
using kestrio::test::FixturePath;
using kestrio::test::PeerProcess;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWait = 10000;  // ms; generous for loaded sanitizer runs, never reached when all is well

// Returns as soon as the process is started, before it has connected to anything. A test that
// needs the peer in place must read a line from it first, as Listener does.
std::unique_ptr<PeerProcess> Peer(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  return std::make_unique<PeerProcess>(FixturePath("channel_peer"), args, env);
}

// A listening peer, once it has connected.
std::unique_ptr<PeerProcess> Listener(const std::string& ns, const std::string& name, std::vector<std::string> opts = {},
                                      const std::vector<std::string>& env = {}) {
  std::vector<std::string> args{"listen", ns, name};
  args.insert(args.end(), opts.begin(), opts.end());
  auto p = Peer(args, env);
  // Waiting for this line is what orders the tests: whatever is sent after Listener returns is
  // sent after the peer connected. The check is an EXPECT because ASSERT cannot be used in a
  // function that returns a value.
  auto line = p->ReadLine(kWait);
  EXPECT_EQ(line, "READY");
  return p;
}

// The texts a listener printed, once it is done.
std::vector<std::string> Messages(PeerProcess& p) {
  std::vector<std::string> out;
  // Reads on until the listener has finished, so callers give it a --count or an --idle to end by.
  // "MSG after" yields "after"; a line that is neither a message nor "DONE" fails the test.
  for (auto& l : p.ReadAll(kWait)) {
    if (l.rfind("MSG ", 0) == 0) out.push_back(l.substr(4));
    else EXPECT_EQ(l, "DONE");
  }
  EXPECT_EQ(p.Wait(kWait), 0);
  return out;
}

Channel Connected(std::string_view name, Mode mode, Namespace ns = Namespace::Global) {
  // A failed connect is recorded but does not stop the test: the unconnected channel is returned
  // all the same, and the later checks fail on it.
  Channel ch;
  EXPECT_TRUE(ch.Connect(name, ns, mode)) << ch.error();
  return ch;
}

}  // namespace

TEST_F(ChannelTest, BroadcastReachesEveryReceiverProcess) {
  std::vector<std::unique_ptr<PeerProcess>> peers;
  for (int i = 0; i < 3; ++i) peers.push_back(Listener("Global", "DudivIzu", {"--count", "3"}));
  Channel tx = Connected("DudivIzu", Mode::Sender);
  for (const char* m : {"{\"a\":1}", "{\"b\":2}", "{\"c\":3}"}) ASSERT_TRUE(tx.Send(m, 0)) << tx.error();
  // Each peer must have the whole list in order, so messages shared out among the receivers
  // instead of copied to each would fail here.
  for (auto& p : peers)
    EXPECT_EQ(Messages(*p), (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}", "{\"c\":3}"}));
}

TEST_F(ChannelTest, ReceiverProcessSeesOnlyMessagesSentAfterItConnected) {
  // This receiver lets "before" be sent at all, since a send without any receiver fails. It also
  // shows that both messages passed through the channel, so the peer lacks "before" only because
  // it connected later.
  Channel here = Connected("Installer", Mode::Receiver);
  Channel tx = Connected("Installer", Mode::Sender);
  ASSERT_TRUE(tx.Send("before", 0));
  auto peer = Listener("Global", "Installer", {"--count", "1"});
  ASSERT_TRUE(tx.Send("after", 0));
  EXPECT_EQ(Messages(*peer), std::vector<std::string>{"after"});
  EXPECT_EQ(here.Receive(0), "before");
  EXPECT_EQ(here.Receive(0), "after");
}

TEST_F(ChannelTest, SendFromAProcessFailsWhenNobodyListens) {
  auto lonely = Peer({"send", "Global", "AppStore", "x"});
  EXPECT_EQ(lonely->ReadLine(kWait), "FAIL no receiver is connected");
  EXPECT_EQ(lonely->Wait(kWait), 1);

  Channel rx = Connected("AppStore", Mode::Receiver);
  auto sender = Peer({"send", "Global", "AppStore", "x"});
  EXPECT_EQ(sender->ReadLine(kWait), "SENT");
  EXPECT_EQ(sender->Wait(kWait), 0);
  // The sender has already exited by now, so the message must outlive the process that sent it.
  EXPECT_EQ(rx.Receive(kWait), "x");
}

TEST_F(ChannelTest, SenderProcessesInterleaveWithoutLossOrReordering) {
  Channel rx = Connected("Installer", Mode::Receiver);
  const int senders = 4, per = 300;
  std::vector<std::unique_ptr<PeerProcess>> peers;
  for (int i = 0; i < senders; ++i) peers.push_back(Peer({"flood", "Global", "Installer", std::to_string(per), "48"}));
  std::map<std::string, int> next;
  // Reads while the senders are still writing, 4 * 300 = 1200 messages in all. A message lost at
  // the end of a sender's run leaves no gap in the numbers, but then Receive comes back empty
  // before the count is reached.
  for (int got = 0; got < senders * per; ++got) {
    auto m = rx.Receive(kWait);
    ASSERT_TRUE(m) << "after " << got;
    ASSERT_EQ(m->size(), 48u);
    auto colon = m->find(':');
    std::string pid = m->substr(0, colon);
    // Each message starts with its sender's pid, a colon and a running number. A new pid starts at
    // 0 in the map, so a sender's third message must carry 2; order between different senders is
    // left open.
    ASSERT_EQ(std::stoi(m->substr(colon + 1)), next[pid]) << "sender " << pid;
    ++next[pid];
  }
  EXPECT_EQ(next.size(), static_cast<size_t>(senders));
  for (auto& p : peers) {
    EXPECT_EQ(p->ReadLine(kWait), "FLOODED " + std::to_string(per));
    EXPECT_EQ(p->Wait(kWait), 0);
  }
}

TEST_F(ChannelTest, StalledReceiverProcessLosesItsOldestMessagesWithoutBlockingTheSender) {
  // The stalled peer is connected but reads nothing until it is told "go". It ends by idling
  // rather than by a count, because how many messages survive is not known beforehand.
  auto slow = Listener("Global", "Installer", {"--stall", "--idle", "300"});
  Channel tx = Connected("Installer", Mode::Sender);
  const int n = 3000;  // three rings of 1 KiB messages
  for (int i = 0; i < n; ++i) {
    std::string m = std::to_string(i) + ":";
    // The number comes first and the dots only pad to 1024 bytes; std::stoi below stops at the
    // colon.
    m.resize(1024, '.');
    ASSERT_TRUE(tx.Send(m, 0)) << i << ": " << tx.error();
  }
  ASSERT_TRUE(slow->WriteLine("go"));
  auto got = Messages(*slow);
  ASSERT_FALSE(got.empty());
  std::vector<int> seq;
  for (auto& m : got) seq.push_back(std::stoi(m));
  // With room for about a third of the 3000 messages, the first survivor should be near 2000; the
  // bound of 1500 leaves a margin.
  EXPECT_GT(seq.front(), n / 2) << "the oldest are gone";
  EXPECT_EQ(seq.back(), n - 1) << "the newest are kept";
  // Loss is allowed only at the front: from the first survivor on, no number may be missing.
  for (size_t i = 1; i < seq.size(); ++i) ASSERT_EQ(seq[i], seq[i - 1] + 1);
}

TEST_F(ChannelTest, PeerKilledWhileHoldingTheLockLeavesTheChannelUsable) {
  Channel rx = Connected("Installer", Mode::Receiver);
  Channel tx = Connected("Installer", Mode::Sender);
  // Sent before the lock is taken, so that the checks below can tell whether recovery keeps
  // messages that were already complete.
  ASSERT_TRUE(tx.Send("one", 0));
  auto holder = Peer({"hold-lock", "Global", "Installer"});
  ASSERT_EQ(holder->ReadLine(kWait), "LOCKED");

  // While the holder lives, operations give up after their bound instead of hanging.
  auto t0 = Clock::now();
  EXPECT_FALSE(tx.Send("blocked", 0));
  EXPECT_EQ(tx.error(), "channel stayed busy");
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count(), 3000);

  // SIGKILL gives the holder no chance to release the lock, so the next Send has to take it over
  // from a dead owner.
  holder->Kill(SIGKILL);
  EXPECT_EQ(holder->Wait(kWait), 128 + SIGKILL);
  ASSERT_TRUE(tx.Send("two", 0)) << tx.error();
  EXPECT_EQ(rx.Receive(kWait), "one");
  EXPECT_EQ(rx.Receive(kWait), "two") << "the half-written message is not delivered";
  // Neither "blocked", whose Send failed, nor anything left by the holder may turn up after "two".
  EXPECT_EQ(rx.Receive(0), std::nullopt);

  auto late = Listener("Global", "Installer", {"--count", "1"});
  ASSERT_TRUE(tx.Send("three", 0)) << tx.error();
  EXPECT_EQ(Messages(*late), std::vector<std::string>{"three"});
}

TEST_F(ChannelTest, KilledReceiverNoLongerCountsAsListening) {
  auto peer = Listener("Global", "Installer");
  Channel tx = Connected("Installer", Mode::Sender);
  ASSERT_TRUE(tx.Send("heard", 0));
  peer->Kill(SIGKILL);
  // Waiting for the exit makes sure the process is gone before the next Send looks for receivers.
  EXPECT_EQ(peer->Wait(kWait), 128 + SIGKILL);
  EXPECT_FALSE(tx.Send("unheard", 0));
  EXPECT_EQ(tx.error(), "no receiver is connected");

  auto next = Listener("Global", "Installer", {"--count", "1"});
  ASSERT_TRUE(tx.Send("heard again", 0)) << tx.error();
  EXPECT_EQ(Messages(*next), std::vector<std::string>{"heard again"});
}

TEST_F(ChannelTest, GlobalAndLocalChannelsDoNotMeet) {
  // The second value is the namespace the peer does not listen in. In the first round the peer is
  // in Global, `wrong` sends in Local and `right` in Global; the second round swaps them.
  for (auto [listen, other] : {std::pair{"Global", Namespace::Local}, std::pair{"Local", Namespace::Global}}) {
    SCOPED_TRACE(listen);
    auto peer = Listener(listen, "Installer", {"--count", "1"});
    Channel wrong = Connected("Installer", Mode::Sender, other);
    EXPECT_FALSE(wrong.Send("wrong namespace", 0));
    Channel right = Connected("Installer", Mode::Sender, other == Namespace::Local ? Namespace::Global : Namespace::Local);
    ASSERT_TRUE(right.Send("right namespace", 0)) << right.error();
    EXPECT_EQ(Messages(*peer), std::vector<std::string>{"right namespace"});
  }
}

TEST_F(ChannelTest, ChannelsOfTwoSystemRootsDoNotMeet) {
  // mkdtemp replaces the X's in place, so it needs a writable string. Only the peers get this root
  // through their environment; this process keeps the fixture's.
  std::string other_root = (std::filesystem::path(root_.path()).parent_path() / "kestrio-other-XXXXXX").string();
  ASSERT_TRUE(::mkdtemp(other_root.data()));
  const std::vector<std::string> env{"KESTRIO_SYSROOT=" + other_root};
  {
    auto there = Listener("Global", "Installer", {"--count", "1"}, env);
    Channel here = Connected("Installer", Mode::Sender);
    EXPECT_FALSE(here.Send("from the first root", 0));
    // The counterpart that must succeed: it shows that the listener was reachable within its own
    // root, so the failure above comes from the differing roots.
    auto neighbour = Peer({"send", "Global", "Installer", "from its own root"}, env);
    EXPECT_EQ(neighbour->ReadLine(kWait), "SENT");
    EXPECT_EQ(Messages(*there), std::vector<std::string>{"from its own root"});
  }
  std::filesystem::remove_all(other_root);
}

TEST_F(ChannelTest, ChannelMadeByAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a peer as another user";
  // Stalling keeps the other user's channel in existence while both connects below are tried.
  auto squatter = Listener("Global", "Installer", {"--stall", "--idle", "1", "--as-user", "65534"});
  Channel rx, tx;
  EXPECT_FALSE(rx.Connect("Installer", Namespace::Global, Mode::Receiver));
  EXPECT_EQ(rx.error(), "channel segment belongs to another user (uid 65534)");
  EXPECT_FALSE(tx.Connect("Installer", Namespace::Global, Mode::Sender));
  EXPECT_EQ(tx.error(), "channel segment belongs to another user (uid 65534)");
  ASSERT_TRUE(squatter->WriteLine("go"));
  EXPECT_TRUE(Messages(*squatter).empty());  // it leaves and removes its channel
}

// A peer truncating the segment while a sender and a receiver copy large messages through it:
// the copies must end in a broken channel, never in SIGBUS. Each trial runs in a child process of
// its own, so that a fault is counted instead of ending the test; the truncation comes at a
// different moment of the traffic each time.
TEST_F(ChannelTest, TruncationDuringBusyTrafficBreaksTheChannelWithoutASignal) {
  constexpr int kTrials = 40;
  int faulted = 0, other = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    const std::string name = "Busy" + std::to_string(trial);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      Channel rx, tx;
      // The child leaves through _exit everywhere, so it does not run the exit handlers and static
      // destructors it inherited from the test process.
      if (!rx.Connect(name, Namespace::Local, Mode::Receiver) || !tx.Connect(name, Namespace::Local, Mode::Sender)) ::_exit(3);
      std::atomic<bool> stop{false}, tx_done{false}, rx_done{false};
      std::atomic<int> sent{0};
      // Large messages make each copy take longer, which raises the chance that the truncation
      // lands in the middle of one.
      const std::string big(200 * 1024, 'x');
      std::thread sender([&] {
        while (!stop && tx.Send(big, 0)) ++sent;
        tx_done = true;
      });
      std::thread receiver([&] {
        // An empty Receive may just be the 50 ms running out, so the loop ends only when the
        // channel is also broken.
        while (!stop && (rx.Receive(50) || !rx.broken())) {
        }
        rx_done = true;
      });
      while (sent < 2 + trial % 5) std::this_thread::sleep_for(std::chrono::microseconds(50));
      // Together with the message count above, this spreads the moments: trial 11 waits for 3
      // messages and then 407 % 400 = 7 microseconds, trial 20 for 2 messages and then 340.
      std::this_thread::sleep_for(std::chrono::microseconds(37 * trial % 400));
      const int fd = ::shm_open(channel::detail::SegmentName(Namespace::Local, name).c_str(), O_RDWR, 0);
      // Odd trials keep the first 4096 bytes and even ones cut the segment to nothing, so both a
      // partly and a wholly missing mapping are tried.
      if (fd < 0 || ::ftruncate(fd, trial % 2 ? 4096 : 0) != 0) ::_exit(4);
      ::close(fd);
      const auto give_up = Clock::now() + std::chrono::seconds(5);
      while (!(tx_done && rx_done) && Clock::now() < give_up) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // Reached with both threads finished or after five seconds; setting the flag lets a loop
      // that is still turning end, so that the joins can return.
      stop = true;
      sender.join();
      receiver.join();
      // Stopping is not enough: both ends must report the channel as broken, otherwise the trial
      // counts as 5.
      if (tx.broken() && rx.broken()) ::_exit(0);
      std::fprintf(stderr, "trial %d: sender %s, receiver %s\n", trial, tx.broken() ? "broken" : tx.error().c_str(),
                   rx.broken() ? "broken" : rx.error().c_str());
      ::_exit(5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Exit codes 3 to 5 are the trial's own findings; anything else that is not 0 is SIGBUS, or
    // the sanitizer's exit after it reported the fault.
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // A child killed by a signal has code -1, which falls outside 3 to 5 and so is counted as
    // faulted.
    if (code >= 3 && code <= 5) ++other;
    else if (code != 0) ++faulted;
    // _exit skips the destructors of the child's channels, so the parent removes the trial's
    // segment.
    channel::Remove(name, Namespace::Local);
  }
  EXPECT_EQ(faulted, 0) << faulted << " of " << kTrials << " trials ended by a signal";
  EXPECT_EQ(other, 0) << other << " of " << kTrials << " trials did not end with both ends broken";
}
