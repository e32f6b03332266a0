#include "env/graphic_info_detector.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <limits>
#include <sstream>
#include <utility>

#include "common/logger.h"
#include "common/paths_config.h"
#include "common/utils/process.h"
#include "common/utils/registry.h"
#include "common/utils/text.h"
#include "env/machine_probes.h"
#include "platform/probe/probe.h"
#include "platform/process/thread.h"
#include "platform/sysroot/sysroot.h"

namespace {

using graphics::CoreVersion;
// Highest first: the first that gives a context is the version reported.
const std::vector<CoreVersion> kCoreVersions = {{4, 6}, {4, 5}, {4, 4}, {4, 3}, {4, 2}, {4, 1}, {4, 0}, {3, 3}, {3, 2}};

// Searched in this order; the first keyword found in the OpenGL strings decides which card is
// looked for.
constexpr std::array<std::string_view, 5> kCardKeywords = {"NVIDIA", "AMD", "Intel", "Qualcomm", "Microsoft"};

// A report larger than this is not one the tool writes; the rest is not read.
constexpr size_t kMaxReportBytes = 16u << 20;

std::string ReadText(const std::u16string& key, std::u16string_view name) {
  return utils::WideToUtf8(utils::RegReadString(HKEY_LOCAL_MACHINE, key, name, u""));
}

// Counterpart of WriteInt32, which widens with the sign: -1 is stored as 64 one bits and comes
// back as -1. A missing value reads as 0.
int32_t ReadInt32(const std::u16string& key, std::u16string_view name) {
  return static_cast<int32_t>(static_cast<int64_t>(utils::RegReadQword(HKEY_LOCAL_MACHINE, key, name).value_or(0)));
}

void WriteText(const std::u16string& key, std::u16string_view name, const std::string& value) {
  utils::RegWriteString(HKEY_LOCAL_MACHINE, key, name, utils::Utf8ToWide(value));
}

void WriteInt32(const std::u16string& key, std::u16string_view name, int32_t value) {
  utils::RegWriteQword(HKEY_LOCAL_MACHINE, key, name, static_cast<uint64_t>(static_cast<int64_t>(value)));
}

// The part of a report line after its first colon, the blank that follows the colon kept.
std::string ValueOf(const std::string& line) {
  // Only the first colon splits, so a time of day survives: "Driver Date/Size: 1/2/2023 10:00:00"
  // gives " 1/2/2023 10:00:00".
  const size_t colon = line.find(':');
  return colon == std::string::npos ? std::string() : line.substr(colon + 1);
}

}  // namespace

GraphicInfoDetector& GraphicInfoDetector::Instance() {
  // Never deleted, so the destructor, which waits for background work, does not run for this
  // object at process exit.
  static GraphicInfoDetector* instance = new GraphicInfoDetector();
  return *instance;
}

GraphicInfoDetector::GraphicInfoDetector() : GraphicInfoDetector(Environment()) {}

GraphicInfoDetector::GraphicInfoDetector(Environment env) : env_(std::move(env)) {
  // Must be set before the caches are loaded, because OpenglKey puts exe_name_ into the registry
  // path.
  exe_name_ = env_.exe_name.empty() ? utils::GetExeFileName() : env_.exe_name;
  LoadOpenglCache();
  LoadDxdiagCache();
}

// Ends the background work in two steps. Setting the flag under task_mu_ stops new tasks from
// starting and the notification cuts a running delay short; a dxdiag run that has already begun is
// waited for.
GraphicInfoDetector::~GraphicInfoDetector() {
  {
    std::lock_guard<std::mutex> lk(task_mu_);
    stop_requested_ = true;
  }
  stop_cv_.notify_all();
  std::future<void> delayed;
  std::thread immediate;
  {
    // The tasks are moved out under the lock but waited for without it: the delayed task needs
    // task_mu_ to see the flag, so waiting with the lock held would deadlock.
    std::lock_guard<std::mutex> lk(task_mu_);
    delayed = std::move(delayed_task_);
    immediate = std::move(immediate_);
  }
  if (delayed.valid()) delayed.wait();
  if (immediate.joinable()) immediate.join();
}

bool GraphicInfoDetector::IsStoreProcess() const { return env::ContainsIgnoreCase(exe_name_, u"KestrioStore"); }

