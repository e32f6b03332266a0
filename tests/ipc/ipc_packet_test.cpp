// Packets, peer kinds, the wire reader, the filters and registration, within one process.

#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

#include "common/ipc/ipc_manager.h"
#include "common/ipc/ipc_packet.h"
#include "impl/install_interface.h"
#include "ipc/ipc_test_util.h"
#include "platform/channel/channel.h"

using ipc::ClientType;
using ipc::IpcPacket;
using ipc_test::IpcTest;
using json = nlohmann::json;

namespace {

// Sets the own kind without starting a receiver (kind 10007 is named "UNKNOWN").
void SetOwnKindWithoutReceiver() { ipc::IpcManager::Instance().Init(ClientType::Reserved); }

}  // namespace

// The numbers are written out and cast, so the table pins the wire values themselves and would
// notice an enumerator that was renumbered. The kinds 0 and 10007 belong to the table but share
// the name "UNKNOWN".
TEST(IpcPeerKinds, NamesOfTheNineteenKindsAndEverythingElseUnknown) {
  const std::vector<std::pair<int32_t, const char*>> table{
      {0, "UNKNOWN"},          {10001, "AppStore"},       {10002, "Emulator"},
      {10003, "Service"},      {10004, "Update"},         {10005, "Uninstall"},
      {10006, "Assistant"},    {10007, "UNKNOWN"},        {10008, "Installer"},
      {10009, "Launcher"},     {10010, "VirtualFileSystem"}, {10011, "InstallerDownloader"},
      {20001, "DudivIzu"},     {20002, "VevidAssistant"}, {30001, "RiridozazSdk"},
      {40001, "WelkAppstore"}, {50001, "VmtSdk"},         {60001, "BreltSdk"},
      {70001, "Netbar"},
  };
  for (auto [v, name] : table) EXPECT_EQ(ipc::ClientTypeName(static_cast<ClientType>(v)), name) << v;
  // Values just outside the known runs, such as 10000 and 10012, together with negative numbers
  // and both ends of the 32-bit range.
  for (int32_t v : {-1, 1, 10000, 10012, 20003, 80001, INT32_MAX, INT32_MIN})
    EXPECT_EQ(ipc::ClientTypeName(static_cast<ClientType>(v)), "UNKNOWN") << v;
  EXPECT_EQ(ipc::ClientTypeName(ClientType::InstallerDownloader), "InstallerDownloader");
}

// The fields are set in a different order from the one on the wire, and the keys of the payload
// are sorted as well. Receivers that compare text can rely on this form.
TEST(IpcPacketWire, DumpIsCompactSortedAndUnescaped) {
  IpcPacket p;
  p.from = ClientType::Installer;
  p.to = ClientType::DudivIzu;
  p.msg_id = 80001;
  p.data = json::parse(R"({"zeta":1,"alpha":"Grüße 漢字","mid":[true,null,1.5]})");
  p.uac = false;
  p.handle_self_ipc = true;
  p.unique_id = "0D1E2F30-4152-6374-8596-A7B8C9DAEBFC";
  p.from_process_id = 4242;
  p.to_process_id = 0;
  p.response_channel = "KestrioInstaller.exe-0D1E2F30-4152-6374-8596-A7B8C9DAEBFC";
  EXPECT_EQ(p.Dump(),
            R"({"data":{"alpha":"Grüße 漢字","mid":[true,null,1.5],"zeta":1},"from":10008,"from_process_id":4242,)"
            R"("handle_self_ipc":true,"msg_id":80001,)"
            R"("response_channel":"KestrioInstaller.exe-0D1E2F30-4152-6374-8596-A7B8C9DAEBFC","to":20001,)"
            R"("to_process_id":0,"uac":false,"unique_id":"0D1E2F30-4152-6374-8596-A7B8C9DAEBFC"})");

  // The optional fields are dropped when unset, but data, from, msg_id and to are written even
  // with their default values. These are the four keys that the reader demands.
  IpcPacket bare;
  bare.to = ClientType::AppStore;
  bare.msg_id = 10003;
  EXPECT_EQ(bare.Dump(), R"({"data":null,"from":0,"msg_id":10003,"to":10001})") << "unset fields are left out";
}

