/*
 * Checks the detector's vendor rules, report parser, registry cache, OpenGL probe and report
 * timing against a fake driver and a fixture that replaces the report tool. Env turns a GlSpec
 * into the detector's environment, with a clock fixed at kNow and a GlLog that records what the
 * driver was asked. The registry carries state from one detector to the next, so tests seed or
 * delete keys first and often build a second detector to see what was stored. Whether the report
 * runs depends on the executable's name and the age of the refresh record, and runs are counted
 * from the fixture's log.
 */
#include "env/graphic_info_detector.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/paths_config.h"
#include "common/utils/registry.h"
#include "common/utils/text.h"
#include "platform/sysroot/sysroot.h"
#include "support/scoped_env.h"
#include "support/test_sysroot.h"

namespace fs = std::filesystem;
using kestrio::test::ScopedEnv;
using kestrio::test::TestSysroot;

namespace {

// The fixed time, in milliseconds, makes record ages exact, so a test can sit right on the
// seven-day limit.
constexpr uint64_t kNow = 1'700'000'000'000;
// The two names select different behaviour: under the store name the detector may run the display
// report, under the installer name it does not.
const std::u16string kStoreExe = u"KestrioStore.exe";
const std::u16string kInstallerExe = u"KestrioInstaller.exe";

// What a fake driver offers.
struct GlSpec {
  bool opens = true;
  bool attribs = true;
  int max_version = 45;  // major * 10 + minor of the highest core profile
  // These texts hold no vendor keyword, so with them the vendor is UNKNOWN and no display card is
  // matched. Tests that need a match pass NVIDIA texts or others instead.
  graphics::GlStrings strings{"Mesa/X.org", "llvmpipe (LLVM 15.0.6, 256 bits)", "4.5 (Compatibility Profile) Mesa 22.3.6"};
};

// The detector's environment keeps a bare pointer to this, so it must outlive the detector; the
// tests declare it first. opens is atomic because several threads may ask for a fetch at once.
struct GlLog {
  std::atomic<int> opens{0};
  std::vector<int> tried;  // versions asked for, in order
};

class FakeGl : public graphics::GlContext {
 public:
  FakeGl(GlSpec spec, GlLog* log) : spec_(std::move(spec)), log_(log) {}
  const char* Api() const override { return "fake"; }
  bool HasCreateContextAttribs() const override { return spec_.attribs; }
  // Records the request before judging it, so refused versions show up in the log as well. With
  // max_version 45, a request for 4.6 gives 46 and is refused, and 4.5 gives 45 and is accepted.
  bool TryCoreProfile(int major, int minor) override {
    log_->tried.push_back(major * 10 + minor);
    return major * 10 + minor <= spec_.max_version;
  }
  graphics::GlStrings Strings() const override { return spec_.strings; }

