// The channel kit within one process: delivery rules, limits, names, and damaged or foreign
// segments. The multi-process cases are in channel_it_test.cpp.

#include "platform/channel/channel.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "channel/channel_test_util.h"
#include "platform/channel/segment.h"

using channel::Channel;
using channel::Mode;
using channel::Namespace;
using channel_test::ChannelTest;
using channel_test::Mapped;
using channel_test::Segments;
using Clock = std::chrono::steady_clock;

namespace {

// Rounds down to whole milliseconds, so 79.9 ms counts as 79 and would fail a check for at least
// 80.
long ElapsedMs(Clock::time_point since) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// The default here is Local, the namespace in which these tests also map, remove or look up the
// segment directly. A failed Connect is recorded but still returns the Channel.
Channel Connected(std::string_view name, Mode mode, Namespace ns = Namespace::Local) {
  Channel ch;
  EXPECT_TRUE(ch.Connect(name, ns, mode)) << ch.error();
  return ch;
}

// Message i as its number, a colon and dots up to the size: Seq(7, 5) is "7:...". The max keeps
// the number whole when the size is too small, so Seq(1234, 2) is "1234:". stoi reads the number
// back.
std::string Seq(int i, size_t size) {
  std::string s = std::to_string(i) + ":";
  s.resize(std::max(size, s.size()), '.');
  return s;
}

}  // namespace

TEST_F(ChannelTest, SendSucceedsOnlyWhileAReceiverIsConnected) {
  Channel tx = Connected("Installer", Mode::Sender);  // before any receiver: allowed
  EXPECT_FALSE(tx.Send("early", 0));
  EXPECT_EQ(tx.error(), "no receiver is connected");
  EXPECT_TRUE(Segments().empty()) << "a sender must not create the channel";

  {
    Channel rx = Connected("Installer", Mode::Receiver);
    // The sender connected before the channel existed and does not connect again, so Send itself
    // has to find the channel that the receiver has made since.
    EXPECT_TRUE(tx.Send("hello", 0)) << tx.error();
    EXPECT_EQ(rx.Receive(1000), "hello");
  }
  // The receiver left at the end of the block. The sender still holds its connection, which is why
  // the segments are checked only after it disconnects as well.
  EXPECT_FALSE(tx.Send("late", 0));
  tx.Disconnect();
  EXPECT_TRUE(Segments().empty()) << "the last connection out removes the channel";
}

TEST_F(ChannelTest, ReceiveWaitsForItsTimeOutOrTheNextMessage) {
  Channel rx = Connected("Installer", Mode::Receiver);
  auto t0 = Clock::now();
  EXPECT_EQ(rx.Receive(80), std::nullopt);
  EXPECT_GE(ElapsedMs(t0), 80);
  EXPECT_EQ(rx.Receive(0), std::nullopt);

  std::thread sender([] {
    // The pause makes it likely that Receive is already waiting when the message comes, so that
    // the wake-up is tested and not just a message lying ready.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    Channel tx = Connected("Installer", Mode::Sender);
    EXPECT_TRUE(tx.Send("wake", 0)) << tx.error();
  });
  t0 = Clock::now();
  EXPECT_EQ(rx.Receive(10000), "wake");
  // Far below the 10000 ms given to Receive, so it was the message that ended the wait and not the
  // time-out.
  EXPECT_LT(ElapsedMs(t0), 5000);
  sender.join();
}