// The own kind is set once before the loop while the elevation changes inside it, so the uac field
// has to follow the machine's state after Init.
TEST_F(IpcTest, ConstructorFillsTheSenderFields) {
  SetOwnKindWithoutReceiver();
  for (bool elevated : {false, true}) {
    root_.SetMachine("elevated", elevated);
    IpcPacket p(ClientType::DudivIzu, 80001, json{{"k", "v"}}, false);
    EXPECT_EQ(p.from, ClientType::Reserved);
    EXPECT_EQ(p.to, ClientType::DudivIzu);
    EXPECT_EQ(p.msg_id, 80001);
    EXPECT_EQ(p.uac, elevated);
    EXPECT_EQ(p.handle_self_ipc, false);
    ASSERT_TRUE(p.unique_id);
    EXPECT_TRUE(std::regex_match(*p.unique_id, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));
    EXPECT_NE(*p.unique_id, "00000000-0000-0000-0000-000000000000");
    EXPECT_EQ(p.from_process_id, static_cast<uint64_t>(::getpid()));
    // 0 addresses any process of the kind; the filter lets it pass like the receiver's own id.
    EXPECT_EQ(p.to_process_id, 0u);
    EXPECT_FALSE(p.response_channel);
    // A second packet of the same process must get an id of its own.
    EXPECT_NE(IpcPacket(ClientType::DudivIzu, 1, nullptr, false).unique_id, p.unique_id);
    const std::string wire = p.Dump();
    EXPECT_EQ(wire.find("response_channel"), std::string::npos);
    EXPECT_NE(wire.find(R"("from":10007,"from_process_id":)"), std::string::npos) << wire;
  }
  // The manager is shared by the whole process, so the layer is stopped before the next test sets
  // its own kind.
  ipc::IpcManager::Instance().Shutdown();
}

TEST(IpcPacketWire, ReadBackWhatWasWritten) {
  IpcPacket p;
  p.from = ClientType::VmtSdk;
  p.to = ClientType::Installer;
  p.msg_id = -7;
  // The largest 64-bit unsigned value does not survive a detour through a signed integer or a
  // double, which would round it to 2^64. It is used in the payload and as a process id.
  p.data = json{{"app_id", "漢"}, {"n", 18446744073709551615ull}};
  p.uac = false;
  p.handle_self_ipc = true;
  p.unique_id = "U";
  p.from_process_id = 18446744073709551615ull;
  p.to_process_id = 99;
  p.response_channel = "R";
  // The length 17 counts the NUL and the 16 characters after it. The open brace would make the
  // text invalid if the reader went past the NUL.
  auto back = ipc::ReadPacket(p.Dump() + std::string("\0trailing bytes {", 17));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Dump(), p.Dump());
}

