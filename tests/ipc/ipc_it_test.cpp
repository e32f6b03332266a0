// The IPC layer between real processes: this test process and ipc_peer programs
// (tests/support/fixtures/ipc_peer.cpp) on the channels of one system root.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "common/ipc/ipc_manager.h"
#include "common/ipc/ipc_packet.h"
#include "common/logger.h"
#include "impl/install_interface.h"
#include "ipc/ipc_test_util.h"
#include "platform/channel/channel.h"
#include "platform/sysroot/sysroot.h"
#include "support/test_sysroot.h"

using ipc::ClientType;
using ipc::IpcManager;
using ipc::IpcPacket;
using ipc::SendPacket;
using ipc_test::Clock;
using ipc_test::IpcPeer;
using ipc_test::IpcTest;
using ipc_test::kWait;
using ipc_test::MsSince;
using ipc_test::QuitAll;
using ipc_test::Recorder;
using json = nlohmann::json;

namespace {

// Lines a peer prints after the one it was waited for; enough for a stray packet to show up.
constexpr int kGraceMs = 300;

// Starts the layer in this process without a receiver (kind 10007 is named "UNKNOWN").
void StartWithoutReceiver() { IpcManager::Instance().Init(ClientType::Reserved); }

// The condition is tested before the deadline, so one that already holds succeeds even with a
// timeout of 0. The wait can run past the timeout by one 5 ms sleep plus the time that done()
// itself takes.
bool WaitUntil(const std::function<bool()>& done, int timeout_ms = kWait) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The steps a peer's handler printed: up to and including `last`, then whatever else comes
// within the grace time.
std::multiset<std::string> StepsThrough(IpcPeer& peer, const std::string& last) {
  // A multiset ignores the order, which separate handler threads do not guarantee, but keeps
  // duplicates, so a packet delivered twice makes the comparison fail.
  std::multiset<std::string> steps;
  bool seen = false;
  // Until `last` has been seen each wait may take kWait; afterwards each further packet restarts
  // the shorter grace time. The loop ends at the first wait that brings nothing, so a missing
  // `last` ends in the failed expectation below and not in a hang.
  while (auto p = peer.NextPacket(seen ? kGraceMs : kWait)) {
    // Packets read through here need a string under "step"; the conversion throws for anything
    // else.
    steps.insert((*p)["data"]["step"].get<std::string>());
    if ((*p)["data"]["step"] == last) seen = true;
  }
  EXPECT_TRUE(seen) << "no packet \"" << last << "\"";
  return steps;
}

// A responder of this process: records the query data and answers `reply`.
struct LocalResponder {
  // Guards `asked` and `reply`, which the registered callback uses while the test thread may be
  // reading or resetting them.
  std::mutex mu;
  std::vector<json> asked;
  json reply;
};
// An id keeps its first registered callback, so a responder is made once per id and later calls
// merely reset it for the next test. The caller has to lock `mu` of the returned object before
// reading `asked`.
LocalResponder& ResponderFor(ipc::QueryId id, json reply) {
  static std::mutex mu;
  // The map and its responders are never deleted, because the registered callbacks keep raw
  // pointers to them beyond the end of a test.
  static auto* all = new std::map<int32_t, LocalResponder*>;
  std::lock_guard<std::mutex> lock(mu);
  auto& r = (*all)[static_cast<int32_t>(id)];
  if (!r) {
    r = new LocalResponder;
    // The callback captures this copy of the pointer by value; r is a reference to the map's slot
    // and would not do for a callback that outlives this call.
    LocalResponder* self = r;
    IpcManager::Instance().query_responser()->Register(id, [self](const json& data) {
      std::lock_guard<std::mutex> l(self->mu);
      self->asked.push_back(data);
      return self->reply;
    });
  }
  // The outer lock covers the map alone. The responder's own lock is needed here as well, since
  // its callback may be running while the old questions are cleared.
  std::lock_guard<std::mutex> l(r->mu);
  r->asked.clear();
  r->reply = std::move(reply);
  return *r;
}

// The installer's log of this test's root so far (the logger writes on its own thread).
std::string LogSoFar() { return kestrio::test::ReadFile(sysroot::ToNative(Logger::Instance().path())); }

// Each poll reads the whole log again and accepts a match anywhere in it, so a line written before
// the call counts too.
bool LogShows(const std::string& text, int timeout_ms = kWait) {
  return WaitUntil([&] { return LogSoFar().find(text) != std::string::npos; }, timeout_ms);
}

}  // namespace

