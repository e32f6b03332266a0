// The installer's side of event reporting: configures and starts the reporting SDK, hands it the
// machine description every event carries and the per-event getters, runs the one-time start-up
// probe, and offers ReportEvent.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/logger.h"
#include "common/paths_config.h"
#include "common/utils/process.h"
#include "common/utils/registry.h"
#include "common/utils/text.h"
#include "env/device_identity.h"
#include "env/graphic_info_detector.h"
#include "env/machine_probes.h"
#include "env/vt_driver_probe.h"
#include "platform/display/display.h"
#include "platform/probe/probe.h"
#include "platform/process/thread.h"
#include "platform/sysroot/sysroot.h"
#include "report/report.h"
#include "report/report_event_sink.h"
#include "report/report_layer.h"
#include "vispar_sdk/src/report/transport_mgr.h"
#include "vispar_sdk/src/report/vispar_client.h"

namespace {

// Turns true once a hand-over thread's Report call has returned, and is never reset. From then on
// ReportEvent calls the SDK on the raising thread instead of starting a thread for each event.
std::atomic<bool> g_first_reported{false};
// Set once InitReport has configured the SDK: an SDK without its configuration is given no event.
std::atomic<bool> g_sdk_started{false};

std::string Decimal(int64_t v) { return std::to_string(v); }

// The low 32 bits of a REG_QWORD of the product key as signed decimal; "" when it is not there.
std::string QwordText(const char16_t* name) {
  auto v = utils::RegReadQword(HKEY_LOCAL_MACHINE, PathsConfig::Instance().product_key(), name);
  if (!v) return {};
  // Cutting to 32 bits and reading them as signed undoes the sign extension that
  // StartupProbeThread applies when it stores a state. For example, a stored 0xFFFFFFFFFFFFFFFE is
  // cut to 0xFFFFFFFE and gives "-2".
  return Decimal(static_cast<int32_t>(static_cast<uint32_t>(*v & 0xFFFFFFFFu)));
}

std::string Utf8(const std::u16string& s) { return utils::WideToUtf8(s); }

std::string Version(ComponentType type) { return Utf8(PathsConfig::Instance().ComponentVersion(type)); }

// Packs four CPUID feature bits into the decimal digits of one number: 1 for AVX, 10 for AVX2, 100
// for AES and 1000 for MOVBE. A processor with the first three but not MOVBE gives 1 + 10 + 100 =
// 111. The result is worked out on the first call and kept, since it cannot change while the
// process runs.
uint32_t CpuFeatureCode() {
  static const uint32_t code = [] {
    const auto& cpuid = *probe::CurrentCpuid();
    uint32_t c = 0;
    // Leaf 0 returns the highest basic leaf in eax. Leaves 1 and 7 are asked for only within that
    // limit, because a processor may answer a higher leaf with unrelated data. A leaf that is
    // missing simply adds nothing to the code.
    auto leaf0 = cpuid.Query(0);
    auto leaf1 = leaf0 && leaf0->eax >= 1 ? cpuid.Query(1) : std::nullopt;
    auto leaf7 = leaf0 && leaf0->eax >= 7 ? cpuid.Query(7) : std::nullopt;
    if (leaf1 && (leaf1->ecx & (1u << 28))) c += 1;
    if (leaf7 && (leaf7->ebx & (1u << 5))) c += 10;
    if (leaf1 && (leaf1->ecx & (1u << 25))) c += 100;
    if (leaf1 && (leaf1->ecx & (1u << 22))) c += 1000;
    return c;
  }();
  return code;
}

// Copies of the detector's fields, taken under its data lock.
template <typename F>
std::string FromDetector(F field) {
  return field(GraphicInfoDetector::Instance().Info());
}

// Body of a hand-over thread; it takes its arguments by value because the caller of ReportEvent
// may be long gone. EndHandOver comes last and balances ReportEvent's BeginHandOver, so a shutdown
// that waits for the count also waits for Report to return.
void ReportEventThread(std::string event, Vispar::ParamMap params) {
  VisparClient::Report(event, params, Vispar::kPriorityNormal);
  g_first_reported.store(true, std::memory_order_release);
  TransportMgr::Instance().EndHandOver();
}

std::string CurrentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

std::function<void(std::function<void()>)> DefaultHandOverStarter() {
  return [](std::function<void()> body) { process::StartThread(std::move(body)).detach(); };
}

// How a hand-over thread is started; set before the first event, read by reporting threads.
std::function<void(std::function<void()>)>& HandOverStarter() {
  // Allocated once and not destroyed, so a thread still raising events at exit finds it intact. No
  // lock guards it, which is why it has to be set before events are raised.
  static auto* starter = new std::function<void(std::function<void()>)>(DefaultHandOverStarter());
  return *starter;
}

}  // namespace

