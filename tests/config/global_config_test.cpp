#include "global_config.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "common/logger.h"
#include "common/paths_config.h"
#include "common/utils/codec.h"
#include "common/utils/registry.h"
#include "common/utils/text.h"
#include "platform/registry/registry.h"
#include "platform/sysroot/sysroot.h"
#include "support/run_program.h"
#include "support/test_sysroot.h"
#include "support/unprivileged.h"

using kestrio::test::ReadFile;
using kestrio::test::TestSysroot;

namespace {

constexpr uint64_t kGiB = 1ull << 30;

// An installer-like file: some bytes, then a channel block.
std::string Block(const std::string& json, size_t pad = 0, bool lower = false, uint16_t magic = 3828,
                  int64_t length_delta = 0, const std::string* digits_override = nullptr) {
  // The digest covers the padding as well as the JSON, and the length field counts both: the 19
  // bytes of {"channel_id":2999} with a pad of 13 give a length of 32.
  std::string payload = json + std::string(pad, '\0');
  std::string digest = utils::TextMd5(payload);
  if (lower)
    for (auto& c : digest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (digits_override) digest = *digits_override;
  // length_delta changes only the field, not the payload, so a test can claim a length the file
  // does not have; minus the payload size gives 0.
  uint32_t len = static_cast<uint32_t>(static_cast<int64_t>(payload.size()) + length_delta);
  std::string t;
  // The trailer is 40 bytes: the magic in 2, low byte first (3828 is F4 0E), the length in 4, low
  // byte first, 32 digest characters, a NUL and a 1.
  t.push_back(static_cast<char>(magic & 0xFF));
  t.push_back(static_cast<char>(magic >> 8));
  for (int i = 0; i < 4; ++i) t.push_back(static_cast<char>((len >> (8 * i)) & 0xFF));
  t += digest.substr(0, 32);
  // Fills up a digest shorter than 32 characters with NULs, so that the last two bytes stay at
  // offsets 38 and 39. "ABC" leaves 29 to fill.
  t.resize(38, '\0');
  t.push_back('\0');
  t.push_back('\x01');
  return "MZ-program-bytes" + payload + t;
}

// The channel block with one byte of its trailer replaced.
std::string WithTrailerByte(std::string file, size_t offset, char byte) {
  file[file.size() - 40 + offset] = byte;
  return file;
}

std::string LogText() {
  // The path is resolved under whichever system root is current, so with a nested root this reads
  // that root's log. The tests stop the logger before they call this.
  return ReadFile(sysroot::ToNative(*sysroot::SpecialFolder(sysroot::Folder::Temp) +
                                    "Zanthem\\Kestrio\\kestrio_install.log"));
}

// The texts of the log lines written by one function, in order.
std::vector<std::string> LinesOf(const std::string& log, const std::string& function) {
  std::vector<std::string> out;
  // Keeps what follows the function's name: a line holding "][ReadChannelBlock]: compare magic
  // failed." gives "compare magic failed." Lines of other functions are skipped.
  const std::string mark = "][" + function + "]: ";
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(start, end - start);
    if (size_t at = line.find(mark); at != std::string::npos) out.push_back(line.substr(at + mark.size()));
    start = end + 1;
  }
  return out;
}

// root is a member, so it exists before SetUp starts the logger and goes only after TearDown has
// stopped it; the log thus lies in the test's own root. Tests that stop the logger themselves make
// TearDown stop it a second time.
struct ConfigTest : ::testing::Test {
  TestSysroot root;
  void SetUp() override {
    Logger::Instance().Init("kestrio_install");
    PathsConfig::Instance().Init(u"Kestrio");
  }
  void TearDown() override { Logger::Instance().Uninit(); }
  std::string WriteSelf(const std::string& bytes) {
    const auto p = root.path() / "self.exe";
    kestrio::test::WriteFile(p, bytes);
    return p.string();
  }
};

}  // namespace