// Three peers share the kind 20001 and therefore one channel. A packet for everyone, one for a
// single process id and a closing marker go through it in turn, and each peer's list of steps
// shows what its filter let pass.
TEST_F(IpcTest, BroadcastReachesThreeReceiversAndAProcessIdOnlyItsOwn) {
  StartWithoutReceiver();
  std::vector<std::unique_ptr<IpcPeer>> peers;
  for (int i = 0; i < 3; ++i) peers.push_back(std::make_unique<IpcPeer>(std::vector<std::string>{"--kind", "20001", "--msg", "80001"}));

  IpcPacket all(ClientType::DudivIzu, 80001, json{{"step", "all"}, {"text", "Grüße"}}, false);
  ASSERT_TRUE(SendPacket(all, false));
  for (auto& peer : peers) {
    auto p = peer->NextPacket();
    ASSERT_TRUE(p);
    // Both sides are compared as parsed JSON, so the way the peer prints the packet does not
    // matter.
    EXPECT_EQ(*p, json::parse(all.Dump())) << "every receiver gets the packet as sent";
  }

  IpcPacket one(ClientType::DudivIzu, 80001, json{{"step", "one"}}, false);
  one.to_process_id = peers[1]->pid();
  ASSERT_TRUE(SendPacket(one, false)) << "the channel takes it; the other receivers drop it";
  // The marker gives every peer something to wait for. Peers 0 and 2 can then show that "one" did
  // not come without waiting the full time for a packet that is not expected.
  ASSERT_TRUE(SendPacket(IpcPacket(ClientType::DudivIzu, 80001, json{{"step", "end"}}, false), false));

  EXPECT_EQ(StepsThrough(*peers[0], "end"), (std::multiset<std::string>{"end"}));
  EXPECT_EQ(StepsThrough(*peers[1], "end"), (std::multiset<std::string>{"one", "end"}));
  EXPECT_EQ(StepsThrough(*peers[2], "end"), (std::multiset<std::string>{"end"}));
  QuitAll({peers[0].get(), peers[1].get(), peers[2].get()});
  IpcManager::Instance().Shutdown();
}

// The test process and the peer have the same kind, so both listen on the Installer channel and
// the sender's process id decides what counts as an own packet. The flag for sending to self lifts
// that rule for the sender and changes nothing for the other process.
TEST_F(IpcTest, OwnPacketsAreSkippedUnlessSentToSelf) {
  Recorder& here = Recorder::For(300);
  IpcManager::Instance().Init(ClientType::Installer);
  IpcPeer peer({"--kind", "10008", "--msg", "300"});

  ASSERT_TRUE(SendPacket(IpcPacket(ClientType::Installer, 300, json{{"step", "not to self"}}, false), false));
  ASSERT_TRUE(SendPacket(IpcPacket(ClientType::Installer, 300, json{{"step", "to self"}}, true), false));
  EXPECT_EQ(StepsThrough(peer, "to self"), (std::multiset<std::string>{"not to self", "to self"}))
      << "another process of the kind gets both";

  // Sent without the self flag, so the peer has to skip it while this process receives it as its
  // second packet.
  ASSERT_TRUE(peer.Send({{"to", 10008}, {"msg_id", 300}, {"data", {{"step", "from the peer"}}}}));
  ASSERT_TRUE(here.WaitFor(2));
  EXPECT_FALSE(peer.NextPacket(kGraceMs)) << "the peer skipped its own packet";
  // WaitFor(2) returns as soon as two packets are there; the pause gives a wrongly delivered "not
  // to self" time to arrive before the set is built.
  std::this_thread::sleep_for(std::chrono::milliseconds(kGraceMs));
  std::multiset<std::string> got;
  for (auto& d : here.Data()) got.insert(d["step"].get<std::string>());
  EXPECT_EQ(got, (std::multiset<std::string>{"to self", "from the peer"}));

  IpcManager::Instance().Shutdown();
  QuitAll({&peer});
}

