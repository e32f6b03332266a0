#pragma once
// Which graphics hardware the machine has: the OpenGL vendor, renderer and highest core-profile
// version a context can be made for, a normalised vendor name, the driver version and date of the
// card OpenGL runs on, and a second card when there is one. Kept in the registry: OpenGL is probed
// again only when the last probe is more than 7 days old; the driver and second-card part comes
// from at most one diagnostics-report run per process, only in the store client's process.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <istream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/graphics/graphics.h"

// One display device of the diagnostics report.
struct DisplayCardRecord {
  std::string card_name;
  std::string manufacturer;
  std::string driver_version;
  std::string driver_date;
};

// The detector's fields, as readers copy them.
struct GraphicInfo {
  bool fetched = false;
  int32_t opengl_major_version = 0;
  int32_t opengl_minor_version = 0;
  std::string opengl_vendor;
  std::string opengl_renderer;
  std::string opengl_version = "0.0.0";
  std::string vendor;
  std::string opengl_driver_version;
  std::string opengl_driver_publish_date;
  std::string second_gc_vendor;
  std::string second_gc_renderer;
  std::string second_gc_driver_version;
  std::string second_gc_driver_publish_date;
  int32_t graphic_card_count = 0;
};

class GraphicInfoDetector {
 public:
  // What the detector takes from the process; tests replace parts of it.
  struct Environment {
    std::u16string exe_name;  // empty: utils::GetExeFileName()
    std::function<std::unique_ptr<graphics::GlContext>()> open_gl;  // empty: graphics::OpenGlContext
    std::function<uint64_t()> now_ms;  // empty: the system clock, milliseconds since 1970
    std::chrono::milliseconds delay_step{1000};  // one of the 60 waits of the delayed task
  };

  // The refresh period of the OpenGL part.
  static constexpr uint64_t kRefreshMs = 604'800'000;
  // The diagnostics tool (the program of the setting "dxdiag_program") may run this long.
  static constexpr std::chrono::milliseconds kDxdiagTimeLimit{120'000};

  // The process-wide detector, built on first use. Never destroyed: the report thread may still
  // run while the process exits.
  static GraphicInfoDetector& Instance();

  // Both load the registry cache.
  GraphicInfoDetector();
  explicit GraphicInfoDetector(Environment env);
  // Ends the delayed task (at once while it waits) and waits for the report work still running.
  ~GraphicInfoDetector();
  GraphicInfoDetector(const GraphicInfoDetector&) = delete;
  GraphicInfoDetector& operator=(const GraphicInfoDetector&) = delete;

  // Refreshes the OpenGL part when it is stale, starts the second-card work where it applies, and
  // sets `fetched`. Callers at the same time run one after the other, so that a caller that comes
  // while a probe is under way finds the record it leaves and does not probe again.
  void FetchOpenglInfo();
  // FetchOpenglInfo, then waits until `fetched` is set.
  void WaitFetched();
  // Starts the delayed second-card task (at most once, the guard shared with the immediate run).
  void DelayGetSecondGraphicCardInfo();

  // A copy of the fields, taken under the data lock.
  GraphicInfo Info() const;

  // The vendor name of vendor + " " + renderer: NVIDIA, AMD (also for ATI and Radeon), Intel,
  // Qualcomm (all case-sensitive), Microsoft (any ASCII case), else UNKNOWN.
  static std::string VendorNormalize(std::string_view vendor, std::string_view renderer);
  // The display devices of a diagnostics report.
  static std::vector<DisplayCardRecord> ParseDxdiagReport(std::istream& in);
  // The running executable's file name with every ".exe" replaced by "_", then "dxdiag.log".
  std::u16string DxdiagLogName() const;

  // Steps, reachable for the tests.
  void ProbeOpenglContext();
  std::vector<DisplayCardRecord> CollectDxdiagCards();
  void MatchDisplayCards(const std::vector<DisplayCardRecord>& cards);
  void GetSecondGraphicCardInfoNow();
  bool HasCachedCardCount() const;

 private:
  bool IsStoreProcess() const;
  uint64_t NowMs() const;
  std::u16string OpenglKey() const;
  std::u16string DxdiagKey() const;
  void LoadOpenglCache();
  void LoadDxdiagCache();
  void SaveOpenglCache();
  void SaveDxdiagCache();  // the data lock is held
  void StartSecondGraphicCardInfoNow();
  void MatchDisplayCardsLocked(const std::vector<DisplayCardRecord>& cards);  // the card lock is held

  Environment env_;
  std::u16string exe_name_;

  // Lock order: fetch_mu_, then probe_mu_, then card_mu_, then data_mu_.
  std::mutex fetch_mu_;
  std::mutex probe_mu_;
  std::mutex card_mu_;
  std::vector<DisplayCardRecord> pending_cards_;  // guarded by card_mu_
  bool matched_ = false;                          // guarded by card_mu_
  mutable std::mutex data_mu_;
  std::condition_variable fetched_cv_;
  GraphicInfo info_;  // guarded by data_mu_

  std::atomic<bool> dxdiag_started_{false};
  std::mutex task_mu_;
  std::condition_variable stop_cv_;
  bool stop_requested_ = false;  // guarded by task_mu_
  std::future<void> delayed_task_;
  std::thread immediate_;
};