TEST(ChannelJson, TypeRules) {
  struct Case { const char* json; bool ok; };
  // A fraction is cut off, but a value of the wrong type or out of range fails the whole text: -1
  // and 1e30 do not fit an unsigned id, and 4294967296 is 2^32, too large for 32 bits. A boolean
  // is accepted for create_desktop_link but not for channel_id or install_mode. Unknown keys are
  // ignored.
  const Case cases[] = {
      {R"({"channel_id": 2999, "install_mode": 1})", true},
      {R"({"channel_id": 2999.9})", true},
      {R"({"channel_id": true})", false},
      {R"({"channel_id": -1})", false},
      {R"({"channel_id": 1e30})", false},
      {R"({"install_mode": "2"})", false},
      {R"({"install_mode": true})", false},
      {R"({"install_mode": 4294967296})", false},
      {R"({"create_desktop_link": false})", true},
      {R"({"app_id": 5})", false},
      {R"({"carousel_image_url": ["a", 1]})", false},
      {R"({"carousel_image_url": ["a", "b"], "unknown": {"x": 1}})", true},
      {"[1, 2]", false},
      {"not json", false},
      {"", false},
  };
  for (const auto& c : cases) {
    InstallConfig cfg;
    std::string err;
    EXPECT_EQ(ParseInstallConfig(c.json, &cfg, &err), c.ok) << c.json;
    if (!c.ok) {
      EXPECT_FALSE(err.empty());
    }
  }
  InstallConfig cfg;
  std::string err;
  ASSERT_TRUE(ParseInstallConfig(R"({"channel_id": 2999.9, "create_desktop_link": false, "build_id": 7})", &cfg, &err));
  EXPECT_EQ(*cfg.channel_id, 2999u);
  EXPECT_EQ(*cfg.create_desktop_link, 0);
  EXPECT_EQ(*cfg.build_id, 7u);
  EXPECT_EQ(*cfg.pullup_type, 1) << "absent keys keep their defaults";
  // One bad key: nothing of the text is taken.
  InstallConfig bad;
  EXPECT_FALSE(ParseInstallConfig(R"({"channel_id": 5, "install_mode": "2"})", &bad, &err));
  EXPECT_EQ(*bad.channel_id, 2000u);
}

TEST(CommandLine, OptionRules) {
  // Both "--name value" and "--name=value" are accepted, also mixed for one option, where the
  // later one wins: 2, then 0. "--app-id=" is present with an empty value, which differs from an
  // absent option, and "-1" is taken as a value despite its dash.
  auto opts = ParseCommandLineOptions({"--mode", "abc", "--force-channel=123", "--app-id=", "--unknown", "x",
                                       "--pullup-type", "2", "--pullup-type=0", "--help", "--client-type", "-1"});
  ASSERT_NE(opts.Find("mode"), nullptr);
  EXPECT_EQ(*opts.Find("mode"), "abc");
  EXPECT_EQ(*opts.Find("force-channel"), "123");
  EXPECT_EQ(*opts.Find("app-id"), "");
  EXPECT_EQ(*opts.Find("pullup-type"), "0") << "the last of a repeated option";
  EXPECT_EQ(*opts.Find("client-type"), "-1");
  EXPECT_EQ(opts.Find("sdk-product"), nullptr);
  // A value missing at the end is not an error that loses the others.
  auto tail = ParseCommandLineOptions({"--install-ui", "1", "--mode"});
  EXPECT_EQ(*tail.Find("install-ui"), "1");

  struct N { const char* text; std::optional<int32_t> i32; std::optional<uint64_t> u64; };
  // The whole text must be a number, with no space or trailing letter. 4294967296 is 2^32, so it
  // fits 64 bits but not 32, and twenty nines exceed 2^64 - 1, which is about 1.8 * 10^19.
  const N numbers[] = {{"123", 123, 123u}, {"-1", -1, std::nullopt}, {"abc", std::nullopt, std::nullopt},
                       {"12x", std::nullopt, std::nullopt}, {"", std::nullopt, std::nullopt},
                       {" 1", std::nullopt, std::nullopt}, {"4294967296", std::nullopt, 4294967296u},
                       {"99999999999999999999", std::nullopt, std::nullopt}};
  for (const auto& n : numbers) {
    EXPECT_EQ(ParseInt32(n.text), n.i32) << n.text;
    EXPECT_EQ(ParseUint64(n.text), n.u64) << n.text;
  }
}