namespace param {

// Fills only the key, the debug switch and the database folder; InitReport sets the other fields
// beforehand. Debug needs a registry value of exactly 1, so a missing value or a 2 leaves it off.
void InitConfig(VisparConfig& config) {
  config.app_key = sysroot::Setting("report_app_key");
  auto debug = utils::RegReadQword(HKEY_LOCAL_MACHINE, PathsConfig::Instance().product_key(), u"DEV_enable_vispar_debug");
  config.debug = debug && *debug == 1;
  config.db_dir = Utf8(PathsConfig::Instance().DbDir());
}

void InitStaticParams(std::map<std::string, std::string>& params) {
  params["architecture"] = env::GetArchitecture();
  params["biz_id"] = "Kestrio";
  params["cpu_core_number"] = std::to_string(std::thread::hardware_concurrency());
  params["logic_cpu_core_number"] = std::to_string(probe::ProcessorCount());
  display::ProbeEnd screen_end = display::ProbeEnd::kAnswered;
  const auto screen = display::PrimaryScreen(&screen_end);
  if (screen_end == display::ProbeEnd::kTimedOut)
    KLOG("screen probe: the display did not answer within {} ms; resolution and dpi stay at their defaults",
         display::kScreenProbeLimit.count());
  else if (screen_end != display::ProbeEnd::kAnswered)
    KLOG("screen probe: the display {}; resolution and dpi stay at their defaults", display::Describe(screen_end));
  params["dpi"] = fmt::format("{:.2f}", screen && screen->dpi_y > 0 ? static_cast<float>(screen->dpi_x / screen->dpi_y) : 0.0f);
  params["guid"] = VisparClient::VisparDeviceId();
  StoreSvid(params["guid"]);
  params["locale"] = Utf8(utils::GetLocaleName());
  params["system_type"] = "windows";
  params["system_version"] = env::GetOsVersion();
  uint64_t gib = 0;
  if (auto mem = probe::Memory()) gib = (mem->total_bytes + (1ull << 30) - 1) >> 30;
  params["physical_memory"] = std::to_string(gib);
  params["resolution"] = fmt::format("{}x{}", screen ? screen->width : 0, screen ? screen->height : 0);
  params["session_id"] = utils::NewGuid();
  params["install_source"] =
      Utf8(utils::RegReadString(HKEY_LOCAL_MACHINE, PathsConfig::Instance().product_key(), u"InstallSource", u""));
  params["exp_id"] = PathsConfig::Instance().ExperimentId();
  int32_t vendor = 0;
  std::string model;
  env::GetCpuInfo(vendor, model);
  params["cpu_vendor"] = vendor == env::kCpuVendorIntel ? "Intel"
                         : vendor == env::kCpuVendorAmd  ? "AMD"
                         : vendor == env::kCpuVendorOther ? "Other"
                                                          : "Unknown";
  params["cpu_model"] = model;
  env::PowerStatus power;
  env::GetPowerStatus(power);
  params["laptop"] = power.battery_present ? "1" : "0";
  params["ac_status"] = std::to_string(power.ac_line_status);
  params["power_strategy"] = std::to_string(power.power_strategy);
}

// Registers functions instead of values, for facts that can change or become known after start-up.
// They run later, possibly on other threads. Capturing p by reference works because it names the
// process-wide PathsConfig object and not a local of this function.
void InitVolatileParams(Vispar::GetterMap& getters) {
  auto& p = PathsConfig::Instance();
  getters["main_version"] = [&p] { return Utf8(p.Version()); };
  getters["quor_version"] = [] { return Version(ComponentType::kBox); };
  getters["applet_version"] = [] { return Version(ComponentType::kQlixRuntime); };
  getters["kestrio_version"] = [] { return Version(ComponentType::kStore); };
  getters["image_version"] = [] { return Version(ComponentType::kImage); };
  getters["client_type"] = [&p] {
    const int32_t t = p.ClientType();
    // -1 stands for no client type and is sent as empty text, not as "-1".
    return t == -1 ? std::string() : Decimal(t);
  };
  // Read from the registry at each call, because StartupProbeThread writes these two states only
  // after the getters are registered.
  getters["hyperv_enable"] = [] { return QwordText(u"HyperVState"); };
  getters["vt_enable"] = [] { return QwordText(u"VtState"); };
  getters["media_channel"] = [&p] {
    // The cache is shared by all calls of this getter, and the mutex covers both the check and the
    // fill. Only the low 32 bits of the channel id are used. Even an id of 0 gives the non-empty
    // text "0", so the first answer is kept for the rest of the process.
    static std::mutex mu;
    static std::string cache;
    std::lock_guard<std::mutex> lk(mu);
    if (cache.empty()) cache = std::to_string(static_cast<uint32_t>(p.ChannelId()));
    return cache;
  };
  getters["imei"] = [] { return std::string(); };
  getters["login_openid"] = [] { return std::string(); };
  getters["login_type"] = [] { return std::string(); };
  getters["region"] = [] { return std::string("CN"); };
  // The graphics getters ask the detector at call time, since StartupProbeThread fetches the
  // OpenGL facts after registration. Each lambda returns its field by value, so the text does not
  // depend on the detector once FromDetector has returned.
  getters["graphics_type"] = [] { return FromDetector([](const auto& g) { return g.opengl_renderer; }); };
  getters["graphics_vendor"] = [] { return FromDetector([](const auto& g) { return g.vendor; }); };
  getters["opengl_version"] = [] { return FromDetector([](const auto& g) { return g.opengl_version; }); };
  getters["graphics_driver_version"] = [] {
    return FromDetector([](const auto& g) { return g.opengl_driver_version; });
  };
  getters["graphics_driver_publish_date"] = [] {
    return FromDetector([](const auto& g) { return g.opengl_driver_publish_date; });
  };
  getters["graphics_card_count"] = [] {
    return FromDetector([](const auto& g) { return Decimal(g.graphic_card_count); });
  };
  getters["second_graphics_type"] = [] { return FromDetector([](const auto& g) { return g.second_gc_renderer; }); };
  getters["second_graphics_vendor"] = [] { return FromDetector([](const auto& g) { return g.second_gc_vendor; }); };
  getters["second_graphics_driver_version"] = [] {
    return FromDetector([](const auto& g) { return g.second_gc_driver_version; });
  };
  getters["second_graphics_driver_publish_date"] = [] {
    return FromDetector([](const auto& g) { return g.second_gc_driver_publish_date; });
  };
  getters["vdi_disc_type"] = [] { return Decimal(env::GetVdiImageDiscType()); };
  getters["cpu_special_instruction"] = [] { return std::to_string(CpuFeatureCode()); };
  getters["security_software_type"] = [] { return Decimal(env::GetSecuritySoftwareType()); };
  getters["v36"] = [&p] {
    static std::mutex mu;
    static std::string cache;
    std::lock_guard<std::mutex> lk(mu);
    // An empty answer is not kept: the next call asks again until there is some text, which then
    // stays.
    if (cache.empty()) cache = p.CachedV36();
    return cache;
  };
}

}  // namespace param