 private:
  GlSpec spec_;
  GlLog* log_;
};

// The spec is captured by value, so a temporary such as {} may be passed, while the log is shared
// with the caller. The step is the unit of the delayed report's wait; tests shorten it to 1 ms to
// see that run soon.
GraphicInfoDetector::Environment Env(std::u16string exe, GlSpec spec, GlLog* log,
                                     std::chrono::milliseconds step = std::chrono::milliseconds(1000)) {
  GraphicInfoDetector::Environment env;
  env.exe_name = std::move(exe);
  env.open_gl = [spec, log]() -> std::unique_ptr<graphics::GlContext> {
    // Counted before the spec is looked at, so a context that fails to open is counted too.
    ++log->opens;
    if (!spec.opens) return nullptr;
    return std::make_unique<FakeGl>(spec, log);
  };
  env.now_ms = [] { return kNow; };
  env.delay_step = step;
  return env;
}

std::u16string EnvKey() { return PathsConfig::Instance().EnvKey(); }
std::u16string OpenglKey(const std::u16string& exe) { return EnvKey() + u"\\GraphicInfo\\" + exe; }
// One key for the whole product, unlike OpenglKey: card facts stored under one executable's name
// are seen by detectors with another.
std::u16string DxdiagKey() { return EnvKey() + u"\\GraphicInfo\\dxdiag.exe"; }
std::u16string DurationKey() { return PathsConfig::Instance().product_key() + u"\\Duration"; }

std::string RegText(const std::u16string& key, std::u16string_view name) {
  return utils::WideToUtf8(utils::RegReadString(HKEY_LOCAL_MACHINE, key, name, u"<absent>"));
}

// The refresh record lies in the per-user hive and the cached facts in the machine hive, so a test
// can delete one and keep the other.
void SetRefreshRecord(const std::u16string& exe, uint64_t ms) {
  ASSERT_TRUE(utils::RegWriteQword(HKEY_CURRENT_USER, DurationKey(), u"FetchOpenglInfo" + exe, ms));
}

// A report in the tool's layout, one block per card.
std::string Report(const std::vector<DisplayCardRecord>& cards) {
  // The card line before the display section, like the one for the speakers at the end, is there
  // to be skipped by the parser.
  std::string r = "------------------\r\nSystem Information\r\n------------------\r\n"
                  "Card name: not a display device\r\n"
                  "---------------\r\nDisplay Devices\r\n---------------\r\n";
  for (const auto& c : cards) {
    // No blank is added after the colon, because the records already begin with one.
    r += "           Card name:" + c.card_name + "\r\n";
    r += "        Manufacturer:" + c.manufacturer + "\r\n";
    r += "      Driver Version:" + c.driver_version + "\r\n";
    // The date line also carries a size. The parser has to cut at the comma, so " 1/12/2023,
    // 1016528 bytes" becomes " 1/12/2023".
    r += "    Driver Date/Size:" + c.driver_date + ", 1016528 bytes\r\n\r\n";
  }
  r += "-------------\r\nSound Devices\r\n-------------\r\n      Card name: Speakers\r\n";
  return r;
}

// The leading blanks are needed: the parser does not trim, so these records compare equal to what
// it returns from Report.
const DisplayCardRecord kIntel{" Intel(R) UHD Graphics 630", " Intel Corporation", " 31.0.101.2111", " 1/12/2023"};
const DisplayCardRecord kNvidia{" NVIDIA GeForce RTX 3070", " NVIDIA", " 31.0.15.3179", " 4/5/2023"};

// Each test: a fresh system root with the product layout and the report fixture as "dxdiag".
class GraphicInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PathsConfig::Instance().Init(u"Kestrio");
    root_.SetSetting("dxdiag_program", kestrio::test::FixturePath("dxdiag_fixture").string());
    log_path_ = root_.path() / "dxdiag-runs.log";
    env_.Set("KESTRIO_DXDIAG_LOG", log_path_.string());
    // Values left in the environment would change what the fixture does, so each test starts
    // without them and sets what it needs.
    env_.Unset("KESTRIO_DXDIAG_SOURCE");
    env_.Unset("KESTRIO_DXDIAG_EXIT");
    env_.Unset("KESTRIO_DXDIAG_SLEEP_MS");
  }

  // The report the fixture hands out.
  void FeedReport(const std::string& text) {
    const fs::path p = root_.path() / "report-source.txt";
    kestrio::test::WriteFile(p, text);
    env_.Set("KESTRIO_DXDIAG_SOURCE", p.string());
  }

  // The fixture adds one line for each run, so the number of newlines is the number of runs.
  int DxdiagRuns() const {
    const std::string log = kestrio::test::ReadFile(log_path_);
    return static_cast<int>(std::count(log.begin(), log.end(), '\n'));
  }

  // Waits up to 5 s for the fixture to have run `n` times.
  bool WaitForRuns(int n) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (DxdiagRuns() < n && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The log is read once more after the loop, so a run logged just at the deadline still counts.
    return DxdiagRuns() >= n;
  }

  TestSysroot root_;
  ScopedEnv env_;
  fs::path log_path_;
};

}  // namespace

// ---- Pure rules ---------------------------------------------------------------------------------

TEST(GraphicInfoRules, VendorNormalize) {
  struct Case {
    const char* vendor;
    const char* renderer;
    const char* want;
  };
  // A keyword in either text is enough: "Some Vendor" with "Radeon Pro" gives AMD. Because that
  // search minds case, "Microsoft Corporation" holds no "ATI" and stays Microsoft, while the same
  // name in capitals does not.
  const Case cases[] = {
      {"NVIDIA Corporation", "NVIDIA GeForce RTX 3070/PCIe/SSE2", "NVIDIA"},
      {"ATI Technologies Inc.", "AMD Radeon RX 6800", "AMD"},
      {"ATI Technologies Inc.", "", "AMD"},
      {"Some Vendor", "Radeon Pro", "AMD"},
      {"Intel", "Intel(R) UHD Graphics 630", "Intel"},
      {"Qualcomm", "Adreno (TM) 690", "Qualcomm"},
      {"MICROSOFT", "GDI Generic", "Microsoft"},
      {"Microsoft Corporation", "GDI Generic", "Microsoft"},
      {"MICROSOFT CORPORATION", "GDI Generic", "AMD"},  // the "ATI" in "CORPORATION" comes first
      {"nvidia", "geforce", "UNKNOWN"},  // only the Microsoft test ignores case
      {"Mesa/X.org", "llvmpipe (LLVM 15.0.6, 256 bits)", "UNKNOWN"},
      {"", "", "UNKNOWN"},
      {"NVIDIA", "AMD", "NVIDIA"},  // the table's order decides
  };
  for (const auto& c : cases)
    EXPECT_EQ(GraphicInfoDetector::VendorNormalize(c.vendor, c.renderer), c.want) << c.vendor << " / " << c.renderer;
}