TEST_F(ConfigTest, ChannelBlockFailuresLogTheirOwnLine) {
  const std::string json = R"({"channel_id":2999})";
  const std::string short_digits = "ABC";
  const std::string bad_digit = "G" + utils::TextMd5(json).substr(1);
  const size_t over = (1u << 20) + 1 - json.size();  // a payload of 1 MiB and one byte
  struct Case { const char* what; std::optional<std::string> file; std::string log; };
  // In "L beyond the file" the field says 1019 bytes where the whole file has 75. In the 1 MiB
  // case the padding is really there and its digest is right, which leaves the size as the only
  // fault. The changed payload byte is at file offset 20, the fifth character of the JSON after 16
  // program bytes.
  const Case cases[] = {
      {"no file", std::nullopt, "GetFileSizeEx failed."},
      {"shorter than a trailer", "tiny", "ReadFile read magic block failed."},
      {"wrong magic", Block(json, 0, false, 1234), "compare magic failed."},
      {"L is 0", Block(json, 0, false, 3828, -static_cast<int64_t>(json.size())), "compare magic failed."},
      {"L beyond the file", Block(json, 0, false, 3828, 1000), "ReadFile failed."},
      {"payload over 1 MiB", Block(json, over), "install json too large: 1048577 bytes (at most 1048576)"},
      {"digits cut short", Block(json, 0, false, 3828, 0, &short_digits), "install json md5 mismatch"},
      {"a digit that is not hexadecimal", Block(json, 0, false, 3828, 0, &bad_digit), "install json md5 mismatch"},
      {"no NUL after the digits", WithTrailerByte(Block(json), 38, 'A'), "install json md5 mismatch"},
      {"payload changed", Block(json).replace(20, 1, "X"), "install json md5 mismatch"},
  };
  // SetUp left the logger running. It is stopped here so that each case can measure the log, start
  // the logger, and then see only the lines added after that.
  Logger::Instance().Uninit();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = c.file ? WriteSelf(*c.file) : (root.path() / "missing.exe").string();
    const size_t before = LogText().size();
    Logger::Instance().Init("kestrio_install");
    EXPECT_EQ(ReadChannelBlock(path), std::nullopt);
    Logger::Instance().Uninit();
    EXPECT_EQ(LinesOf(LogText().substr(before), "ReadChannelBlock"), std::vector<std::string>{c.log});
  }
}

TEST_F(ConfigTest, LargeChannelTextsAreCutInTheLogAndKeptWholeInTheRegistry) {
  // Accepted: a payload of exactly 1 MiB (JSON and NUL padding), with a text of 600 KiB in it.
  const std::string name(600 * 1024, 'n');
  const std::string json = R"({"channel_id":2999,"display_name":")" + name + "\"}";
  GlobalConfig cfg;
  cfg.SetSelfPath(WriteSelf(Block(json, (1u << 20) - json.size())));
  cfg.SetCommandLine({});
  cfg.Init();
  EXPECT_EQ(*cfg.channel_id, 2999u);
  EXPECT_EQ(*cfg.display_name, name);
  EXPECT_EQ(utils::RegReadString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Zanthem\\Kestrio", u"InstallSource", u""),
            utils::Utf8ToWide(json));
  // Refused: the same size of text that is not JSON, a long string token cut off at the end.
  GlobalConfig bad;
  bad.SetCommandLine({"--from-source", "{\"display_name\":\"" + std::string(700 * 1024, '\xE4')});
  bad.Init();
  EXPECT_EQ(*bad.display_name, "");
  Logger::Instance().Uninit();

  const auto source = LinesOf(LogText(), "InitInstallConfig");
  ASSERT_EQ(source.size(), 3u);
  // The logger cuts the whole line (time stamp and function included) and marks the cut.
  EXPECT_EQ(source[0].rfind("install source: " + json.substr(0, 3000), 0), 0u);
  EXPECT_NE(source[0].find(" [... cut, "), std::string::npos);
  EXPECT_LE(source[0].size(), Logger::kMaxLineBytes);
  EXPECT_EQ(source[1].substr(0, 16), "install source: ");
  EXPECT_LE(source[1].size(), 16u + 4096u);
  EXPECT_TRUE(utils::IsValidUtf8(source[1])) << "the cut never splits a character";
  EXPECT_EQ(source[2].rfind("parse install json failed: ", 0), 0u);
  EXPECT_LE(source[2].size(), 64u + 2 * 4096u);
  EXPECT_TRUE(utils::IsValidUtf8(source[2]));
}