TEST_F(ChannelTest, MessagesUpToTheMaximumArriveIntactAndLargerOnesAreRefused) {
  Channel rx = Connected("Installer", Mode::Receiver);
  Channel tx = Connected("Installer", Mode::Sender);
  std::mt19937 rng(7);
  // Exactly the largest size allowed. The fixed seed gives the same bytes on each run, so a
  // failure can be repeated.
  std::string big(channel::kMaxMessageBytes, '\0');
  for (char& c : big) c = static_cast<char>(rng());
  ASSERT_TRUE(tx.Send(big, 0)) << tx.error();
  EXPECT_EQ(rx.Receive(1000), big);

  std::string bytes("a\0b\0", 4);  // NULs are part of the message
  ASSERT_TRUE(tx.Send(bytes, 0));
  EXPECT_EQ(rx.Receive(1000), bytes);
  ASSERT_TRUE(tx.Send("", 0));
  // An empty message is still a message: Receive gives an empty string, which differs from the
  // nullopt of a time-out.
  EXPECT_EQ(rx.Receive(1000), "");

  // One byte over the limit, 262145 in all. The refusal must leave nothing behind for the
  // receiver, as the last check shows.
  big.push_back('x');
  EXPECT_FALSE(tx.Send(big, 0));
  EXPECT_NE(tx.error().find("exceeds the channel maximum of 262144 bytes"), std::string::npos) << tx.error();
  EXPECT_EQ(rx.Receive(0), std::nullopt);
}

TEST_F(ChannelTest, EveryReceiverGetsEachMessageSentAfterItConnected) {
  Channel tx = Connected("AppStore", Mode::Sender);
  Channel first = Connected("AppStore", Mode::Receiver);
  ASSERT_TRUE(tx.Send("one", 0));
  Channel second = Connected("AppStore", Mode::Receiver);
  ASSERT_TRUE(tx.Send("two", 0));

  EXPECT_EQ(first.Receive(1000), "one");
  EXPECT_EQ(first.Receive(1000), "two");
  EXPECT_EQ(second.Receive(1000), "two");
  // Reading does not take a message away from others: both got "two", and each then finds its own
  // end of the channel.
  EXPECT_EQ(first.Receive(0), std::nullopt);
  EXPECT_EQ(second.Receive(0), std::nullopt);
}

TEST_F(ChannelTest, RecordsThatWrapAroundTheRingArriveIntact) {
  Channel tx = Connected("Installer", Mode::Sender);
  Channel a = Connected("Installer", Mode::Receiver);
  Channel b = Connected("Installer", Mode::Receiver);
  std::mt19937 rng(11);
  size_t total = 0;
  // Only message bytes are counted, so with the record heads added the ring is gone round at least
  // four times.
  for (int i = 0; total < 4 * channel::kRingBytes; ++i) {
    // About one message in three may reach 69999 bytes and the others stay below 300, so records
    // meet the end of the ring at varied offsets.
    size_t size = rng() % 3 == 0 ? rng() % 70000 : rng() % 300;
    std::string m(size, '\0');
    for (char& c : m) c = static_cast<char>(rng());
    ASSERT_TRUE(tx.Send(m, 0)) << tx.error();
    // Both receivers read each message before the next is sent. Neither falls behind, so a missing
    // message here cannot be put down to overwriting.
    ASSERT_EQ(a.Receive(1000), m) << "message " << i;
    ASSERT_EQ(b.Receive(1000), m) << "message " << i;
    total += size;
  }
}

TEST_F(ChannelTest, SlowReceiverLosesItsOldestMessagesAndSendersGoOn) {
  Channel tx = Connected("Installer", Mode::Sender);
  Channel slow = Connected("Installer", Mode::Receiver);
  Channel quick = Connected("Installer", Mode::Receiver);
  const int n = 3000;  // about three rings of 1 KiB messages
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(tx.Send(Seq(i, 1024), 0)) << i << ": " << tx.error();
    // This receiver keeps up and must get all 3000 messages, though the other one on the same ring
    // reads nothing until the loop is over.
    ASSERT_EQ(quick.Receive(1000), Seq(i, 1024));
  }
  std::vector<int> got;
  while (auto m = slow.Receive(0)) got.push_back(std::stoi(*m));
  ASSERT_FALSE(got.empty());
  EXPECT_GT(got.front(), 0) << "the oldest messages are gone";
  EXPECT_EQ(got.back(), n - 1) << "the newest are kept";
  for (size_t i = 1; i < got.size(); ++i) ASSERT_EQ(got[i], got[i - 1] + 1) << "what is kept is contiguous";
  // The space one such message takes in the ring, which the bounds below need in place of the bare
  // 1024 bytes.
  const size_t record = channel::detail::RecordBytes(1024);
  // The division gives how many whole records fit. One fewer is accepted, but never more, since
  // that would mean that overwritten records were delivered.
  EXPECT_GE(got.size(), channel::kRingBytes / record - 1);
  EXPECT_LE(got.size(), channel::kRingBytes / record);
}