void StoreSvid(const std::string& device_id) {
  const std::u16string key = PathsConfig::Instance().EnvKey();
  const std::u16string id = utils::Utf8ToWide(device_id);
  // Neither write stops anything, but a device id that was not kept must leave a trace.
  if (!utils::RegWriteString(HKEY_LOCAL_MACHINE, key, u"svid", id)) {
    KLOG("svid not written under HKEY_LOCAL_MACHINE\\{}", utils::WideToUtf8(key));
  }
  if (!utils::RegWriteString(HKEY_CURRENT_USER, key, u"svid", id)) {
    KLOG("svid not written under HKEY_CURRENT_USER\\{}", utils::WideToUtf8(key));
  }
}

// Runs once per process on a detached thread, so its slow probes do not hold up InitReport. What
// it finds reaches the events through the registry values and the detector that the getters read.
void StartupProbeThread() {
  // Waiting on the steady clock keeps the half second independent of changes to the system time.
  std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(500));
  (void)GetDeviceId();
  if (!utils::IsWindows7()) {
    const int32_t h = env::GetHyperVState();
    // -1 means the state could not be told; the value stored by an earlier run is then left as it
    // is.
    if (h != -1) {
      utils::RegWriteQword(HKEY_LOCAL_MACHINE, PathsConfig::Instance().product_key(), u"HyperVState",
                           static_cast<uint64_t>(static_cast<int64_t>(h)));
    }
    // With Hyper-V state 1, virtualisation is recorded as on without asking the processor.
    // Otherwise it takes both support and the firmware switch: support 1 with the firmware off
    // stores 0, and an unknown support of -1 stores nothing.
    if (h == 1) {
      env::WriteVtState(1);
    } else {
      const int32_t s = env::GetVtSupport();
      if (s != -1) env::WriteVtState(s == 1 && probe::VirtFirmwareEnabled() ? 1 : 0);
    }
  }
  GraphicInfoDetector::Instance().FetchOpenglInfo();
}