TEST(GraphicInfoRules, ParseDxdiagReport) {
  struct Case {
    const char* name;
    std::string report;
    std::vector<DisplayCardRecord> want;
  };
  // The date line completes a card, so a block without one yields nothing. Fields carry over from
  // the card before: in the row with a missing line, B has only a name and a date and takes " M"
  // and " 1" from A. Headings and labels match in any case.
  const Case cases[] = {
      {"two cards", Report({kIntel, kNvidia}), {kIntel, kNvidia}},
      {"no display section", "Card name: X\r\nManufacturer: Y\r\nDriver Date/Size: 1/1/2023, 1 bytes\r\n", {}},
      {"lines after the sound section are ignored",
       "Display Devices\nCard name: A\nDriver Date/Size: d1, 5\nSound Devices\nCard name: B\nDriver Date/Size: d2, 6\n",
       {{" A", "", "", " d1"}}},
      {"a missing line keeps the previous card's value",
       "Display Devices\nCard name: A\nManufacturer: M\nDriver Version: 1\nDriver Date/Size: d1\n"
       "Card name: B\nDriver Date/Size: d2, 7 bytes\n",
       {{" A", " M", " 1", " d1"}, {" B", " M", " 1", " d2"}}},
      {"a card without its date line is not a card",
       "Display Devices\nCard name: A\nManufacturer: M\nDriver Version: 1\n", {}},
      {"fields before a card name belong to no card",
       "display devices\nManufacturer: early\nDriver Date/Size: d0\nCARD NAME: A\nDRIVER DATE/SIZE:d1,x\n",
       {{" A", "", "", "d1"}}},
      {"the value is everything after the first colon",
       "Display Devices\nCard name: A: B\nDriver Date/Size: 4/5/2023 8:00:00 AM, 1016528 bytes\n",
       {{" A: B", "", "", " 4/5/2023 8:00:00 AM"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(c.report);
    const auto got = GraphicInfoDetector::ParseDxdiagReport(in);
    // Has to be an ASSERT, since the loop below indexes both lists by the size of the first.
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].card_name, c.want[i].card_name);
      EXPECT_EQ(got[i].manufacturer, c.want[i].manufacturer);
      EXPECT_EQ(got[i].driver_version, c.want[i].driver_version);
      EXPECT_EQ(got[i].driver_date, c.want[i].driver_date);
    }
  }
}

TEST_F(GraphicInfoTest, ReportNameFollowsTheExecutable) {
  GlLog log;
  EXPECT_EQ(GraphicInfoDetector(Env(kStoreExe, {}, &log)).DxdiagLogName(), u"KestrioStore_dxdiag.log");
  // Each ".exe" turns into "_" and "dxdiag.log" is added, so "a.exe.exe" gives "a__dxdiag.log". A
  // name without the ending gets no underscore, as the next line shows.
  EXPECT_EQ(GraphicInfoDetector(Env(u"a.exe.exe", {}, &log)).DxdiagLogName(), u"a__dxdiag.log");
  EXPECT_EQ(GraphicInfoDetector(Env(u"KestrioStore", {}, &log)).DxdiagLogName(), u"KestrioStoredxdiag.log");
}

// ---- Refresh and probe --------------------------------------------------------------------------