TEST_F(IpcTest, QueriesAnsweredAcrossProcesses) {
  // This process asks a download-only peer ...
  LocalResponder& mine = ResponderFor(ipc::QueryId::StopDownload, json{{"stopped", true}});
  IpcManager::Instance().Init(ClientType::Installer);
  // This peer gives null for query 50001 and an object for 777, so both an empty and a filled
  // answer can be told apart from what the caller gets.
  IpcPeer peer({"--kind", "10011", "--answer", "50001", "null", "--answer", "777", R"({"ok":true,"名":"值"})"});

  auto t0 = Clock::now();
  auto r = ipc::IpcQuerier::Query(ClientType::InstallerDownloader, ipc::QueryId::StopDownload, QueryStopDownload{7},
                                  5000, false)
               .get();
  // An unanswered query takes about 6000 ms, so staying under 2000 ms shows that the reply itself
  // ended the wait.
  EXPECT_LT(MsSince(t0), 2000) << "an answer ends the wait at once";
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_null());
  EXPECT_EQ(peer.Expect("QUERY"), R"({"channel_id":7})");

  // A request without a channel id travels as null and not as an object with an empty member, as
  // the peer's QUERY line shows.
  r = ipc::IpcQuerier::Query(ClientType::InstallerDownloader, ipc::QueryId::StopDownload, QueryStopDownload{}, 5000, false).get();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_null());
  EXPECT_EQ(peer.Expect("QUERY"), "null");

  r = ipc::IpcQuerier::Query(ClientType::InstallerDownloader, static_cast<ipc::QueryId>(777), json{{"x", 1}}, 5000, false).get();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, json::parse(R"({"ok":true,"名":"值"})"));
  EXPECT_EQ(peer.Expect("QUERY"), R"({"x":1})");

  // The reply on the wire is the bare JSON text and a NUL.
  channel::Channel reply;
  // The reply channel has to be open before the query is sent, or the answer would have nowhere to
  // go. The query is built by hand so that the raw reply bytes can be read here, which IpcQuerier
  // would already have parsed.
  ASSERT_TRUE(reply.Connect("probe-reply", channel::Namespace::Local, channel::Mode::Receiver));
  IpcPacket q(ClientType::InstallerDownloader, ipc::kQueryMsgId,
              ipc::QueryRequest{ipc::QueryId::StopDownload, nullptr}.ToJson(), false);
  q.response_channel = "probe-reply";
  ASSERT_TRUE(SendPacket(q, false));
  // The explicit length of 5 keeps the NUL in the expected string; without it the constructor
  // would stop after the four letters.
  EXPECT_EQ(reply.Receive(kWait), std::string("null\0", 5));
  // The probe's channel has to be closed before the segments are counted at the end of this test.
  reply.Disconnect();
  EXPECT_EQ(peer.Expect("QUERY"), "null");

  // ... and the peer asks this process.
  peer.Command("query", {{"to", 10008}, {"query_id", 50001}, {"data", {{"channel_id", 9}}}, {"timeout", 5000}});
  auto line = peer.Expect("REPLY");
  ASSERT_TRUE(line);
  // The word before the first space is cut off and the rest compared as text, so key order and
  // spacing count here.
  EXPECT_EQ(line->substr(line->find(' ') + 1), R"({"stopped":true})");
  {
    std::lock_guard<std::mutex> l(mine.mu);
    EXPECT_EQ(mine.asked, (std::vector<json>{json{{"channel_id", 9}}}));
  }

  // Reply channels are gone once their query ended: only the two listeners' channels remain.
  EXPECT_TRUE(WaitUntil([] { return IpcManager::Instance().handlers_in_flight() == 0; }));
  EXPECT_EQ(channel_test::Segments().size(), 2u);
  IpcManager::Instance().Shutdown();
  QuitAll({&peer});
}