TEST_F(ChannelTest, ThreadsSendAtOnceWithoutLossOrReordering) {
  // Connected before any thread starts, because a send without a receiver fails and would be
  // counted in failed.
  Channel rx = Connected("Installer", Mode::Receiver);
  const int threads = 4, per = 500;
  std::vector<std::thread> ts;
  // Atomic because all four threads may add to it. The main thread compares it only after joining
  // them.
  std::atomic<int> failed{0};
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([t, &failed] {
      Channel tx = Connected("Installer", Mode::Sender);
      for (int i = 0; i < per; ++i)
        if (!tx.Send(std::to_string(t) + ":" + std::to_string(i), 1000)) ++failed;
    });
  }
  std::map<int, int> next;
  int received = 0;
  while (received < threads * per) {
    auto m = rx.Receive(5000);
    ASSERT_TRUE(m) << "after " << received;
    // For "2:17" the first stoi stops at the colon and gives thread 2; the second starts behind it
    // and gives message 17.
    int t = std::stoi(*m), i = std::stoi(m->substr(m->find(':') + 1));
    // Each thread's messages must come in the order sent, with no gap or repeat. Nothing is asked
    // of the order between threads.
    ASSERT_EQ(i, next[t]) << "sender " << t;
    ++next[t];
    ++received;
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failed, 0);
}

TEST_F(ChannelTest, NamesAreEncodedAndBounded) {
  using channel::detail::SegmentName;
  EXPECT_EQ(SegmentName("ab12", Namespace::Global, "KestrioInstaller.exe-1A2B"), "/kestrio.ab12.G.KestrioInstaller.exe-1A2B");
  // A local name carries the effective user id, so the same name used by two users gives two
  // segments. The slash and the space are written as % and their hex code.
  EXPECT_EQ(SegmentName("ab12", Namespace::Local, "a/b c"), "/kestrio.ab12.L" + std::to_string(::geteuid()) + ".a%2fb%20c");

  const std::string longest(channel::kMaxNameBytes, 'n');
  // Differs from the longest name in its last byte only, so a segment name made by simply cutting
  // off the end would be the same for both.
  std::string other = longest;
  other.back() = 'm';
  // The prefix "/kestrio.ab12.G." is 16 characters long, so index 16 is the first character of the
  // encoded name.
  EXPECT_EQ(SegmentName("ab12", Namespace::Global, longest).find('~'), 16u) << "long names are hashed";
  EXPECT_NE(SegmentName("ab12", Namespace::Global, longest), SegmentName("ab12", Namespace::Global, other));
  {
    Channel rx = Connected(longest, Mode::Receiver);
    Channel near = Connected(other, Mode::Sender);
    // The receiver listens under the other long name. The failure shows that the two names lead to
    // different channels in use, not just to different strings.
    EXPECT_FALSE(near.Send("x", 0));
    Channel tx = Connected(longest, Mode::Sender);
    EXPECT_TRUE(tx.Send("x", 0)) << tx.error();
    EXPECT_EQ(rx.Receive(1000), "x");
  }
  Channel bad;
  // One byte over the longest name is refused, as is the empty name, and neither attempt may leave
  // the object connected.
  EXPECT_FALSE(bad.Connect(longest + "n", Namespace::Local, Mode::Receiver));
  EXPECT_FALSE(bad.Connect("", Namespace::Local, Mode::Receiver));
  EXPECT_FALSE(bad.connected());
}