TEST_F(ConfigTest, ChannelBlockWithPaddingAndLowerCaseDigest) {
  const std::string json = R"({"channel_id":2999,"install_mode":1})";
  // The 13 NULs are covered by the digest but are not part of the returned JSON, and the digest's
  // letter case is ignored.
  EXPECT_EQ(ReadChannelBlock(WriteSelf(Block(json, 13, true))), json);
  EXPECT_EQ(ReadChannelBlock(WriteSelf(Block(json))), json);
}

TEST_F(ConfigTest, NoBlockRunsOnDefaults) {
  GlobalConfig cfg;
  // The text is 46 bytes, longer than a 40-byte trailer, so the trailer is read and fails on its
  // magic, not on its size.
  cfg.SetSelfPath(WriteSelf("no block here at all, just program bytes......"));
  cfg.SetCommandLine({});
  cfg.Init();
  EXPECT_EQ(*cfg.channel_id, 2000u);
  EXPECT_EQ(*cfg.version, "1.0.0.0");
  EXPECT_EQ(*cfg.install_mode, 0);
  Logger::Instance().Uninit();
  const std::string log = LogText();
  EXPECT_NE(log.find("compare magic failed."), std::string::npos);
  EXPECT_NE(log.find("parse install json failed: "), std::string::npos);
  EXPECT_NE(log.find("[PullupType]: 1 [InstallMode]: 0"), std::string::npos);
}

TEST_F(ConfigTest, CommandLineOverBlockAndRegistryWrites) {
  const std::string json =
      R"({"channel_id":4294969296,"install_mode":1,"client_pseudo_protocol":"kestrio://x","app_id":"kestrio://x","carousel_image_url":["u1","u2"]})";
  GlobalConfig cfg;
  cfg.SetSelfPath(WriteSelf(Block(json)));
  cfg.SetCommandLine({"--mode", "abc", "--download-directory", "E:\\Down", "--sdk-product=partner", "--full-install=1"});
  cfg.Init();
  EXPECT_EQ(*cfg.install_mode, 1) << "a value that is not a number leaves the block's value";
  EXPECT_EQ(cfg.download_directory, u"E:\\Down");
  EXPECT_EQ(cfg.install_dir, u"C:\\Program Files\\Zanthem\\Kestrio") << "only the download folder changes";
  EXPECT_EQ(cfg.sdk_product, "partner");
  EXPECT_TRUE(cfg.full_install);
  ASSERT_EQ(cfg.carousel_images.size(), 2u);
  EXPECT_EQ(cfg.carousel_images[1].url, "u2");
  EXPECT_FALSE(cfg.carousel_images[1].ready);
  // The pseudo-protocol text loses only its first occurrence from the stored source.
  const std::string expected = R"({"channel_id":4294969296,"install_mode":1,"client_pseudo_protocol":"","app_id":"kestrio://x","carousel_image_url":["u1","u2"]})";
  EXPECT_EQ(cfg.install_source, expected);
  EXPECT_EQ(cfg.from_source, expected);

  const std::u16string key = u"SOFTWARE\\Zanthem\\Kestrio";
  EXPECT_EQ(utils::RegReadQword(HKEY_LOCAL_MACHINE, key, u"ChannelId"), 2000u) << "low 32 bits";
  // With no client type given, -1 is stored, which reads back as 2^64 - 1. Neither hive had one
  // before, so both receive it.
  EXPECT_EQ(utils::RegReadQword(HKEY_LOCAL_MACHINE, key, u"ClientType"), ~0ull);
  EXPECT_EQ(utils::RegReadQword(HKEY_CURRENT_USER, key, u"ClientType"), ~0ull);
  EXPECT_EQ(utils::RegReadString(HKEY_LOCAL_MACHINE, key, u"InstallSource", u""), utils::Utf8ToWide(expected));
}