TEST_F(IpcTest, UnansweredQueryEndsAfterAboutSixSeconds) {
  StartWithoutReceiver();
  IpcPeer silent({"--kind", "10011"});  // listens, answers nothing
  auto t0 = Clock::now();
  auto r = ipc::IpcQuerier::Query(ClientType::InstallerDownloader, ipc::QueryId::StopDownload, QueryStopDownload{7},
                                  5000, false)
               .get();
  const auto ms = MsSince(t0);
  // The result holds a JSON null even though no answer came, so a caller cannot tell a timeout
  // from a peer that answered null.
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_null());
  // A 5000 ms limit checked at 2000 ms wake-ups: the third empty wait ends it.
  EXPECT_GE(ms, 5900);
  // After two empty waits 4000 ms have passed, which is still below the limit of 5000, so a third
  // follows and ends near 6000. A fourth would end near 8000 and fail here.
  EXPECT_LT(ms, 7500);
  IpcManager::Instance().Shutdown();
  QuitAll({&silent});
}

// Two senders are killed, one while flooding and one while holding the channel's lock. Afterwards
// a message from another process and one from this process both have to arrive, which shows that
// neither the lock nor a half-written message blocks the channel.
TEST_F(IpcTest, PeerKilledInTheMiddleOfSendingLeavesTheChannelUsable) {
  Recorder& here = Recorder::For(600);
  IpcManager::Instance().Init(ClientType::Installer);
  {
    IpcPeer flooder({});
    flooder.Command("flood", {{"to", 10008}, {"msg_id", 600}});
    ASSERT_TRUE(flooder.Expect("FLOODING"));
    // Twenty received packets show that the flood is well under way before the kill.
    ASSERT_TRUE(here.WaitFor(20));
    flooder.process().Kill(SIGKILL);
    // A process ended by a signal is reported as 128 plus the signal number, here 128 + 9 = 137.
    EXPECT_EQ(flooder.process().Wait(kWait), 128 + SIGKILL);
  }
  {
    // A sender that dies holding the channel's lock with half a message written.
    kestrio::test::PeerProcess holder(kestrio::test::FixturePath("channel_peer"), {"hold-lock", "Local", "Installer"});
    // Waiting for this line makes sure that the lock is held at the moment of the kill; killed
    // earlier, the process would leave nothing to recover from.
    ASSERT_EQ(holder.ReadLine(kWait), "LOCKED");
    holder.Kill(SIGKILL);
    EXPECT_EQ(holder.Wait(kWait), 128 + SIGKILL);
  }
  ASSERT_TRUE(WaitUntil([] { return IpcManager::Instance().handlers_in_flight() == 0; }));
  // Entries from this position on are examined one by one below. Flood messages that arrive after
  // the count was taken fall into that range and are checked too.
  const size_t before = here.Packets().size();

  IpcPeer sender({});
  ASSERT_TRUE(sender.Send({{"to", 10008}, {"msg_id", 600}, {"data", {{"after", "kill"}}}}));
  // The self flag is needed because this process is both sender and receiver.
  ASSERT_TRUE(SendPacket(IpcPacket(ClientType::Installer, 600, json{{"after", "kill"}}, true), false));
  // Flood messages already queued in the channel may still be coming in (no handler running is
  // not an empty channel), so the two new messages are counted rather than looked for at fixed
  // places; whatever else arrives must be one of the flooder's whole messages.
  const json after_kill = {{"after", "kill"}};
  const auto count_after_kill = [&] {
    // The data is taken once into a local, so that begin and end belong to the same container.
    const auto data = here.Data();
    return std::count(data.begin(), data.end(), after_kill);
  };
  ASSERT_TRUE(WaitUntil([&] { return count_after_kill() >= 2; }));
  // The wait above accepts two or more; this check fails if either message has been handled twice
  // by now.
  EXPECT_EQ(count_after_kill(), 2);
  const auto data = here.Data();
  for (size_t i = before; i < data.size(); ++i) {
    if (data[i] == after_kill) continue;
    // A whole flood message is an object with the single numeric member "i"; a torn or mixed one
    // would not have that shape.
    EXPECT_TRUE(data[i].is_object() && data[i].size() == 1 && data[i].contains("i") && data[i]["i"].is_number())
        << data[i];
  }

  IpcManager::Instance().Shutdown();
  QuitAll({&sender});
}

// The parameter says whether the machine counts as elevated. The same steps run for both values,
// with the namespaces swapped.
class IpcNamespaceTest : public IpcTest, public ::testing::WithParamInterface<bool> {};