TEST_F(ChannelTest, RemoveDropsAUsedOnceChannelAtOnce) {
  const std::string reply = "KestrioInstaller.exe-0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
  Channel rx = Connected(reply, Mode::Receiver);
  Channel responder = Connected(reply, Mode::Sender);
  ASSERT_TRUE(responder.Send("null", 0));
  EXPECT_EQ(rx.Receive(1000), "null");

  EXPECT_TRUE(channel::Remove(reply, Namespace::Local));
  EXPECT_TRUE(Segments().empty()) << "gone although two connections are still open";
  // Connecting as a sender works without a channel, so it is the send that shows the name no
  // longer leads to the old receiver.
  Channel late = Connected(reply, Mode::Sender);
  EXPECT_FALSE(late.Send("x", 0)) << "nobody can reach the removed channel";
  EXPECT_TRUE(channel::Remove(reply, Namespace::Local)) << "removing an absent channel is fine";
  // Both leave after the name has gone, so disconnecting has to cope with a segment already
  // removed.
  rx.Disconnect();
  responder.Disconnect();
}

TEST_F(ChannelTest, ReceiverPlacesAreLimitedAndReused) {
  std::vector<Channel> rxs;
  // The vector keeps every connection open, and each takes one receiver place. Growing it
  // relocates the Channel objects, which must stay connected through that.
  for (size_t i = 0; i < channel::kMaxReceivers; ++i) rxs.push_back(Connected("Installer", Mode::Receiver));
  Channel extra;
  EXPECT_FALSE(extra.Connect("Installer", Namespace::Local, Mode::Receiver));
  EXPECT_NE(extra.error().find("no free receiver place"), std::string::npos) << extra.error();
  // Destroying the last Channel gives its place back. The object refused before can then connect
  // without being made anew.
  rxs.pop_back();
  EXPECT_TRUE(extra.Connect("Installer", Namespace::Local, Mode::Receiver)) << extra.error();
}

// ---- Segments that are not ours, and damaged segments ------------------------------------------

struct ForeignCase {
  const char* what;
  uid_t owner;  // 0 = the current user
  mode_t mode;
};

TEST_F(ChannelTest, SegmentOfAnotherOwnerOrWithAnotherModeIsRefused) {
  const ForeignCase cases[] = {
      {"another user's", 65534, 0600},
      {"readable by everyone", 0, 0644},
      {"writable by everyone", 0, 0666},
      {"group-readable", 0, 0640},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Giving a file to another user needs root, so only that case is skipped; the cases with a
    // wrong mode run for any user.
    if (c.owner != 0 && ::geteuid() != 0) {
      std::cout << "skipped (needs root): " << c.what << "\n";
      continue;
    }
    const std::string seg = channel::detail::SegmentName(Namespace::Global, "Installer");
    // O_EXCL makes this fail if a segment of that name is still there, so each case starts with
    // one made here.
    int fd = ::shm_open(seg.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    // The full size is set so that the owner or the mode is the only thing left to object to.
    ASSERT_EQ(::ftruncate(fd, channel::detail::kSegmentBytes), 0);
    // shm_open applies the umask to its mode, so the exact bits are set by fchmod afterwards.
    ASSERT_EQ(::fchmod(fd, c.mode), 0);
    if (c.owner) {
      ASSERT_EQ(::fchown(fd, c.owner, c.owner), 0);
    }
    {
      Channel rx, tx;
      EXPECT_FALSE(rx.Connect("Installer", Namespace::Global, Mode::Receiver));
      EXPECT_FALSE(tx.Connect("Installer", Namespace::Global, Mode::Sender));
      // The foreign segment has mode 0600 and the others belong to the current user, so each case
      // breaks one rule and has one expected message.
      const std::string expect = c.owner ? "belongs to another user" : "not 0600";
      EXPECT_NE(rx.error().find(expect), std::string::npos) << rx.error();
      EXPECT_NE(tx.error().find(expect), std::string::npos) << tx.error();
      // Fails only if Remove reports success on another user's segment. For the current user's own
      // segments either result passes.
      EXPECT_FALSE(channel::Remove("Installer", Namespace::Global) && c.owner) << "not ours to remove";
    }
    struct stat st;
    // Looks through the descriptor and not the name, which works even if Remove has already
    // unlinked the segment. The mask drops the file type bits.
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode) << "left as it was";
    ::close(fd);
    ::shm_unlink(seg.c_str());
  }
}