TEST_F(GraphicInfoTest, RefreshOnlyWhenTheRecordIsOlderThanSevenDays) {
  struct Case {
    const char* name;
    std::optional<uint64_t> age_ms;  // nullopt: no record
    bool probes;
  };
  // The comparison is strict: a record aged exactly kRefreshMs is still fresh, and one millisecond
  // more makes it stale.
  const Case cases[] = {{"exactly 7 days", GraphicInfoDetector::kRefreshMs, false},
                        {"one ms older", GraphicInfoDetector::kRefreshMs + 1, true},
                        {"an hour old", 3'600'000, false},
                        {"no record", std::nullopt, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A row that probes leaves a record at kNow, which would make the next row look fresh.
    utils::RegDeleteTree(HKEY_CURRENT_USER, DurationKey());
    if (c.age_ms) SetRefreshRecord(kInstallerExe, kNow - *c.age_ms);
    GlLog log;
    GraphicInfoDetector d(Env(kInstallerExe, {}, &log));
    d.FetchOpenglInfo();
    EXPECT_EQ(log.opens.load(), c.probes ? 1 : 0);
    // A fetch that finds a fresh record counts as completed as well, though the driver was not
    // asked.
    EXPECT_TRUE(d.Info().fetched);
    const auto record = utils::RegReadQword(HKEY_CURRENT_USER, DurationKey(), u"FetchOpenglInfo" + kInstallerExe);
    if (c.probes) {
      EXPECT_EQ(record.value_or(0), kNow);
      EXPECT_EQ(RegText(OpenglKey(kInstallerExe), u"OpenglVersion"), "4.5");
    } else {
      // A skipped probe must leave the record as it was. Renewing it would push the next probe
      // further away each time.
      EXPECT_EQ(record.value_or(0), c.age_ms ? kNow - *c.age_ms : 0);
    }
  }
}

TEST_F(GraphicInfoTest, ProbeResultsFromTheDriversAnswers) {
  struct Case {
    const char* name;
    GlSpec spec;
    int32_t major, minor;
    const char* version;
    const char* vendor;
  };
  // The numbers come from the highest core profile accepted and the version text from the driver's
  // string, so the two can differ: a limit of 41 gives 4 and 1 next to "4.5". Missing driver texts
  // replace the cached ones with empty text.
  const Case cases[] = {
      {"Mesa", {}, 4, 5, "4.5", "UNKNOWN"},
      {"core profiles up to 4.1", {.max_version = 41}, 4, 1, "4.5", "UNKNOWN"},
      {"only 3.2", {.max_version = 32}, 3, 2, "4.5", "UNKNOWN"},
      {"no context attributes: cached numbers stay", {.attribs = false}, 3, 3, "4.5", "UNKNOWN"},
      {"no core profile at all: cached numbers stay", {.max_version = 31}, 3, 3, "4.5", "UNKNOWN"},
      {"version, blank, driver name",
       {.max_version = 46, .strings = {"NVIDIA Corporation", "NVIDIA GeForce RTX 3070/PCIe/SSE2", "4.6.0 NVIDIA 531.79"}},
       4, 6, "4.6.0", "NVIDIA"},
      {"version without a blank", {.strings = {"ATI Technologies Inc.", "X", "4.6"}}, 4, 5, "4.6", "AMD"},
      {"no texts", {.strings = {std::nullopt, std::nullopt, std::nullopt}}, 4, 5, "", "UNKNOWN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a record each row is stale and WaitFetched probes. With the previous row's record it
    // would only read the cache.
    utils::RegDeleteTree(HKEY_CURRENT_USER, DurationKey());
    // No row has 3.3 as its highest profile, so a result of 3 and 3 can only mean that the probe
    // kept the cached numbers.
    utils::RegWriteQword(HKEY_LOCAL_MACHINE, OpenglKey(kInstallerExe), u"OpenglMajorVersion", 3);
    utils::RegWriteQword(HKEY_LOCAL_MACHINE, OpenglKey(kInstallerExe), u"OpenglMinorVersion", 3);
    GlLog log;
    GraphicInfoDetector d(Env(kInstallerExe, c.spec, &log));
    d.WaitFetched();
    const GraphicInfo i = d.Info();
    EXPECT_EQ(i.opengl_major_version, c.major);
    EXPECT_EQ(i.opengl_minor_version, c.minor);
    EXPECT_EQ(i.opengl_version, c.version);
    EXPECT_EQ(i.vendor, c.vendor);
    // The cache holds what the probe found; a new detector reads it back.
    const GraphicInfo again = GraphicInfoDetector(Env(kInstallerExe, c.spec, &log)).Info();
    EXPECT_EQ(again.opengl_major_version, c.major);
    EXPECT_EQ(again.opengl_version, c.version);
    EXPECT_EQ(again.opengl_vendor, i.opengl_vendor);
    EXPECT_EQ(again.vendor, c.vendor);
  }
}

TEST_F(GraphicInfoTest, CoreProfilesAreTriedHighestFirstAndStopAtTheFirst) {
  GlLog log;
  // A limit of 0 refuses every request and so brings out the whole list, from 4.6 down to 3.2 with
  // nothing older.
  GraphicInfoDetector d(Env(kInstallerExe, {.max_version = 0}, &log));
  d.ProbeOpenglContext();
  EXPECT_EQ(log.tried, (std::vector<int>{46, 45, 44, 43, 42, 41, 40, 33, 32}));
  log.tried.clear();
  GraphicInfoDetector e(Env(kInstallerExe, {.max_version = 43}, &log));
  // ProbeOpenglContext is called directly and does not depend on the refresh record, so this
  // second detector probes although the first has just done so.
  e.ProbeOpenglContext();
  EXPECT_EQ(log.tried, (std::vector<int>{46, 45, 44, 43}));
}

TEST_F(GraphicInfoTest, AFailedContextKeepsTheCacheButStillCompletes) {
  // The cache is filled as if an earlier probe had succeeded. The values must survive a run in
  // which no context opens.
  const std::u16string key = OpenglKey(kInstallerExe);
  utils::RegWriteString(HKEY_LOCAL_MACHINE, key, u"OpenglVendor", u"NVIDIA Corporation");
  utils::RegWriteString(HKEY_LOCAL_MACHINE, key, u"OpenglRenderer", u"GeForce");
  utils::RegWriteString(HKEY_LOCAL_MACHINE, key, u"OpenglVersion", u"4.6.0");
  utils::RegWriteQword(HKEY_LOCAL_MACHINE, key, u"OpenglMajorVersion", 4);
  utils::RegWriteQword(HKEY_LOCAL_MACHINE, key, u"OpenglMinorVersion", 6);
  GlLog log;
  GraphicInfoDetector d(Env(kInstallerExe, {.opens = false}, &log));
  d.WaitFetched();
  EXPECT_EQ(log.opens.load(), 1);
  const GraphicInfo i = d.Info();
  EXPECT_TRUE(i.fetched);
  EXPECT_EQ(i.opengl_version, "4.6.0");
  EXPECT_EQ(i.opengl_minor_version, 6);
  EXPECT_EQ(i.vendor, "NVIDIA");
  // The record is renewed after a failure too, so a machine without OpenGL is not asked again
  // until the record is over seven days old.
  EXPECT_EQ(utils::RegReadQword(HKEY_CURRENT_USER, DurationKey(), u"FetchOpenglInfo" + kInstallerExe).value_or(0), kNow);
  EXPECT_EQ(RegText(key, u"OpenglVersion"), "4.6.0");
}

TEST_F(GraphicInfoTest, CacheDefaults) {
  GlLog log;
  // Info without a fetch shows what the constructor loaded from the empty registry, so fetched is
  // still false.
  GraphicInfo fresh = GraphicInfoDetector(Env(kInstallerExe, {}, &log)).Info();
  EXPECT_EQ(fresh.opengl_version, "");  // an absent value replaces the initial "0.0.0"
  EXPECT_EQ(fresh.graphic_card_count, 1);
  EXPECT_EQ(fresh.vendor, "UNKNOWN");
  EXPECT_FALSE(fresh.fetched);
  // A stored 0 and ~0ull both come back as 1. Narrowed to int32_t, ~0ull would be -1, which is no
  // count either.
  for (auto [stored, want] : {std::pair<uint64_t, int32_t>{0, 1}, {1, 1}, {2, 2}, {5, 5}, {~0ull, 1}}) {
    utils::RegWriteQword(HKEY_LOCAL_MACHINE, DxdiagKey(), u"GraphicCardCount", stored);
    EXPECT_EQ(GraphicInfoDetector(Env(kInstallerExe, {}, &log)).Info().graphic_card_count, want) << stored;
  }
  // A count of another type is not a stored count.
  utils::RegDeleteTree(HKEY_LOCAL_MACHINE, DxdiagKey());
  utils::RegWriteString(HKEY_LOCAL_MACHINE, DxdiagKey(), u"GraphicCardCount", u"2");
  GraphicInfoDetector d(Env(kInstallerExe, {}, &log));
  // A text value does not count as stored, so it does not hold back the delayed report, which
  // needs a missing count.
  EXPECT_FALSE(d.HasCachedCardCount());
  EXPECT_EQ(d.Info().graphic_card_count, 1);
}

TEST_F(GraphicInfoTest, WaitFetchedFromSeveralThreads) {
  GlLog log;
  GraphicInfoDetector d(Env(kInstallerExe, {}, &log));
  std::vector<std::thread> threads;
  std::atomic<int> done{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      d.WaitFetched();
      // Each thread looks at Info right after its own wait. A WaitFetched that returned too early
      // would leave done below 4.
      if (d.Info().fetched) ++done;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(done.load(), 4);
  EXPECT_EQ(d.Info().opengl_version, "4.5");
  // Only a lower bound is checked here; the next test pins down the single probe.
  EXPECT_GE(log.opens.load(), 1);
}

// A caller that comes while another probes waits for that probe and finds its record fresh: the
// driver is asked once.
TEST_F(GraphicInfoTest, ACallerDuringAProbeWaitsForItAndDoesNotProbeAgain) {
  GlLog log;
  std::mutex mu;
  std::condition_variable cv;
  // Counts the clock readings under mu. A further reading during the probe is the sign that the
  // second caller has reached the refresh test.
  int clock_reads = 0;
  bool probing = false;
  GraphicInfoDetector::Environment env = Env(kInstallerExe, {}, &log);
  auto open_gl = env.open_gl;
  env.now_ms = [&] {
    std::lock_guard<std::mutex> lk(mu);
    ++clock_reads;
    cv.notify_all();
    return kNow;
  };
  // Holds the first probe open and announces it through probing, so the main thread can call
  // WaitFetched while the probe is certain to be under way.
  env.open_gl = [&, open_gl] {
    std::unique_lock<std::mutex> lk(mu);
    probing = true;
    cv.notify_all();
    // Long enough for the second caller to reach the refresh test if nothing held it back.
    cv.wait_for(lk, std::chrono::milliseconds(300), [&] { return clock_reads > 1; });
    lk.unlock();
    return open_gl();
  };
  GraphicInfoDetector d(std::move(env));
  std::thread first([&] { d.FetchOpenglInfo(); });
  {
    std::unique_lock<std::mutex> lk(mu);
    // The limit turns a probe that does not start into a failed check instead of a test that
    // hangs.
    EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return probing; }));
  }
  d.WaitFetched();
  first.join();
  EXPECT_EQ(log.opens.load(), 1);
  EXPECT_EQ(d.Info().opengl_version, "4.5");
}