TEST_F(ConfigTest, FromSourceReplacesTheBlockAndClientTypeIsKept) {
  const std::u16string key = u"SOFTWARE\\Zanthem\\Kestrio";
  // Written before Init, because an existing client type in the user hive stops both hives from
  // being written, even with --client-type 5 on the command line.
  utils::RegWriteQword(HKEY_CURRENT_USER, key, u"ClientType", 3);
  GlobalConfig cfg;
  cfg.SetSelfPath(WriteSelf(Block(R"({"channel_id":1})")));
  cfg.SetCommandLine({"--from-source", "{\"channel_id\":77,\"display_name\":\"\xFF\"}", "--client-type", "5"});
  cfg.Init();
  EXPECT_EQ(*cfg.channel_id, 77u);
  EXPECT_EQ(*cfg.display_name, "\xEF\xBF\xBD") << "invalid bytes become U+FFFD";
  EXPECT_EQ(utils::RegReadQword(HKEY_CURRENT_USER, key, u"ClientType"), 3u) << "an existing client type stays";
  EXPECT_EQ(utils::RegReadQword(HKEY_LOCAL_MACHINE, key, u"ClientType"), std::nullopt);
}

// Puts an engine of version 3.2.1.0 into the current system root.
void InstallEngine() {
  utils::RegWriteString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Zanthem\\Kestrio\\Kestrio", u"Version", u"3.2.1.0");
  utils::RegWriteString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Zanthem\\Kestrio", u"Version", u"3.2.1.0");
  const std::u16string dir = u"C:\\Program Files\\Zanthem\\Kestrio\\Application\\3.2.1.0";
  kestrio::test::WriteFile(sysroot::ToNative(dir + u"\\KestrioStore.exe"), "x");
  kestrio::test::WriteFile(sysroot::ToNative(dir + u"\\Kestrio.exe"), "x");
}

TEST_F(ConfigTest, EngineInstalledWritesNothing) {
  const std::u16string key = u"SOFTWARE\\Zanthem\\Kestrio";
  // Must come before Init, which then takes the channel block's settings into memory but leaves
  // ChannelId and InstallSource out of the registry.
  InstallEngine();
  GlobalConfig cfg;
  cfg.SetSelfPath(WriteSelf(Block(R"({"channel_id":2999})")));
  cfg.SetCommandLine({});
  cfg.Init();
  EXPECT_EQ(*cfg.channel_id, 2999u);
  EXPECT_EQ(utils::RegReadQword(HKEY_LOCAL_MACHINE, key, u"ChannelId"), std::nullopt);
  EXPECT_EQ(utils::RegReadString(HKEY_LOCAL_MACHINE, key, u"InstallSource", u"none"), u"none");
}