TEST_F(ChannelTest, ChannelsAreCreatedPrivate) {
  Channel rx = Connected("Installer", Mode::Receiver, Namespace::Global);
  auto segs = Segments();
  ASSERT_EQ(segs.size(), 1u);
  struct stat st;
  // On Linux, POSIX shared memory objects appear as files in /dev/shm, so the mode and owner can
  // be read without opening the segment through the channel code.
  ASSERT_EQ(::stat(("/dev/shm/" + segs[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

struct Damage {
  const char* what;
  // Changes the shared memory directly while a sender and a receiver are connected and two
  // messages are waiting.
  std::function<void(Mapped&)> apply;
};

TEST_F(ChannelTest, DamagedHeaderValuesNeverCrashAndTheChannelRecovers) {
  using namespace channel::detail;
  const Damage cases[] = {
      {"write_pos far ahead", [](Mapped& m) { m->write_pos = ~uint64_t{0} - 5; }},
      {"oldest_pos after write_pos", [](Mapped& m) { m->oldest_pos = m->write_pos + 4096; }},
      {"oldest_pos a whole ring behind", [](Mapped& m) { m->oldest_pos = 0; m->write_pos = 10 * channel::kRingBytes; }},
      {"read position past write_pos", [](Mapped& m) { for (auto& s : m->slots) s.read_pos = m->write_pos + 77; }},
      {"read position inside a record", [](Mapped& m) { for (auto& s : m->slots) s.read_pos = m->oldest_pos + 3; }},
      {"record size beyond the maximum", [](Mapped& m) {
         // Positions count bytes written and are not wrapped themselves. The mask turns one into
         // an offset in the ring, so kRingBytes + 40 gives 40; this works because the ring size is
         // a power of two.
         auto* rh = reinterpret_cast<RecordHead*>(m.ring() + (m->oldest_pos & (channel::kRingBytes - 1)));
         rh->size = 0x7ffffff0;
         // The check word is made to match the false size, so the record looks genuine and only a
         // test of the size itself can reject it.
         rh->check = rh->size ^ kRecordMark;
       }},
      {"record size beyond the written bytes", [](Mapped& m) {
         auto* rh = reinterpret_cast<RecordHead*>(m.ring() + (m->oldest_pos & (channel::kRingBytes - 1)));
         // Below the 262144 allowed for a message, but far more than the two short messages have
         // written, so a check against the maximum alone would let it through.
         rh->size = 200000;
         rh->check = rh->size ^ kRecordMark;
       }},
      {"record check word wrong", [](Mapped& m) {
         // One flipped bit with the size left as it was, so the mismatch of the check word is the
         // only sign of damage.
         reinterpret_cast<RecordHead*>(m.ring() + (m->oldest_pos & (channel::kRingBytes - 1)))->check ^= 1;
       }},
      {"slot states garbage", [](Mapped& m) { for (auto& s : m->slots) s.state = 0xdeadbeef; }},
      {"waiter count and sequence garbage", [](Mapped& m) { m->waiters = 0xffffffff; m->seq = 12345; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Channel rx = Connected("Installer", Mode::Receiver);
    Channel tx = Connected("Installer", Mode::Sender);
    ASSERT_TRUE(tx.Send("first", 0));
    ASSERT_TRUE(tx.Send("second", 0));
    {
      // The block ends the mapping before the channel is used again, so the connections work on
      // the damage alone.
      Mapped m(Namespace::Local, "Installer");
      ASSERT_TRUE(m);
      c.apply(m);
    }
    // Whatever is left may be lost, but nothing else comes out: no crash, no over-read, no garbage.
    auto sent = [](const std::optional<std::string>& m) { return !m || *m == "first" || *m == "second" || *m == "after"; };
    // Two messages were waiting, so three reads go past whatever is left. Each may give nothing,
    // but not bytes that nobody sent.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(sent(rx.Receive(0)));
    ASSERT_TRUE(tx.Send("after", 0)) << tx.error();
    std::optional<std::string> got;
    // Older messages that survived may still come first, so up to four reads are allowed, ending
    // as soon as "after" is there.
    for (int i = 0; i < 4 && got != "after"; ++i) {
      got = rx.Receive(200);
      EXPECT_TRUE(sent(got)) << *got;
    }
    EXPECT_EQ(got, "after");
    // Recovery must also hold for a receiver that joins the repaired channel, not just for the one
    // that was connected during the damage.
    Channel rx2 = Connected("Installer", Mode::Receiver);
    ASSERT_TRUE(tx.Send("again", 0)) << tx.error();
    EXPECT_EQ(rx2.Receive(1000), "again");
  }
}

TEST_F(ChannelTest, DamagedLayoutIsNotJoinedWhileInUseAndSetUpAfreshOnceFree) {
  Channel rx = Connected("Installer", Mode::Receiver);
  Channel old_tx = Connected("Installer", Mode::Sender);
  {
    Mapped m(Namespace::Local, "Installer");
    ASSERT_TRUE(m);
    // All four values are changed at once, while the messages and positions in the ring are left
    // alone.
    m->magic ^= 1;
    m->ring_bytes = 1;
    m->slot_count = 100000;
    m->max_message = ~0u;
  }
  // Connections made before keep their own idea of the layout.
  ASSERT_TRUE(old_tx.Send("still", 0)) << old_tx.error();
  EXPECT_EQ(rx.Receive(1000), "still");

  Channel tx, rx2;
  // Both roles are refused while the old pair is connected, since setting the segment up again
  // would pull it from under them.
  EXPECT_FALSE(tx.Connect("Installer", Namespace::Local, Mode::Sender));
  EXPECT_EQ(tx.error(), "channel segment is damaged");
  EXPECT_FALSE(rx2.Connect("Installer", Namespace::Local, Mode::Receiver));
  EXPECT_EQ(rx2.error(), "channel segment is damaged");
  rx.Disconnect();
  old_tx.Disconnect();
  // The receiver goes first, as a sender does not set up a channel. Both objects were refused
  // above and can be used for another try.
  EXPECT_TRUE(rx2.Connect("Installer", Namespace::Local, Mode::Receiver)) << rx2.error();
  EXPECT_TRUE(tx.Connect("Installer", Namespace::Local, Mode::Sender)) << tx.error();
  EXPECT_TRUE(tx.Send("ok", 0));
  EXPECT_EQ(rx2.Receive(1000), "ok");
}

TEST_F(ChannelTest, LeftoverSegmentWithNobodyConnectedIsSetUpAfresh) {
  // A receiver that was killed leaves its segment; garbage in it must not matter to the next one.
  const std::string seg = channel::detail::SegmentName(Namespace::Local, "Installer");
  int fd = ::shm_open(seg.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  // The bytes fill the start of the segment, where a newcomer would look for a header, and the
  // file is shorter than a real segment as well.
  std::string junk(8192, '\xA5');
  ASSERT_EQ(::write(fd, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
  ::close(fd);
  Channel rx = Connected("Installer", Mode::Receiver);
  Channel tx = Connected("Installer", Mode::Sender);
  ASSERT_TRUE(tx.Send("fresh", 0)) << tx.error();
  EXPECT_EQ(rx.Receive(1000), "fresh");
  // Nothing in the junk may be taken for a waiting message.
  EXPECT_EQ(rx.Receive(0), std::nullopt);
}

TEST_F(ChannelTest, SegmentMadeSmallerByAPeerBreaksTheChannelWithoutASignal) {
  const std::string seg = channel::detail::SegmentName(Namespace::Local, "Installer");
  // Empty, cut to 4096 bytes, and one byte short. On Linux, touching a mapped page wholly beyond
  // the end of the file raises SIGBUS; the last size need not do so, and is still to be reported
  // as broken.
  const off_t sizes[] = {0, 4096, static_cast<off_t>(channel::detail::kSegmentBytes) - 1};
  for (off_t size : sizes) {
    SCOPED_TRACE(size);
    Channel rx = Connected("Installer", Mode::Receiver);
    Channel tx = Connected("Installer", Mode::Sender);
    ASSERT_TRUE(tx.Send("before", 0)) << tx.error();
    // A receiver asleep in Receive while the segment shrinks under it.
    std::optional<std::string> waited = "unset";
    std::string waited_error;
    // A third connection, used by the thread alone, so the main thread can use rx and tx while
    // this one waits.
    Channel sleeper = Connected("Installer", Mode::Receiver);
    std::thread t([&] {
      waited = sleeper.Receive(2000);
      waited_error = sleeper.error();
    });
    {
      // Watches the shared count of waiters, so the segment shrinks only once the sleeper waits,
      // or after ten seconds at most. The mapping ends with the block, before the cut would make
      // it risky to touch.
      Mapped m(Namespace::Local, "Installer");
      ASSERT_TRUE(m);
      const auto give_up = Clock::now() + std::chrono::seconds(10);
      while (m->waiters.load() == 0 && Clock::now() < give_up) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      EXPECT_GT(m->waiters.load(), 0u) << "the sleeper never went to sleep";
    }
    int fd = ::shm_open(seg.c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    // waited and waited_error are written by the thread without a lock, so they may be read only
    // after this join.
    t.join();

    const std::string broken = "channel segment has " + std::to_string(size) + " bytes (a channel needs " +
                               std::to_string(channel::detail::kSegmentBytes) + ")";
    // It started as "unset", so nullopt shows that Receive did return and found no message.
    EXPECT_EQ(waited, std::nullopt);
    EXPECT_EQ(waited_error, broken);
    EXPECT_FALSE(tx.Send("after", 0));
    EXPECT_EQ(tx.error(), broken);
    EXPECT_EQ(rx.Receive(0), std::nullopt);
    // A receive with no waiting time must notice the new size too, not only one that was asleep.
    EXPECT_EQ(rx.error(), broken);
    // It stays broken; leaving it is safe, and once everybody has left the name is set up afresh.
    EXPECT_FALSE(tx.Send("again", 0));
    EXPECT_TRUE(tx.broken());
    EXPECT_TRUE(rx.broken());
    // Connecting to it meanwhile is refused the same way (an empty segment is one that a receiver
    // has not set up yet, to a sender).
    Channel late_rx, late_tx;
    EXPECT_FALSE(late_rx.Connect("Installer", Namespace::Local, Mode::Receiver));
    EXPECT_TRUE(late_rx.broken());
    EXPECT_EQ(late_rx.error(), broken);
    if (size == 0) {
      EXPECT_TRUE(late_tx.Connect("Installer", Namespace::Local, Mode::Sender));
      // Connecting to the empty segment worked, but there is no receiver to reach, so the send
      // fails as it does before any channel exists.
      EXPECT_FALSE(late_tx.Send("late", 0));
      EXPECT_EQ(late_tx.error(), "no receiver is connected");
    } else {
      EXPECT_FALSE(late_tx.Connect("Installer", Namespace::Local, Mode::Sender));
      EXPECT_TRUE(late_tx.broken());
      EXPECT_EQ(late_tx.error(), broken);
    }
    // Everyone has to leave before the name can be used again. late_rx is not listed because its
    // Connect was refused.
    late_tx.Disconnect();
    sleeper.Disconnect();
    rx.Disconnect();
    tx.Disconnect();
    // The receiver comes first because it sets up the segment. This also clears the way for the
    // next size, whose round starts by connecting under the same name.
    Channel rx2 = Connected("Installer", Mode::Receiver);
    Channel tx2 = Connected("Installer", Mode::Sender);
    EXPECT_FALSE(tx2.broken());
    ASSERT_TRUE(tx2.Send("fresh", 0)) << tx2.error();
    EXPECT_EQ(rx2.Receive(1000), "fresh");
  }
}