void InitReport() {
  VisparConfig config;
  config.channel = 1;
  config.use_storage = true;
  config.uninit_wait_ms = 1000;
  config.debug = false;
  param::InitConfig(config);
  std::map<std::string, std::string> statics;
  param::InitStaticParams(statics);
  Vispar::GetterMap getters;
  param::InitVolatileParams(getters);
  VisparClient::InitSDK(config);
  VisparClient::set_common_params(statics);
  VisparClient::set_common_param_getters(getters);
  g_sdk_started.store(true, std::memory_order_release);
  static std::once_flag probe_once;
  std::call_once(probe_once, [] { process::StartThread(StartupProbeThread).detach(); });
}

void ReportEvent(const std::string& event, const std::map<std::string, std::string>& params) {
  report::NotifyEventSink(event, params);
  if (!g_sdk_started.load(std::memory_order_acquire)) return;
  if (g_first_reported.load(std::memory_order_acquire)) {
    VisparClient::Report(event, params, Vispar::kPriorityNormal);
    return;
  }
  // Until one hand-over has returned, each event travels on a thread of its own, so that the
  // first events never wait for the SDK's start.
  // The transport's shutdown waits for hand-overs still on their way.
  TransportMgr::Instance().BeginHandOver();
  try {
    HandOverStarter()([event, params] { ReportEventThread(event, params); });
    return;
  } catch (...) {
    // No thread to be had (std::system_error), or no memory for it (std::bad_alloc): undo the
    // count, or the shutdown would wait its whole budget for a hand-over that never comes, and
    // hand the event over here instead of losing it.
    TransportMgr::Instance().EndHandOver();
    KLOG("ReportEvent: hand-over thread not started for {}: {}", event, CurrentExceptionText());
  }
  VisparClient::Report(event, params, Vispar::kPriorityNormal);
}

namespace report {

void SetHandOverStarterForTesting(std::function<void(std::function<void()>)> starter) {
  // Replaces the starter in place; an empty function would throw when called, so the default takes
  // its place.
  HandOverStarter() = starter ? std::move(starter) : DefaultHandOverStarter();
}

}  // namespace report
