#include "global_config.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "common/logger.h"
#include "common/paths_config.h"
#include "common/utils/codec.h"
#include "common/utils/registry.h"
#include "common/utils/text.h"
#include "platform/sysroot/sysroot.h"
#include "support/test_sysroot.h"

using kestrio::test::ReadFile;
using kestrio::test::TestSysroot;

namespace {

constexpr uint64_t kGiB = 1ull << 30;

// An installer-like file: some bytes, then a channel block.
std::string Block(const std::string& json, size_t pad = 0, bool lower = false, uint16_t magic = 3828,
                  int64_t length_delta = 0, const std::string* digits_override = nullptr) {
  std::string payload = json + std::string(pad, '\0');
  std::string digest = utils::TextMd5(payload);
  if (lower)
    for (auto& c : digest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (digits_override) digest = *digits_override;
  uint32_t len = static_cast<uint32_t>(static_cast<int64_t>(payload.size()) + length_delta);
  std::string t;
  t.push_back(static_cast<char>(magic & 0xFF));
  t.push_back(static_cast<char>(magic >> 8));
  for (int i = 0; i < 4; ++i) t.push_back(static_cast<char>((len >> (8 * i)) & 0xFF));
  t += digest.substr(0, 32);
  t.resize(38, '\0');
  t.push_back('\0');
  t.push_back('\x01');
  return "MZ-program-bytes" + payload + t;
}

std::string LogText() {
  return ReadFile(sysroot::ToNative(*sysroot::SpecialFolder(sysroot::Folder::Temp) +
                                    "Zanthem\\Kestrio\\kestrio_install.log"));
}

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
  const N numbers[] = {{"123", 123, 123u}, {"-1", -1, std::nullopt}, {"abc", std::nullopt, std::nullopt},
                       {"12x", std::nullopt, std::nullopt}, {"", std::nullopt, std::nullopt},
                       {" 1", std::nullopt, std::nullopt}, {"4294967296", std::nullopt, 4294967296u},
                       {"99999999999999999999", std::nullopt, std::nullopt}};
  for (const auto& n : numbers) {
    EXPECT_EQ(ParseInt32(n.text), n.i32) << n.text;
    EXPECT_EQ(ParseUint64(n.text), n.u64) << n.text;
  }
}

TEST_F(ConfigTest, ChannelBlockFailuresLogAndKeepDefaults) {
  const std::string json = R"({"channel_id":2999})";
  const std::string short_digits = "ABC";
  struct Case { std::string file; const char* log; };
  const Case cases[] = {
      {"tiny", "ReadFile read magic block failed."},
      {Block(json, 0, false, 1234), "compare magic failed."},
      {Block(json, 0, false, 3828, -static_cast<int64_t>(json.size())), "compare magic failed."},  // L = 0
      {Block(json, 0, false, 3828, 1 << 30), "ReadFile failed."},  // L beyond the file
      {Block(json, 0, false, 3828, 0, &short_digits), "install json md5 mismatch"},
      {Block(json) .replace(20, 1, "X"), "install json md5 mismatch"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(ReadChannelBlock(WriteSelf(c.file)), std::nullopt);
  }
  EXPECT_EQ(ReadChannelBlock((root.path() / "missing.exe").string()), std::nullopt);
  Logger::Instance().Uninit();
  const std::string log = LogText();
  for (const auto& c : cases) EXPECT_NE(log.find(c.log), std::string::npos) << c.log;
  EXPECT_NE(log.find("GetFileSizeEx failed."), std::string::npos);
}

TEST_F(ConfigTest, ChannelBlockWithPaddingAndLowerCaseDigest) {
  const std::string json = R"({"channel_id":2999,"install_mode":1})";
  EXPECT_EQ(ReadChannelBlock(WriteSelf(Block(json, 13, true))), json);
  EXPECT_EQ(ReadChannelBlock(WriteSelf(Block(json))), json);
}

TEST_F(ConfigTest, NoBlockRunsOnDefaults) {
  GlobalConfig cfg;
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
  EXPECT_EQ(utils::RegReadQword(HKEY_LOCAL_MACHINE, key, u"ClientType"), ~0ull);
  EXPECT_EQ(utils::RegReadQword(HKEY_CURRENT_USER, key, u"ClientType"), ~0ull);
  EXPECT_EQ(utils::RegReadString(HKEY_LOCAL_MACHINE, key, u"InstallSource", u""), utils::Utf8ToWide(expected));
}

TEST_F(ConfigTest, FromSourceReplacesTheBlockAndClientTypeIsKept) {
  const std::u16string key = u"SOFTWARE\\Zanthem\\Kestrio";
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

TEST_F(ConfigTest, EngineInstalledWritesNothing) {
  const std::u16string key = u"SOFTWARE\\Zanthem\\Kestrio";
  utils::RegWriteString(HKEY_LOCAL_MACHINE, key + u"\\Kestrio", u"Version", u"3.2.1.0");
  const std::u16string dir = u"C:\\Program Files\\Zanthem\\Kestrio\\Application\\3.2.1.0";
  kestrio::test::WriteFile(sysroot::ToNative(dir + u"\\KestrioStore.exe"), "x");
  kestrio::test::WriteFile(sysroot::ToNative(dir + u"\\Kestrio.exe"), "x");
  GlobalConfig cfg;
  cfg.SetSelfPath(WriteSelf(Block(R"({"channel_id":2999})")));
  cfg.SetCommandLine({});
  cfg.Init();
  EXPECT_EQ(*cfg.channel_id, 2999u);
  EXPECT_EQ(utils::RegReadQword(HKEY_LOCAL_MACHINE, key, u"ChannelId"), std::nullopt);
  EXPECT_EQ(utils::RegReadString(HKEY_LOCAL_MACHINE, key, u"InstallSource", u"none"), u"none");
}

TEST_F(ConfigTest, SsdTakesTheInstallFolderOnlyAbove20GiB) {
  for (uint64_t gib : {20ull, 21ull}) {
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

TEST(Predicates, HandOverAndPartnerSource) {
  GlobalConfig saved = *g_config;
  struct Case { const char* app_id; int32_t pullup; bool hand_over; };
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