TEST_P(IpcNamespaceTest, ReceiversListenInTheNamespaceOfTheirElevation) {
  const bool elevated = GetParam();
  // Set before the layer and the peer start, because a receiver's namespace follows from the
  // elevation it finds then.
  root_.SetMachine("elevated", elevated);
  StartWithoutReceiver();
  IpcPeer peer({"--kind", "10008", "--msg", "700"});

  // The last argument selects the namespace, with true for Global. An elevated receiver listens in
  // Global and any other in Local, so the negated value addresses the side without a listener.
  EXPECT_FALSE(SendPacket(IpcPacket(ClientType::Installer, 700, json{{"step", "other namespace"}}, false), !elevated))
      << "nobody listens there";
  ASSERT_TRUE(SendPacket(IpcPacket(ClientType::Installer, 700, json{{"step", "its namespace"}}, false), elevated));
  auto p = peer.NextPacket();
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)["data"]["step"], "its namespace");
  EXPECT_EQ((*p)["uac"], elevated) << "the packet tells the sender's elevation";
  // Nothing more may follow: the refused packet must not have been kept and delivered late.
  EXPECT_FALSE(peer.NextPacket(kGraceMs));

  // The peer's own packets follow the same rule.
  IpcPeer sender({});
  // "global" is given explicitly in both commands, so the peer's own elevation does not choose the
  // namespace for it.
  EXPECT_FALSE(sender.Send({{"to", 10008}, {"msg_id", 700}, {"global", !elevated}, {"data", {{"step", "x"}}}}));
  EXPECT_TRUE(sender.Send({{"to", 10008}, {"msg_id", 700}, {"global", elevated}, {"data", {{"step", "y"}}}}));
  p = peer.NextPacket();
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)["data"]["step"], "y");
  IpcManager::Instance().Shutdown();
  QuitAll({&peer, &sender});
}