TEST_F(ConfigTest, FailedRegistryWritesAreLoggedAndTheRunGoesOn) {
  const std::string detail_hklm =
      "writes under HKLM\\SOFTWARE\\Zanthem\\Kestrio are made to fail (machine.json registry_fail_writes)";
  const std::string line = "write registry value failed: HKEY_LOCAL_MACHINE\\SOFTWARE\\Zanthem\\Kestrio value ";
  struct Case {
    const char* what;
    std::function<void(TestSysroot&)> setup;
    std::vector<std::string> lines;  // exact, or prefixes when `prefix_only`
    bool prefix_only;
  };
  // A failed write is logged once per value and does not stop the ones after it. With the user
  // hive refusing, only ClientType is reported, since the other two go to the machine hive. With a
  // corrupt database the three machine values are reported and nothing for the user hive. Only the
  // start of the line is compared there; that a reason follows is checked by length.
  const Case cases[] = {
      {"machine hive refuses writes",
       [](TestSysroot& r) { r.SetMachine("registry_fail_writes", {"HKLM\\SOFTWARE\\Zanthem\\Kestrio"}); },
       {line + "ChannelId: " + detail_hklm, line + "ClientType: " + detail_hklm, line + "InstallSource: " + detail_hklm},
       false},
      {"user hive refuses writes",
       [](TestSysroot& r) { r.SetMachine("registry_fail_writes", {"HKCU\\SOFTWARE\\Zanthem"}); },
       {"write registry value failed: HKEY_CURRENT_USER\\SOFTWARE\\Zanthem\\Kestrio value ClientType: writes under "
        "HKCU\\SOFTWARE\\Zanthem are made to fail (machine.json registry_fail_writes)"},
       false},
      {"corrupt database",
       [](TestSysroot& r) { kestrio::test::WriteFile(r.path() / "registry.db", std::string(8192, 'x')); },
       {line + "ChannelId: ", line + "ClientType: ", line + "InstallSource: "},
       true},
  };
  Logger::Instance().Uninit();  // each case logs into its own root
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestSysroot fresh;
    c.setup(fresh);
    // Started only after setup and with the fresh root current, so the log goes there; it is
    // stopped again before that root goes away. The self file still lies in the fixture's root.
    Logger::Instance().Init("kestrio_install");
    GlobalConfig cfg;
    cfg.SetSelfPath(WriteSelf(Block(R"({"channel_id":2999})")));
    cfg.SetCommandLine({});
    cfg.Init();
    EXPECT_EQ(*cfg.channel_id, 2999u) << "the run goes on with its settings";
    Logger::Instance().Uninit();
    const auto got = LinesOf(LogText(), "LogFailedRegistryWrite");
    ASSERT_EQ(got.size(), c.lines.size());
    for (size_t i = 0; i < got.size(); ++i) {
      if (c.prefix_only) {
        EXPECT_EQ(got[i].substr(0, c.lines[i].size()), c.lines[i]);
        EXPECT_GT(got[i].size(), c.lines[i].size()) << "the reason is given";
      } else {
        EXPECT_EQ(got[i], c.lines[i]);
      }
    }
  }
}

TEST_F(ConfigTest, WritesToARegistryTheUserMayNotChangeAreLogged) {
  // A root user may write to a file whatever its mode, so the chmod below would prevent nothing
  // for it.
  KESTRIO_UNPRIVILEGED_ONLY();
  // Made by another process, so that this one holds no connection that the mode would not bind.
  ASSERT_EQ(kestrio::test::RunProgram(kestrio::test::BinPath("kreg"), {"add", "HKCU\\SOFTWARE\\Other", "/v", "x", "/d", "1"})
                .exit_code,
            0);
  const std::string db = registry::DatabasePath();
  ASSERT_EQ(::chmod(db.c_str(), 0444), 0);
  Logger::Instance().Uninit();
  Logger::Instance().Init("kestrio_install");
  GlobalConfig cfg;
  cfg.SetSelfPath(WriteSelf(Block(R"({"channel_id":2999})")));
  cfg.SetCommandLine({});
  cfg.Init();
  Logger::Instance().Uninit();
  const auto got = LinesOf(LogText(), "LogFailedRegistryWrite");
  ASSERT_EQ(got.size(), 3u) << LogText();
  const std::string line = "write registry value failed: HKEY_LOCAL_MACHINE\\SOFTWARE\\Zanthem\\Kestrio value ";
  const char* names[] = {"ChannelId", "ClientType", "InstallSource"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].rfind(line + names[i] + ": ", 0), 0u) << got[i];
    EXPECT_NE(got[i].find(db), std::string::npos) << "names the database: " << got[i];
  }
}