TEST(IpcPacketWire, ReaderDefaultsAndRejections) {
  // Missing optional keys take the reader's defaults; uac missing means "elevated".
  auto min = ipc::ReadPacket(R"({"data":{},"from":1,"msg_id":2,"to":3,"extra":"ignored"})");
  ASSERT_TRUE(min);
  EXPECT_EQ(min->uac, true);
  EXPECT_EQ(min->handle_self_ipc, false);
  EXPECT_EQ(min->from_process_id, 0u);
  EXPECT_EQ(min->to_process_id, 0u);
  EXPECT_FALSE(min->unique_id);
  EXPECT_FALSE(min->response_channel);
  EXPECT_EQ(static_cast<int32_t>(min->to), 3);

  // Fractions are cut towards zero: 10008.9 gives 10008 and -2.5 gives -2, where rounding down
  // would give -3. The form 1e4 counts as the whole number 10000.
  auto frac = ipc::ReadPacket(R"({"data":1,"from":10008.9,"msg_id":-2.5,"to":1e4,"to_process_id":3.0})");
  ASSERT_TRUE(frac) << "numbers are read like the payload records read them: fractions cut";
  EXPECT_EQ(static_cast<int32_t>(frac->from), 10008);
  EXPECT_EQ(frac->msg_id, -2);
  EXPECT_EQ(static_cast<int32_t>(frac->to), 10000);
  EXPECT_EQ(frac->to_process_id, 3u);

  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  // Most entries change one thing in a valid packet: a required key is missing, a value has the
  // wrong type, or a number is out of range. 2147483648 is one above the largest 32-bit integer
  // and 1.8446744073709552e19 is 2^64, one above the largest process id. A text starting with NUL
  // counts as empty, and a null response_channel is an error although a missing one is not.
  const std::vector<std::string> dropped{
      "",
      "not json",
      std::string(1, '\0') + R"({"data":1,"from":1,"msg_id":2,"to":3})",
      R"([1,2,3])",
      R"("text")",
      R"({"from":1,"msg_id":2,"to":3})",
      R"({"data":1,"msg_id":2,"to":3})",
      R"({"data":1,"from":1,"to":3})",
      R"({"data":1,"from":1,"msg_id":2})",
      R"({"data":1,"from":"10008","msg_id":2,"to":3})",
      R"({"data":1,"from":1,"msg_id":true,"to":3})",
      R"({"data":1,"from":1,"msg_id":2,"to":null})",
      R"({"data":1,"from":1,"msg_id":2,"to":2147483648})",
      R"({"data":1,"from":-2147483649,"msg_id":2,"to":3})",
      R"({"data":1,"from":1,"msg_id":1e300,"to":3})",
      R"({"data":1,"from":1,"msg_id":2,"to":3,"uac":"true"})",
      R"({"data":1,"from":1,"msg_id":2,"to":3,"uac":1})",
      R"({"data":1,"from":1,"msg_id":2,"to":3,"handle_self_ipc":"yes"})",
      R"({"data":1,"from":1,"msg_id":2,"to":3,"from_process_id":-1})",
      R"({"data":1,"from":1,"msg_id":2,"to":3,"to_process_id":"7"})",
      R"({"data":1,"from":1,"msg_id":2,"to":3,"to_process_id":1.8446744073709552e19})",
      R"({"data":1,"from":1,"msg_id":2,"to":3,"unique_id":5})",
      R"({"data":1,"from":1,"msg_id":2,"to":3,"response_channel":null})",
      R"({"data":1,"from":1,"msg_id":2,"to":3)",
      "{\"data\":\"\xff\xfe\",\"from\":1,\"msg_id\":2,\"to\":3}",
      R"({"data":)" + deep + R"(,"from":1,"msg_id":2,"to":3})",
  };
  // The deep entry is over 400000 characters long, so the failure message shows just its
  // beginning.
  for (const auto& m : dropped) EXPECT_FALSE(ipc::ReadPacket(m)) << m.substr(0, 120);

  // 100 levels pass and 200000 do not; the exact limit between them is not fixed by this test.
  const std::string nested = R"({"data":)" + std::string(100, '[') + std::string(100, ']') + R"(,"from":1,"msg_id":2,"to":3})";
  EXPECT_TRUE(ipc::ReadPacket(nested)) << "ordinary nesting is fine";
  EXPECT_TRUE(ipc::ReadPacket(R"({"data":"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[","from":1,"msg_id":2,"to":3})"))
      << "brackets inside strings do not count";
}

TEST(IpcPacketWire, TextThatIsNotUtf8IsNotSent) {
  IpcPacket p;
  p.to = ClientType::Installer;
  // The byte C3 opens a two-byte UTF-8 sequence, but 28 is no continuation byte, so the JSON
  // library refuses to write the string.
  p.data = std::string("\xc3\x28");
  EXPECT_THROW(p.Dump(), nlohmann::json::exception);
  // The exception from Dump() does not reach the caller of SendPacket; it becomes a plain false,
  // and so does an empty pointer.
  EXPECT_FALSE(ipc::SendPacket(p, true));
  EXPECT_FALSE(ipc::SendPacket(ipc::IpcPacketPtr(), true));
}

TEST_F(IpcTest, FiltersRejectInTheirOrder) {
  SetOwnKindWithoutReceiver();
  const uint64_t self = static_cast<uint64_t>(::getpid());
  // Any number different from the own id serves here; no process with it has to exist.
  const uint64_t other = self + 1;
  struct Case {
    ClientType to;
    std::optional<uint64_t> to_pid;
    std::optional<uint64_t> from_pid;
    std::optional<bool> self_ipc;
    // The text of the first filter that rejects the packet, or nothing if it passes.
    std::optional<std::string> reason;
  };
  // The order is kind, target process, own packet. The second case violates all three and reports
  // the kind; the fifth has a wrong target and is allowed to reach its sender, yet still reports
  // the pid. A missing target id is rejected although 0 is accepted, and a missing sender id does
  // not count as the own process.
  const std::vector<Case> cases{
      {ClientType::Installer, 0, other, {}, "Target client not matched."},
      {ClientType::Installer, other, self, {}, "Target client not matched."},
      {ClientType::Reserved, std::nullopt, other, {}, "Target pid not matched."},
      {ClientType::Reserved, other, other, {}, "Target pid not matched."},
      {ClientType::Reserved, other, self, true, "Target pid not matched."},
      {ClientType::Reserved, 0, self, {}, "Skip self ipc message."},
      {ClientType::Reserved, self, self, false, "Skip self ipc message."},
      {ClientType::Reserved, 0, self, true, std::nullopt},
      {ClientType::Reserved, self, other, {}, std::nullopt},
      {ClientType::Reserved, 0, other, false, std::nullopt},
      {ClientType::Reserved, 0, std::nullopt, {}, std::nullopt},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    IpcPacket p;
    p.to = cases[i].to;
    p.to_process_id = cases[i].to_pid;
    p.from_process_id = cases[i].from_pid;
    p.handle_self_ipc = cases[i].self_ipc;
    EXPECT_EQ(ipc::Filtered(p), cases[i].reason) << "case " << i;
  }
  ipc::IpcManager::Instance().Shutdown();
}

TEST(IpcRegistration, FirstHandlerForAnIdStays) {
  auto& m = ipc::IpcManager::Instance();
  // Registrations stay in the shared manager, so this id must not be used by another test of the
  // same process. Using it for a message and a query at once also shows that the two tables are
  // separate.
  EXPECT_TRUE(m.msg_handler()->Register(424201, [](const ipc::IpcPacketPtr&) { return true; }));
  EXPECT_FALSE(m.msg_handler()->Register(424201, [](const ipc::IpcPacketPtr&) { return false; }));
  EXPECT_TRUE(m.query_responser()->Register(static_cast<ipc::QueryId>(424201), [](const json&) { return json(1); }));
  EXPECT_FALSE(m.query_responser()->Register(static_cast<ipc::QueryId>(424201), [](const json&) { return json(2); }));
}

TEST(IpcQueryEnvelope, WrittenAndRead) {
  // A request with a channel id is written as an object, while one without becomes null in the
  // next check.
  ipc::QueryRequest r{ipc::QueryId::StopDownload, QueryStopDownload{7}};
  EXPECT_EQ(r.ToJson().dump(), R"({"data":{"channel_id":7},"query_id":50001})");
  EXPECT_EQ((ipc::QueryRequest{ipc::QueryId::StopDownload, QueryStopDownload{}}).ToJson().dump(),
            R"({"data":null,"query_id":50001})");
  auto back = ipc::QueryRequest::Read(json::parse(R"({"data":[1],"query_id":50001})"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->query_id, ipc::QueryId::StopDownload);
  EXPECT_EQ(back->data, json::parse("[1]"));
  // Both keys are required and the id must be a number that fits 32 bits. 4294967296 is 2^32,
  // which would turn into 0 if its upper bits were cut off.
  for (const char* bad : {R"({"query_id":50001})", R"({"data":1})", R"({"data":1,"query_id":"50001"})",
                          R"({"data":1,"query_id":4294967296})", R"([50001,1])", "null"})
    EXPECT_FALSE(ipc::QueryRequest::Read(json::parse(bad))) << bad;
}

TEST(IpcQuerier, ReplyChannelNameIsExeNameAndGuid) {
  const std::string a = ipc::MakeResponseChannel();
  // The first part is the name of this test's executable, so the pattern has to change together
  // with the name of the build target.
  EXPECT_TRUE(std::regex_match(a, std::regex("test_ipc_unit-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")))
      << a;
  EXPECT_NE(a, ipc::MakeResponseChannel());
}

TEST_F(IpcTest, SendPacketReachesTheChannelOfItsKindUntilTheLayerStops) {
  SetOwnKindWithoutReceiver();
  channel::Channel rx;
  ASSERT_TRUE(rx.Connect("Installer", channel::Namespace::Local, channel::Mode::Receiver)) << rx.error();
  channel::Channel unknown;
  // Both receivers are opened before anything is sent, because a send fails when nobody listens on
  // the channel.
  ASSERT_TRUE(unknown.Connect("UNKNOWN", channel::Namespace::Local, channel::Mode::Receiver)) << unknown.error();

  IpcPacket p(ClientType::Installer, 50002, json{{"code", 1}}, false);
  ASSERT_TRUE(ipc::SendPacket(p, false));
  EXPECT_FALSE(ipc::SendPacket(p, true)) << "nobody listens in Global";
  // Read straight from the channel, so the packet filters play no part and the exact bytes can be
  // compared.
  auto got = rx.Receive(ipc_test::kWait);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, p.Dump() + std::string(1, '\0')) << "the wire text and one NUL";

  p.to = static_cast<ClientType>(12345);
  // Sends through the overload that takes a shared pointer; the calls before it pass the packet
  // itself.
  ASSERT_TRUE(ipc::SendPacket(std::make_shared<IpcPacket>(p), false));
  EXPECT_EQ(unknown.Receive(ipc_test::kWait), p.Dump() + std::string(1, '\0')) << "kinds outside the table use UNKNOWN";

  ipc::IpcManager::Instance().Shutdown();
  p.to = ClientType::Installer;
  // The receiver is still open at this point, so the refusal comes from the stopped layer. The
  // empty receive that follows confirms that nothing was put on the channel.
  EXPECT_FALSE(ipc::SendPacket(p, false));
  EXPECT_EQ(rx.Receive(0), std::nullopt);
}

TEST_F(IpcTest, KindsNamedUnknownStartNoReceiver) {
  // The second round also shows that the layer can be started again after a shutdown.
  for (ClientType kind : {ClientType::Unknown, ClientType::Reserved}) {
    ipc::IpcManager::Instance().Init(kind);
    EXPECT_TRUE(channel_test::Segments().empty()) << "no channel was made";
    auto t0 = ipc_test::Clock::now();
    ipc::IpcManager::Instance().Shutdown();
    EXPECT_LT(ipc_test::MsSince(t0), 500) << "nothing to wait for";
  }
}

TEST_F(IpcTest, QueryWithNobodyListeningIsNullAtOnce) {
  SetOwnKindWithoutReceiver();
  auto t0 = ipc_test::Clock::now();
  auto reply = ipc::IpcQuerier::Query(ClientType::InstallerDownloader, ipc::QueryId::StopDownload,
                                      QueryStopDownload{1}, 5000, false)
                   .get();
  // The querier wakes every 2000 ms, so a result within 1500 ms means that it did not wait even
  // once after the failed send.
  EXPECT_LT(ipc_test::MsSince(t0), 1500);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->is_null());
  ipc::IpcManager::Instance().Shutdown();
}

TEST_F(IpcTest, QueryAfterTheStopIsNull) {
  SetOwnKindWithoutReceiver();
  ipc::IpcManager::Instance().Shutdown();
  channel::Channel rx;  // someone listens, but a stopped layer sends nothing
  // The receiver is in Global to match the last argument of the query, so a packet that was sent
  // would be found by the receive at the end.
  ASSERT_TRUE(rx.Connect("InstallerDownloader", channel::Namespace::Global, channel::Mode::Receiver));
  auto reply = ipc::IpcQuerier::Query(ClientType::InstallerDownloader, ipc::QueryId::StopDownload, nullptr, 5000, true).get();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->is_null());
  EXPECT_EQ(rx.Receive(0), std::nullopt);
}