// ---- Cards --------------------------------------------------------------------------------------

TEST_F(GraphicInfoTest, MatchDisplayCards) {
  // The manufacturer text does not contain "AMD", but the card name does.
  const DisplayCardRecord amd{" AMD Radeon RX 6800", " Advanced Micro Devices, Inc.", " 31.0.14051.5006", " 3/1/2023"};
  struct Case {
    const char* name;
    graphics::GlStrings gl;
    std::vector<DisplayCardRecord> cards;
    // Tells whether the match is expected to store a card count, which HasCachedCardCount then
    // reports.
    bool saved;
    std::string driver_version, driver_date;
    std::string second_renderer, second_vendor;
    int32_t count;
  };
  // The card that fits the GL vendor supplies the driver fields and another one becomes the second
  // card. With Intel and NVIDIA listed and an NVIDIA driver, the version is " 31.0.15.3179", the
  // second card is the Intel one and the count is 2. Here the keyword is found in any case, unlike
  // in VendorNormalize: "amd radeon" still finds the AMD card.
  const Case cases[] = {
      {"NVIDIA listed second", {"NVIDIA Corporation", "GeForce", "4.6.0"}, {kIntel, kNvidia}, true,
       " 31.0.15.3179", " 4/5/2023", " Intel(R) UHD Graphics 630", " Intel Corporation", 2},
      {"matched first: the other is the second", {"Intel", "Intel(R) UHD Graphics 630", "4.6"}, {kIntel, kNvidia}, true,
       " 31.0.101.2111", " 1/12/2023", " NVIDIA GeForce RTX 3070", " NVIDIA", 2},
      {"keyword in the renderer only, any case", {"Some Vendor", "amd radeon", "4.6"}, {kIntel, amd}, true,
       " 31.0.14051.5006", " 3/1/2023", " Intel(R) UHD Graphics 630", " Intel Corporation", 2},
      {"no card matches: the first is the second", {"Qualcomm", "Adreno", "4.6"}, {kIntel, kNvidia}, true, "", "",
       " Intel(R) UHD Graphics 630", " Intel Corporation", 2},
      {"one card", {"NVIDIA Corporation", "GeForce", "4.6.0"}, {kNvidia}, true, " 31.0.15.3179", " 4/5/2023", "", "", 1},
      {"no keyword in the GL texts", {"Mesa/X.org", "llvmpipe", "4.5"}, {kIntel, kNvidia}, false, "", "", "", "", 1},
      {"no cards", {"NVIDIA Corporation", "GeForce", "4.6.0"}, {}, false, "", "", "", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A count or second card stored by the row before would otherwise be loaded by this row's
    // detector.
    utils::RegDeleteTree(HKEY_LOCAL_MACHINE, EnvKey());
    utils::RegDeleteTree(HKEY_CURRENT_USER, DurationKey());
    GlLog log;
    GraphicInfoDetector d(Env(kInstallerExe, {.strings = c.gl}, &log));
    // The probe has to come first: until the GL texts are known, cards are put aside and not
    // matched.
    d.ProbeOpenglContext();
    d.MatchDisplayCards(c.cards);
    GraphicInfo i = d.Info();
    EXPECT_EQ(i.opengl_driver_version, c.driver_version);
    EXPECT_EQ(i.opengl_driver_publish_date, c.driver_date);
    EXPECT_EQ(i.second_gc_renderer, c.second_renderer);
    EXPECT_EQ(i.second_gc_vendor, c.second_vendor);
    EXPECT_EQ(i.graphic_card_count, c.count);
    EXPECT_EQ(d.HasCachedCardCount(), c.saved);
    if (c.saved) {
      // Only texts that are not empty are written.
      EXPECT_EQ(RegText(DxdiagKey(), u"OpenglDriverVersion"), c.driver_version.empty() ? "<absent>" : c.driver_version);
      EXPECT_EQ(RegText(DxdiagKey(), u"SecondGCRenderer"), c.second_renderer.empty() ? "<absent>" : c.second_renderer);
      EXPECT_EQ(RegText(DxdiagKey(), u"SecondGCVendor"), c.second_vendor.empty() ? "<absent>" : c.second_vendor);
    }
    // Once per detector: a second list changes nothing.
    d.MatchDisplayCards({amd, amd});
    EXPECT_EQ(d.Info().second_gc_renderer, c.second_renderer);
  }
}

TEST_F(GraphicInfoTest, CardsThatArriveBeforeTheFirstProbeWaitForIt) {
  FeedReport(Report({kIntel, kNvidia}));
  GlLog log;
  GraphicInfoDetector d(Env(kStoreExe, {.strings = {"NVIDIA Corporation", "GeForce", "4.6.0"}}, &log));
  // Runs the report on the calling thread, which is why the run can be counted on the next line
  // without waiting.
  d.GetSecondGraphicCardInfoNow();  // no vendor known yet: the cards wait
  EXPECT_EQ(DxdiagRuns(), 1);
  EXPECT_EQ(d.Info().second_gc_renderer, "");
  EXPECT_FALSE(d.HasCachedCardCount());
  // Supplies the vendor and then matches the cards that were put aside, without a second report
  // run.
  d.ProbeOpenglContext();
  const GraphicInfo i = d.Info();
  EXPECT_EQ(i.opengl_driver_version, " 31.0.15.3179");
  EXPECT_EQ(i.second_gc_renderer, " Intel(R) UHD Graphics 630");
  EXPECT_EQ(i.graphic_card_count, 2);
  EXPECT_TRUE(d.HasCachedCardCount());
  // The report went to the temporary folder under the executable's name.
  const fs::path report =
      sysroot::ToNative(PathsConfig::Instance().TempSubDir(TempDirKind::kRoot) + u"KestrioStore_dxdiag.log");
  EXPECT_NE(kestrio::test::ReadFile(report).find("NVIDIA GeForce RTX 3070"), std::string::npos);
}

TEST_F(GraphicInfoTest, AFailedReportRunGivesNoCards) {
  GlLog log;
  GraphicInfoDetector d(Env(kStoreExe, {}, &log));
  FeedReport(Report({kIntel, kNvidia}));
  // The fixture still has a good report to hand out, so the empty result comes from the exit code
  // alone.
  env_.Set("KESTRIO_DXDIAG_EXIT", "3");
  EXPECT_TRUE(d.CollectDxdiagCards().empty());
  env_.Unset("KESTRIO_DXDIAG_EXIT");
  EXPECT_EQ(d.CollectDxdiagCards().size(), 2u);
  // A report folder with blanks in it stays one argument.
  root_.SetMachine("user", "John Doe");
  // Makes sure that the folder really has a blank in its path; otherwise the check below would
  // prove nothing.
  ASSERT_NE(PathsConfig::Instance().TempSubDir(TempDirKind::kRoot).find(u"John Doe"), std::u16string::npos);
  EXPECT_EQ(d.CollectDxdiagCards().size(), 2u);
  root_.SetSetting("dxdiag_program", (root_.path() / "no-such-dxdiag").string());
  EXPECT_TRUE(d.CollectDxdiagCards().empty());
}

// ---- When the report runs -----------------------------------------------------------------------

TEST_F(GraphicInfoTest, AStaleStoreProcessRunsTheReportRightAfterTheProbe) {
  FeedReport(Report({kIntel, kNvidia}));
  GlLog log;
  {
    // There is no refresh record, so the fetch probes and the store name lets the report follow on
    // a thread of its own.
    GraphicInfoDetector d(Env(kStoreExe, {.strings = {"NVIDIA Corporation", "GeForce", "4.6.0"}}, &log));
    d.WaitFetched();
    d.FetchOpenglInfo();  // the record is fresh now; the run is not repeated either way
  }  // the destructor waits for the report thread
  EXPECT_EQ(DxdiagRuns(), 1);
  // The default texts of this detector's driver play no part, as Info without a fetch reads only
  // what the first detector stored.
  const GraphicInfo i = GraphicInfoDetector(Env(kStoreExe, {}, &log)).Info();
  EXPECT_EQ(i.opengl_driver_version, " 31.0.15.3179");
  EXPECT_EQ(i.opengl_driver_publish_date, " 4/5/2023");
  EXPECT_EQ(i.second_gc_vendor, " Intel Corporation");
  EXPECT_EQ(i.second_gc_driver_version, " 31.0.101.2111");
  EXPECT_EQ(i.second_gc_driver_publish_date, " 1/12/2023");
  EXPECT_EQ(i.graphic_card_count, 2);
}

TEST_F(GraphicInfoTest, OtherProcessesNeverRunTheReport) {
  FeedReport(Report({kIntel, kNvidia}));
  GlLog log;
  {
    // The first detector finds no record and probes; the second finds the record that probe left.
    // Between them they pass both points at which a store process would start the report.
    GraphicInfoDetector stale(Env(kInstallerExe, {}, &log, std::chrono::milliseconds(1)));
    stale.WaitFetched();
    GraphicInfoDetector fresh(Env(kInstallerExe, {}, &log, std::chrono::milliseconds(1)));
    fresh.WaitFetched();  // renderer known, no second card, no count: would qualify for the delay
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  // Counted after the scope, because a destructor waits for a report under way and so a late run
  // would be in the log by now.
  EXPECT_EQ(DxdiagRuns(), 0);
  EXPECT_FALSE(GraphicInfoDetector(Env(kInstallerExe, {}, &log)).HasCachedCardCount());
}

TEST_F(GraphicInfoTest, TheDelayedRunNeedsARendererNoSecondCardAndNoStoredCount) {
  struct Case {
    const char* name;
    bool renderer, second_card, count;
    bool runs;
  };
  // The first row is the one that runs, and each other row changes a single condition, so a row
  // that fails names the condition at fault.
  const Case cases[] = {{"all conditions hold", true, false, false, true},
                        {"no renderer", false, false, false, false},
                        {"a second card is known", true, true, false, false},
                        {"a count is stored", true, false, true, false}};
  FeedReport(Report({kIntel, kNvidia}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    utils::RegDeleteTree(HKEY_LOCAL_MACHINE, EnvKey());
    // Each row counts its runs from zero.
    fs::remove(log_path_);
    // A fresh record keeps the driver from being asked and rules out the report that follows a
    // probe, which leaves the delayed one.
    SetRefreshRecord(kStoreExe, kNow - 1000);  // fresh
    if (c.renderer) utils::RegWriteString(HKEY_LOCAL_MACHINE, OpenglKey(kStoreExe), u"OpenglRenderer", u"GeForce");
    if (c.second_card) utils::RegWriteString(HKEY_LOCAL_MACHINE, DxdiagKey(), u"SecondGCRenderer", u"Intel");
    // A stored count of 1 is enough: it says that a report was already evaluated and found a
    // single card.
    if (c.count) utils::RegWriteQword(HKEY_LOCAL_MACHINE, DxdiagKey(), u"GraphicCardCount", 1);
    GlLog log;
    GraphicInfoDetector d(Env(kStoreExe, {}, &log, std::chrono::milliseconds(1)));
    d.WaitFetched();
    EXPECT_EQ(log.opens.load(), 0);
    if (c.runs) {
      EXPECT_TRUE(WaitForRuns(1));
    } else {
      // That nothing runs can only be shown by waiting. With steps of 1 ms a delayed run would
      // come well within this time.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_EQ(DxdiagRuns(), 0);
    }
    d.WaitFetched();  // at most once per detector
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(DxdiagRuns(), c.runs ? 1 : 0);
  }
}

TEST_F(GraphicInfoTest, DestroyingTheDetectorEndsTheDelayedWaitAtOnce) {
  FeedReport(Report({kIntel, kNvidia}));
  SetRefreshRecord(kStoreExe, kNow - 1000);
  utils::RegWriteString(HKEY_LOCAL_MACHINE, OpenglKey(kStoreExe), u"OpenglRenderer", u"GeForce");
  GlLog log;
  // The long steps are what the test relies on. After the 50 ms sleep about 950 ms of the first
  // step remain, so a destructor that sat the step out would miss the 500 ms limit.
  auto d = std::make_unique<GraphicInfoDetector>(Env(kStoreExe, {}, &log));  // one-second steps
  d->WaitFetched();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the task is in its first wait
  const auto t0 = std::chrono::steady_clock::now();
  d.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  // Ending the wait early must not be taken as the wait being over, so no report is started on the
  // way out.
  EXPECT_EQ(DxdiagRuns(), 0);
}

TEST_F(GraphicInfoTest, DestroyingTheDetectorWaitsForAReportUnderWay) {
  FeedReport(Report({kIntel, kNvidia}));
  // Stretches the run, so that the end of the scope is reached while the fixture may still be
  // working.
  env_.Set("KESTRIO_DXDIAG_SLEEP_MS", "300");
  GlLog log;
  {
    GraphicInfoDetector d(Env(kStoreExe, {.strings = {"NVIDIA Corporation", "GeForce", "4.6.0"}}, &log));
    d.WaitFetched();
    ASSERT_TRUE(WaitForRuns(1));
  }
  // The run finished and was stored before the detector went.
  EXPECT_EQ(GraphicInfoDetector(Env(kStoreExe, {}, &log)).Info().graphic_card_count, 2);
}