TEST_F(ConfigTest, SsdTakesTheInstallFolderOnlyAbove20GiB) {
  for (uint64_t gib : {20ull, 21ull}) {
    // D has 5 bytes more than 20 GiB in the first round and is still refused, so free space counts
    // in whole GiB: 20 is not above 20, 21 is. E has the most space and is no SSD, and it takes
    // the data in both rounds.
    root.WriteDrives({{"C", {{"path", "drive_c"}, {"fixed", true}, {"fs", "NTFS"}, {"ssd", false}, {"usb", false},
                             {"disk", 0}, {"free_bytes", 10 * kGiB}}},
                      {"D", {{"path", "drive_d"}, {"fixed", true}, {"fs", "NTFS"}, {"ssd", true}, {"usb", false},
                             {"disk", 1}, {"free_bytes", gib * kGiB + 5}}},
                      {"E", {{"path", "drive_e"}, {"fixed", true}, {"fs", "NTFS"}, {"ssd", false}, {"usb", false},
                             {"disk", 2}, {"free_bytes", 500 * kGiB}}}});
    for (const char* d : {"drive_d", "drive_e"}) std::filesystem::create_directories(root.path() / d);
    GlobalConfig cfg;
    cfg.ChooseInstallDirectories();
    EXPECT_EQ(cfg.data_dir, u"E:\\KestrioData") << gib;
    EXPECT_EQ(cfg.download_directory, u"E:\\KestrioData\\Component");
    EXPECT_EQ(cfg.ssd_drives, std::vector<char16_t>{u'D'});
    if (gib == 21) {
      EXPECT_EQ(cfg.install_dir, u"D:\\Program Files\\Zanthem\\Kestrio");
      EXPECT_EQ(cfg.ssd_install_drive, u'D');
    } else {
      EXPECT_EQ(cfg.install_dir, u"E:\\Program Files\\Zanthem\\Kestrio");
      EXPECT_EQ(cfg.ssd_install_drive, 0);
    }
  }
}

TEST(Predicates, EngineInstalledIsProbedOncePerSystemRoot) {
  PathsConfig::Instance().Init(u"Kestrio");
  {
    TestSysroot bare;
    EXPECT_FALSE(IsEngineInstalledCached());
    InstallEngine();
    bare.SetMachine("elevated", true);  // the root's facts read again: still the same machine
    // The engine is there by now, but the cached false is returned; it takes another root to cause
    // a new probe.
    EXPECT_FALSE(IsEngineInstalledCached()) << "the first answer stays for the run";
  }
  // Another machine (a test's next system root) is probed afresh, whatever ran before.
  TestSysroot installed;
  InstallEngine();
  EXPECT_TRUE(IsEngineInstalledCached());
}

TEST(Predicates, HandOverAndPartnerSource) {
  // g_config is shared with the other tests in the process, so a copy is kept and put back at the
  // end. The checks in between use EXPECT, because an ASSERT that fails would return early and
  // skip that.
  GlobalConfig saved = *g_config;
  struct Case { const char* app_id; int32_t pullup; bool hand_over; };
  // In these cases handing over needs a non-empty app_id and a pullup type of 0: com.game passes
  // with 0 and not with 2. The id com.dudivizu.install.x is refused even with 0.
  const Case cases[] = {{"", 0, false}, {"com.dudivizu.install.x", 0, false}, {"com.game", 0, true}, {"com.game", 2, false}};
  for (const auto& c : cases) {
    g_config->app_id = c.app_id;
    g_config->app_pullup_type = c.pullup;
    EXPECT_EQ(ShouldHandOverApp(), c.hand_over) << c.app_id;
  }
  g_config->source_trace = "DudivIzu";
  EXPECT_TRUE(IsPartnerSdkSource());
  g_config->source_trace = "dudivizu";
  EXPECT_FALSE(IsPartnerSdkSource());
  *g_config = saved;
  EXPECT_EQ(AppSettingDefault("PreDownloadSwitch"), 1);
}