INSTANTIATE_TEST_SUITE_P(Elevation, IpcNamespaceTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Elevated" : "NotElevated"; });

TEST_F(IpcTest, TwoSystemRootsDoNotMeet) {
  // mkdtemp writes the real name over the six X characters, so the string has to be writable and
  // holds the actual path afterwards.
  std::string other = (root_.path().parent_path() / "kestrio-other-XXXXXX").string();
  ASSERT_TRUE(::mkdtemp(other.data()));
  // The temporary stream is closed at the end of the statement, so the file is complete before a
  // peer reads it.
  std::ofstream(std::filesystem::path(other) / "machine.json") << R"({"elevated": false})";
  // Given to `there` and `neighbour` alone. `here` runs in this test's root, so both roots have a
  // receiver of the same kind and message id, and the root is all that separates them.
  const std::vector<std::string> env{"KESTRIO_SYSROOT=" + other};
  {
    // The inner block ends the peers before the second root is removed.
    StartWithoutReceiver();
    IpcPeer there({"--kind", "10008", "--msg", "800"}, env);
    IpcPeer here({"--kind", "10008", "--msg", "800"});
    IpcPeer neighbour({}, env);

    ASSERT_TRUE(SendPacket(IpcPacket(ClientType::Installer, 800, json{{"step", "first root"}}, false), false));
    ASSERT_TRUE(neighbour.Send({{"to", 10008}, {"msg_id", 800}, {"data", {{"step", "second root"}}}}));
    EXPECT_EQ(StepsThrough(here, "first root"), (std::multiset<std::string>{"first root"}));
    EXPECT_EQ(StepsThrough(there, "second root"), (std::multiset<std::string>{"second root"}));
    IpcManager::Instance().Shutdown();
    QuitAll({&there, &here, &neighbour});
  }
  std::filesystem::remove_all(other);
}

TEST_F(IpcTest, ShutdownEndsTheReceiversWaitAtOnce) {
  Recorder& here = Recorder::For(950);
  IpcManager::Instance().Init(ClientType::Installer);
  // Gives the receiver thread time to enter its wait, so that the shutdown has a wait to
  // interrupt.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto t0 = Clock::now();
  IpcManager::Instance().Shutdown();
  const auto ms = MsSince(t0);
  // The receiver waits 2000 ms at a time; shutdown interrupts that wait instead of sitting it out
  // (a run would otherwise end up to two seconds late).
  EXPECT_LT(ms, 1000);
  EXPECT_FALSE(SendPacket(IpcPacket(ClientType::Installer, 950, json(1), true), false)) << "the layer is stopped";
  IpcPeer sender({});
  EXPECT_FALSE(sender.Send({{"to", 10008}, {"msg_id", 950}})) << "nobody listens any more";
  EXPECT_TRUE(here.Packets().empty());
  QuitAll({&sender});
}

TEST_F(IpcTest, ShutdownWaitsForTheHandlersInFlight) {
  // The action captures nothing and reaches the counters as statics. They stay on the heap because
  // handler threads are detached and may outlive the test; the two stores reset them for a
  // repeated run.
  static auto* running = new std::atomic<int>(0);
  static auto* finished = new std::atomic<int>(0);
  running->store(0);
  finished->store(0);
  Recorder& here = Recorder::For(900);
  here.SetAction([](const IpcPacket&) {
    running->fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    running->fetch_sub(1);
    finished->fetch_add(1);
  });
  IpcManager::Instance().Init(ClientType::Installer);
  IpcPeer sender({});
  ASSERT_TRUE(sender.Send({{"to", 10008}, {"msg_id", 900}, {"data", 1}}));
  ASSERT_TRUE(sender.Send({{"to", 10008}, {"msg_id", 900}, {"data", 2}}));
  // Both handlers have to be inside their sleep at the same moment for this to hold, so handling
  // one packet after the other would fail here.
  ASSERT_TRUE(WaitUntil([] { return running->load() == 2; })) << "each packet has its own handler thread";

  auto t0 = Clock::now();
  IpcManager::Instance().Shutdown();
  const auto ms = MsSince(t0);
  // Read right after Shutdown returned, with no waiting, so the handlers must have ended within
  // that call.
  EXPECT_EQ(finished->load(), 2) << "both handlers ended before the shutdown did";
  EXPECT_EQ(IpcManager::Instance().handlers_in_flight(), 0);
  EXPECT_LT(ms, 4000);
  QuitAll({&sender});
}

TEST_F(IpcTest, ShutdownKeepsItsBudgetWhenAHandlerOverruns) {
  static auto* started = new std::atomic<bool>(false);
  started->store(false);
  Recorder& here = Recorder::For(901);
  here.SetAction([](const IpcPacket&) {
    started->store(true);
    // Twice as long as the shutdown is willing to wait: the bounds below put its budget at about
    // 4000 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(8000));  // uses nothing that exit destroys
  });
  IpcManager::Instance().Init(ClientType::Installer);
  ASSERT_TRUE(SendPacket(IpcPacket(ClientType::Installer, 901, json(1), true), false));
  ASSERT_TRUE(WaitUntil([] { return started->load(); }));

  auto t0 = Clock::now();
  IpcManager::Instance().Shutdown();
  const auto ms = MsSince(t0);
  EXPECT_GE(ms, 3900);
  EXPECT_LT(ms, 4600);
  // The handler is still in its sleep when Shutdown gives up on it, and it stays in the count
  // until its thread ends.
  EXPECT_EQ(IpcManager::Instance().handlers_in_flight(), 1) << "it finishes on its own";
}

TEST_F(IpcTest, MalformedAndHostileMessagesAreDroppedWithoutHarm) {
  Recorder& here = Recorder::For(1000);
  // Two of the messages below carry this query id as a number together with a text reply channel,
  // so the responder shows how far they get.
  LocalResponder& responder = ResponderFor(static_cast<ipc::QueryId>(4711), json("pong"));
  IpcManager::Instance().Init(ClientType::Installer);

  channel::Channel raw;
  // Sending on the raw channel goes around SendPacket and IpcPacket, which could not produce most
  // of these messages.
  ASSERT_TRUE(raw.Connect("Installer", channel::Namespace::Local, channel::Mode::Sender));
  // Starts from a valid packet and replaces the given keys, so each message differs from a good
  // one in known places. The base data has n = 0, so a 0 among the results would reveal a packet
  // that got through.
  auto packet = [](json extra) {
    json j{{"data", {{"n", 0}}}, {"from", 10011}, {"msg_id", 1000}, {"to", 10008}};
    for (auto& [k, v] : extra.items()) j[k] = v;
    return j.dump();
  };
  // Well-formed JSON that is refused for its depth alone.
  const std::string deep = std::string(120000, '[') + std::string(120000, ']');
  std::string binary(4096, '\0');
  // 131 is odd, so each run of 256 bytes holds every byte value once, zeros included. The sequence
  // begins 7, 138.
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>((i * 131 + 7) & 0xff);
  const std::vector<std::string> hostile{
      "",
      std::string(1, '\0'),
      "{",
      "[]",
      binary,
      "{\"data\":" + deep + ",\"from\":1,\"msg_id\":1000,\"to\":10008}",
      packet({{"uac", "true"}}),
      packet({{"to", 10008.0 * 1e10}}),
      packet({{"to_process_id", -1}}),
      packet({{"from_process_id", "me"}}),
      packet({{"msg_id", json::array()}}),
      packet({{"to_process_id", static_cast<uint64_t>(::getpid()) + 1}}),
      packet({{"response_channel", 12}}),
      packet({{"msg_id", 9999}, {"response_channel", "r"}, {"data", {{"query_id", "4711"}, {"data", 1}}}}),
      packet({{"msg_id", 9999}, {"response_channel", "r"}, {"data", {{"query_id", 4712}, {"data", 1}}}}),
      packet({{"msg_id", 9999}, {"response_channel", std::string(1000, 'r')}, {"data", {{"query_id", 4711}, {"data", 1}}}}),
      packet({{"msg_id", 9999}, {"response_channel", "../../../dev/shm/x"}, {"data", {{"query_id", 4711}, {"data", 2}}}}),
      std::string(channel::kMaxMessageBytes, '{'),
  };
  // The channel takes each of these, up to its largest message size; dropping them is left to the
  // receiving side.
  for (const auto& m : hostile) ASSERT_TRUE(raw.Send(m, 0)) << raw.error();
  // Accepted: no NUL at all, text after the NUL, a payload near the channel's limit.
  const std::string big(200 * 1024, 'x');
  ASSERT_TRUE(raw.Send(packet({{"data", {{"n", 1}}}}), 0));
  // The length 9 counts the NUL and the eight characters after it. The text behind the NUL would
  // break the JSON if the reader looked at it.
  ASSERT_TRUE(raw.Send(packet({{"data", {{"n", 2}}}}) + std::string("\0{garbage", 9), 0));
  ASSERT_TRUE(raw.Send(packet({{"data", {{"n", 3}, {"big", big}}}}) + std::string(1, '\0'), 0));

  ASSERT_TRUE(here.WaitFor(3));
  ASSERT_TRUE(WaitUntil([] { return IpcManager::Instance().handlers_in_flight() == 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(kGraceMs));
  std::set<int> got;
  for (auto& d : here.Data()) got.insert(d["n"].get<int>());
  EXPECT_EQ(got, (std::set<int>{1, 2, 3}));
  // The set above hides repeats, so the number of packets is checked separately.
  EXPECT_EQ(here.Packets().size(), 3u);
  {
    std::lock_guard<std::mutex> l(responder.mu);
    // Of the four query messages, the one with a text id cannot be read and 4712 has no responder.
    // The other two reach it with data 1 and 2.
    EXPECT_EQ(responder.asked.size(), 2u) << "the responder ran; its replies had nowhere to go";
  }
  IpcManager::Instance().Shutdown();
}

TEST_F(IpcTest, HandlersInFlightAreBoundedAndAPacketPastTheBoundWaitsOrIsDropped) {
  // Blocks the handlers until the test opens it. `running` and `most` count them from the inside,
  // independently of handlers_in_flight().
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int running = 0;
    int most = 0;
  };
  static auto* gate = new Gate;  // handler threads are detached: never destroyed
  {
    std::lock_guard<std::mutex> l(gate->mu);
    gate->open = false;
    gate->running = gate->most = 0;
  }
  Recorder& here = Recorder::For(903);
  here.SetAction([](const IpcPacket&) {
    std::unique_lock<std::mutex> l(gate->mu);
    // The peak is updated under the same lock as the count, so no short overlap is missed.
    gate->most = std::max(gate->most, ++gate->running);
    gate->cv.wait(l, [] { return gate->open; });
    --gate->running;
  });
  Logger::Instance().Init("kestrio_install");
  IpcManager::Instance().Init(ClientType::Installer);
  // With the bound of 64 this makes 100 packets: 64 occupy the handlers, one is dropped after its
  // wait and 99 are handled in the end.
  const int flood = ipc::kMaxHandlersInFlight + 36;
  for (int i = 0; i < flood; ++i)
    ASSERT_TRUE(SendPacket(IpcPacket(ClientType::Installer, 903, json(i), true), false)) << i;
  ASSERT_TRUE(WaitUntil([] { return IpcManager::Instance().handlers_in_flight() == ipc::kMaxHandlersInFlight; }));
  // The next packet waits for a place; while every handler stays busy it is dropped in the end.
  EXPECT_TRUE(LogShows("ipc packet 903 dropped: 64 handlers still running after 10000 ms",
                       kWait + static_cast<int>(ipc::kHandlerPlaceWaitMs)));
  EXPECT_EQ(IpcManager::Instance().handlers_in_flight(), ipc::kMaxHandlersInFlight);
  {
    std::lock_guard<std::mutex> l(gate->mu);
    // Set under the lock, so a handler cannot check the flag and then miss the wake-up. The gate
    // has to open within the next packet's own 10000 ms wait, or a second packet would be dropped
    // and the expected 99 would not be reached.
    gate->open = true;
  }
  gate->cv.notify_all();
  // The rest waited their turn: all but the one dropped are handled, never more than the bound at once.
  ASSERT_TRUE(here.WaitFor(flood - 1));
  ASSERT_TRUE(WaitUntil([] { return IpcManager::Instance().handlers_in_flight() == 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(kGraceMs));
  // Checked after a pause, so the packet that was logged as dropped has had time to show up if it
  // were handled after all.
  EXPECT_EQ(here.Packets().size(), static_cast<size_t>(flood - 1));
  {
    std::lock_guard<std::mutex> l(gate->mu);
    // Equality shows both that the bound was reached and that it was not exceeded.
    EXPECT_EQ(gate->most, ipc::kMaxHandlersInFlight);
  }
  IpcManager::Instance().Shutdown();
  Logger::Instance().Uninit();
}

TEST_F(IpcTest, ChannelMadeSmallerByAPeerFailsSendAndReceiveWithALogLine) {
  Recorder& here = Recorder::For(904);
  Logger::Instance().Init("kestrio_install");
  IpcManager::Instance().Init(ClientType::Installer);
  ASSERT_TRUE(SendPacket(IpcPacket(ClientType::Installer, 904, json("before"), true), false));
  // One delivery first proves that the channel works, so the failures below come from the change
  // of size.
  ASSERT_TRUE(here.WaitFor(1));

  const std::string seg = channel::detail::SegmentName(channel::Namespace::Local, "Installer");
  // Opens the existing segment by name, as another process could. Without O_CREAT the call fails
  // if the name is wrong, so the test cannot shrink a segment of its own making.
  int fd = ::shm_open(seg.c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 4096), 0);
  ::close(fd);

  const std::string why = "channel segment has 4096 bytes (a channel needs " +
                          std::to_string(channel::detail::kSegmentBytes) + ")";
  // The sender sees the wrong size in its own call, while the receiver finds it on its own thread,
  // so the receiver's line has to be waited for.
  EXPECT_FALSE(SendPacket(IpcPacket(ClientType::Installer, 904, json("after"), true), false));
  EXPECT_TRUE(LogShows("ipc send on channel Installer failed: " + why));
  EXPECT_TRUE(LogShows("ipc receive on channel Installer failed: " + why));
  // Nothing is delivered, and the layer still stops in time.
  EXPECT_EQ(here.Packets().size(), 1u);
  IpcManager::Instance().Shutdown();
  // The log is read for counting after the layer and the logger have stopped, so no further line
  // can be added behind the count.
  Logger::Instance().Uninit();
  const std::string log = LogSoFar();
  size_t receive_lines = 0;
  // Each search starts one character past the previous hit, so every occurrence is counted once.
  for (size_t at = 0; (at = log.find("ipc receive on channel Installer failed", at)) != std::string::npos; ++at)
    ++receive_lines;
  EXPECT_EQ(receive_lines, 1u) << "said once, not at every wake-up";
}