// Wall-clock time, not steady time, because the value is stored in the registry and compared in
// later runs.
uint64_t GraphicInfoDetector::NowMs() const {
  if (env_.now_ms) return env_.now_ms();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

std::u16string GraphicInfoDetector::OpenglKey() const {
  return PathsConfig::Instance().EnvKey() + u"\\GraphicInfo\\" + exe_name_;
}

// Unlike OpenglKey this path does not contain exe_name_, so programs with the same EnvKey share
// the driver and second-card data.
std::u16string GraphicInfoDetector::DxdiagKey() const {
  return PathsConfig::Instance().EnvKey() + u"\\GraphicInfo\\dxdiag.exe";
}

// "KestrioStore.exe" gives "KestrioStore_dxdiag.log", so programs with different names do not
// write to the same report.
std::u16string GraphicInfoDetector::DxdiagLogName() const {
  return utils::Utf8ToWide(env::ReplaceAll(utils::WideToUtf8(exe_name_), ".exe", "_")) + u"dxdiag.log";
}

GraphicInfo GraphicInfoDetector::Info() const {
  std::lock_guard<std::mutex> lk(data_mu_);
  return info_;
}

// ---- Fetching -----------------------------------------------------------------------------------

void GraphicInfoDetector::FetchOpenglInfo() {
  // Held for the whole fetch, so two callers cannot probe at the same time.
  std::lock_guard<std::mutex> fetch_lock(fetch_mu_);
  const utils::DurationRecord record(u"FetchOpenglInfo" + exe_name_, PathsConfig::Instance().product_key());
  const uint64_t last = record.Get();
  const uint64_t now = NowMs();
  // A record so far in the future that the sum overflows is no reason to probe.
  const bool stale = last <= std::numeric_limits<uint64_t>::max() - kRefreshMs && last + kRefreshMs < now;
  if (stale) {
    ProbeOpenglContext();
    SaveOpenglCache();
    // Written even when no context could be made, so a failed probe is not repeated before
    // kRefreshMs has passed either.
    utils::RegWriteQword(HKEY_CURRENT_USER, record.key(), record.value_name(), now);
    if (IsStoreProcess()) StartSecondGraphicCardInfoNow();
  } else if (IsStoreProcess()) {
    // With a fresh record dxdiag runs, after a delay, only if the renderer is known, no second
    // card is known and no card count was ever saved. SaveDxdiagCache stores the count even for a
    // single card, which keeps such a machine from being scanned again and again.
    bool wanted = false;
    {
      std::lock_guard<std::mutex> lk(data_mu_);
      wanted = !info_.opengl_renderer.empty() && info_.second_gc_renderer.empty();
    }
    if (wanted && !HasCachedCardCount()) DelayGetSecondGraphicCardInfo();
  }
  {
    // Set on every path, a failed probe included, so that waiters are released in any case.
    std::lock_guard<std::mutex> lk(data_mu_);
    info_.fetched = true;
  }
  fetched_cv_.notify_all();
}

void GraphicInfoDetector::WaitFetched() {
  // Fetches in the calling thread and sets fetched before it returns, so the wait below finds its
  // condition already true.
  FetchOpenglInfo();
  std::unique_lock<std::mutex> lk(data_mu_);
  fetched_cv_.wait(lk, [this] { return info_.fetched; });
}

// ---- OpenGL -------------------------------------------------------------------------------------

std::string GraphicInfoDetector::VendorNormalize(std::string_view vendor, std::string_view renderer) {
  // The blank keeps a word from forming across the border of the two strings. All tests but the
  // one for Microsoft are case-sensitive, and that matters: "Intel Corporation" contains "ati" but
  // not "ATI", so it is not taken for AMD.
  std::string text(vendor);
  text += ' ';
  text += renderer;
  auto has = [&](std::string_view word) { return text.find(word) != std::string::npos; };
  if (has("NVIDIA")) return "NVIDIA";
  if (has("AMD") || has("ATI") || has("Radeon")) return "AMD";
  if (has("Intel")) return "Intel";
  if (has("Qualcomm")) return "Qualcomm";
  if (env::ContainsIgnoreCase(std::string_view(text), std::string_view("Microsoft"))) return "Microsoft";
  return "UNKNOWN";
}

void GraphicInfoDetector::ProbeOpenglContext() {
  std::lock_guard<std::mutex> probe_lock(probe_mu_);
  display::ProbeEnd end = display::ProbeEnd::kAnswered;
  std::unique_ptr<graphics::GlContext> gl =
      env_.open_gl ? env_.open_gl() : graphics::OpenGlContextBounded(kCoreVersions, graphics::kGlProbeLimit, &end);
  if (!gl) {
    // The fields keep the cached values.
    if (end == display::ProbeEnd::kTimedOut)
      KLOG("opengl probe: the display did not answer within {} ms; the cached values stay",
           graphics::kGlProbeLimit.count());
    else if (end != display::ProbeEnd::kAnswered)
      KLOG("opengl probe: the display {}; the cached values stay", display::Describe(end));
    else
      KLOG("opengl probe: no context could be made");
    return;
  }
  if (gl->HasCreateContextAttribs()) {
    for (const CoreVersion& v : kCoreVersions) {
      if (!gl->TryCoreProfile(v.major, v.minor)) continue;
      std::lock_guard<std::mutex> lk(data_mu_);
      info_.opengl_major_version = v.major;
      info_.opengl_minor_version = v.minor;
      break;
    }
  }
  const graphics::GlStrings strings = gl->Strings();
  const char* api = gl->Api();
  gl.reset();  // the context and its drawable go before the card matching

  GraphicInfo snapshot;
  {
    std::lock_guard<std::mutex> lk(data_mu_);
    info_.opengl_vendor = strings.vendor.value_or("");
    info_.opengl_renderer = strings.renderer.value_or("");
    info_.opengl_version = strings.version.value_or("");
    info_.vendor = VendorNormalize(info_.opengl_vendor, info_.opengl_renderer);
    if (const size_t blank = info_.opengl_version.find(' '); blank != std::string::npos)
      info_.opengl_version.resize(blank);
    snapshot = info_;
  }
  KLOG("opengl probe ({}): vendor [{}] renderer [{}] version [{}] core {}.{}", api, snapshot.opengl_vendor,
       snapshot.opengl_renderer, snapshot.opengl_version, snapshot.opengl_major_version,
       snapshot.opengl_minor_version);

  std::lock_guard<std::mutex> card_lock(card_mu_);
  if (!pending_cards_.empty()) MatchDisplayCardsLocked(pending_cards_);
}

// ---- The diagnostics report ---------------------------------------------------------------------

std::vector<DisplayCardRecord> GraphicInfoDetector::ParseDxdiagReport(std::istream& in) {
  std::vector<DisplayCardRecord> cards;
  std::string line;
  size_t read = 0;
  // Reads one line, counts it with its line break towards kMaxReportBytes and strips the '\r' of a
  // Windows line ending.
  auto next = [&]() -> bool {
    if (read >= kMaxReportBytes || !std::getline(in, line)) return false;
    read += line.size() + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
  };
  // Everything before the display heading is skipped; a report without that heading yields no
  // cards.
  bool in_display = false;
  while (!in_display && next()) in_display = env::ContainsIgnoreCase(std::string_view(line), "Display Devices");
  if (!in_display) return cards;

  DisplayCardRecord record;  // not cleared between cards: a missing line keeps the previous value
  bool started = false;
  // "Card name:" opens a record and "Driver Date/Size:" closes and stores it. In between, started
  // lets the other lines in; outside an open record they are ignored. A card whose date line is
  // missing is not stored.
  while (next()) {
    const std::string_view l(line);
    if (env::ContainsIgnoreCase(l, "Card name:")) {
      started = true;
      record.card_name = ValueOf(line);
    } else if (env::ContainsIgnoreCase(l, "Manufacturer:")) {
      if (started) record.manufacturer = ValueOf(line);
    } else if (env::ContainsIgnoreCase(l, "Driver Version:")) {
      if (started) record.driver_version = ValueOf(line);
    } else if (env::ContainsIgnoreCase(l, "Driver Date/Size:")) {
      if (started) {
        std::string date = ValueOf(line);
        // The size after the comma is dropped: " 1/2/2023 10:00:00, 1024 bytes" becomes " 1/2/2023
        // 10:00:00".
        if (const size_t comma = date.find(','); comma != std::string::npos) date.resize(comma);
        record.driver_date = std::move(date);
        cards.push_back(record);
        started = false;
      }
    } else if (env::ContainsIgnoreCase(l, "Sound Devices")) {
      break;
    }
  }
  return cards;
}

std::vector<DisplayCardRecord> GraphicInfoDetector::CollectDxdiagCards() {
  const std::u16string report = PathsConfig::Instance().TempSubDir(TempDirKind::kRoot) + DxdiagLogName();
  const std::filesystem::path native = sysroot::ToNative(report);
  std::string program = sysroot::Setting("dxdiag_program");
  if (program.empty()) program = "dxdiag";
  // From argv, so a folder with blanks stays one argument; with a time limit, as every probe tool.
  const probe::CaptureResult run = probe::RunCapture({program, "/t", native.string()}, kDxdiagTimeLimit);
  // A run that did not start, ran out of time or returned an error gives an empty list, even if a
  // report file exists.
  if (!run.started || run.timed_out || run.exit_code != 0) {
    KLOG("dxdiag run failed: started {} timed out {} output cut {} exit code {}", run.started, run.timed_out, run.cut,
         run.exit_code);
    return {};
  }
  std::ifstream file(native, std::ios::binary);
  if (!file) return {};
  std::string text;
  char buf[65536];
  // The last block is usually shorter than the buffer and makes read fail, but gcount still tells
  // how many bytes came, so they are kept; the next round gets 0 and ends the loop. min cuts the
  // final block so that text never exceeds kMaxReportBytes.
  while (text.size() < kMaxReportBytes && file.read(buf, sizeof buf).gcount() > 0)
    text.append(buf, std::min(static_cast<size_t>(file.gcount()), kMaxReportBytes - text.size()));
  std::istringstream in(std::move(text));
  return ParseDxdiagReport(in);
}

void GraphicInfoDetector::MatchDisplayCards(const std::vector<DisplayCardRecord>& cards) {
  std::lock_guard<std::mutex> card_lock(card_mu_);
  MatchDisplayCardsLocked(cards);
}

// The caller must hold card_mu_ but not data_mu_, which is locked in here. Matching happens once
// per object: matched_ is set before the early returns, so an empty list or an unknown vendor also
// uses up the one attempt.
void GraphicInfoDetector::MatchDisplayCardsLocked(const std::vector<DisplayCardRecord>& cards) {
  if (matched_) return;
  matched_ = true;
  if (cards.empty()) return;

  std::string gl_vendor, gl_renderer;
  {
    std::lock_guard<std::mutex> lk(data_mu_);
    gl_vendor = info_.opengl_vendor;
    gl_renderer = info_.opengl_renderer;
  }
  std::string_view keyword;
  for (std::string_view k : kCardKeywords) {
    if (env::ContainsIgnoreCase(std::string_view(gl_vendor), k) ||
        env::ContainsIgnoreCase(std::string_view(gl_renderer), k)) {
      keyword = k;
      break;
    }
  }
  if (keyword.empty()) return;

  // cards.size() stands for "no match".
  size_t match = cards.size();
  for (size_t i = 0; i < cards.size(); ++i) {
    if (env::ContainsIgnoreCase(std::string_view(cards[i].card_name), keyword) ||
        env::ContainsIgnoreCase(std::string_view(cards[i].manufacturer), keyword)) {
      match = i;
      break;
    }
  }
  std::lock_guard<std::mutex> lk(data_mu_);
  if (match < cards.size()) {
    info_.opengl_driver_version = cards[match].driver_version;
    info_.opengl_driver_publish_date = cards[match].driver_date;
  }
  if (cards.size() >= 2) {
    // Takes the first card that is not the match: match 0 gives card 1, while match 1, match 2 or
    // no match gives card 0. Only one other card is recorded, however long the list is.
    const DisplayCardRecord& other = cards[match == 0 ? 1 : 0];
    info_.second_gc_vendor = other.manufacturer;
    info_.second_gc_renderer = other.card_name;
    info_.second_gc_driver_version = other.driver_version;
    info_.second_gc_driver_publish_date = other.driver_date;
    info_.graphic_card_count = 2;
  }
  // Called with data_mu_ still held, as SaveDxdiagCache requires.
  SaveDxdiagCache();
}

void GraphicInfoDetector::GetSecondGraphicCardInfoNow() {
  // Runs before any lock is taken, because dxdiag may need up to kDxdiagTimeLimit and readers of
  // info_ would be blocked meanwhile.
  std::vector<DisplayCardRecord> cards = CollectDxdiagCards();
  // The vendor test and the parking of the cards happen under one card lock, so a probe that
  // sets the vendor in between still finds the cards.
  std::lock_guard<std::mutex> card_lock(card_mu_);
  bool vendor_known = false;
  {
    std::lock_guard<std::mutex> lk(data_mu_);
    vendor_known = !info_.opengl_vendor.empty();
  }
  if (vendor_known) MatchDisplayCardsLocked(cards);
  else pending_cards_ = std::move(cards);
}

void GraphicInfoDetector::StartSecondGraphicCardInfoNow() {
  if (dxdiag_started_.exchange(true)) return;
  std::lock_guard<std::mutex> lk(task_mu_);
  if (stop_requested_) return;
  immediate_ = process::StartThread([this] { GetSecondGraphicCardInfoNow(); });
}

void GraphicInfoDetector::DelayGetSecondGraphicCardInfo() {
  if (dxdiag_started_.exchange(true)) return;
  std::lock_guard<std::mutex> lk(task_mu_);
  if (stop_requested_) return;
  delayed_task_ = process::StartAsync([this] {
    {
      std::unique_lock<std::mutex> lk(task_mu_);
      for (int i = 0; i < 60; ++i) {
        if (stop_requested_) return;
        const auto until = std::chrono::steady_clock::now() + env_.delay_step;
        stop_cv_.wait_until(lk, until, [this] { return stop_requested_; });
      }
      if (stop_requested_) return;
    }
    GetSecondGraphicCardInfoNow();
  });
}

// ---- Registry cache -----------------------------------------------------------------------------

void GraphicInfoDetector::LoadOpenglCache() {
  const std::u16string key = OpenglKey();
  std::lock_guard<std::mutex> lk(data_mu_);
  info_.opengl_vendor = ReadText(key, u"OpenglVendor");
  info_.opengl_renderer = ReadText(key, u"OpenglRenderer");
  info_.opengl_version = ReadText(key, u"OpenglVersion");
  info_.opengl_major_version = ReadInt32(key, u"OpenglMajorVersion");
  info_.opengl_minor_version = ReadInt32(key, u"OpenglMinorVersion");
  // The normalised vendor is not stored in the registry but derived again from the two cached
  // strings.
  info_.vendor = VendorNormalize(info_.opengl_vendor, info_.opengl_renderer);
}

void GraphicInfoDetector::LoadDxdiagCache() {
  const std::u16string key = DxdiagKey();
  std::lock_guard<std::mutex> lk(data_mu_);
  info_.opengl_driver_version = ReadText(key, u"OpenglDriverVersion");
  info_.opengl_driver_publish_date = ReadText(key, u"OpenglDriverPublishDate");
  info_.second_gc_vendor = ReadText(key, u"SecondGCVendor");
  info_.second_gc_renderer = ReadText(key, u"SecondGCRenderer");
  info_.second_gc_driver_version = ReadText(key, u"SecondGCDriverVersion");
  info_.second_gc_driver_publish_date = ReadText(key, u"SecondGCDriverPublishDate");
  const int64_t count =
      static_cast<int64_t>(utils::RegReadQword(HKEY_LOCAL_MACHINE, key, u"GraphicCardCount").value_or(0));
  // A missing count reads as 0 and becomes 1, as does anything below 2 or beyond the int32 range;
  // 2 stays 2.
  info_.graphic_card_count = count >= 2 && count <= std::numeric_limits<int32_t>::max() ? static_cast<int32_t>(count) : 1;
}

// Writes empty strings too, unlike SaveDxdiagCache, so the cache mirrors the current state of
// info_.
void GraphicInfoDetector::SaveOpenglCache() {
  const std::u16string key = OpenglKey();
  std::lock_guard<std::mutex> lk(data_mu_);
  WriteText(key, u"OpenglVendor", info_.opengl_vendor);
  WriteText(key, u"OpenglRenderer", info_.opengl_renderer);
  WriteText(key, u"OpenglVersion", info_.opengl_version);
  WriteInt32(key, u"OpenglMajorVersion", info_.opengl_major_version);
  WriteInt32(key, u"OpenglMinorVersion", info_.opengl_minor_version);
}

// The caller must hold data_mu_; locking it here again would deadlock. Empty texts are skipped, so
// a report that lacks a value does not wipe the one cached earlier.
void GraphicInfoDetector::SaveDxdiagCache() {
  const std::u16string key = DxdiagKey();
  auto put = [&](std::u16string_view name, const std::string& value) {
    if (!value.empty()) WriteText(key, name, value);
  };
  put(u"OpenglDriverVersion", info_.opengl_driver_version);
  put(u"OpenglDriverPublishDate", info_.opengl_driver_publish_date);
  put(u"SecondGCVendor", info_.second_gc_vendor);
  put(u"SecondGCRenderer", info_.second_gc_renderer);
  put(u"SecondGCDriverVersion", info_.second_gc_driver_version);
  put(u"SecondGCDriverPublishDate", info_.second_gc_driver_publish_date);
  // Written even when it is 1, because HasCachedCardCount takes the presence of this value as the
  // sign that cards were matched before.
  WriteInt32(key, u"GraphicCardCount", info_.graphic_card_count);
}

// Asks the registry and not info_, where a count of 1 can mean either one card or nothing saved.
bool GraphicInfoDetector::HasCachedCardCount() const {
  const std::u16string key = DxdiagKey();
  std::lock_guard<std::mutex> lk(data_mu_);
  return utils::RegReadQword(HKEY_LOCAL_MACHINE, key, u"GraphicCardCount").has_value();
}
