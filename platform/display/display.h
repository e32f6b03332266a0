#pragma once
// The primary screen as the program sees it: size in pixels and pixel density; and the bound that
// every probe of the X display runs under.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace display {

struct ScreenInfo {
  int width = 0;         // pixels
  int height = 0;
  double dpi_x = 96.0;   // pixels per inch, horizontally and vertically
  double dpi_y = 96.0;
};

// How a probe of the display server ended.
enum class ProbeEnd {
  kAnswered,  // it ran to its end (its answer may still be "nothing there")
  kTimedOut,  // it did not end within its limit (a server that accepts and never answers) and was stopped
  kBroken,    // the connection to the server broke under it
  kFailed,    // it could not be started, or ended some other way (a crash)
};

// Words for a log line after "the display ": "answered", "did not answer in time", "broke the
// connection", "probe failed".
const char* Describe(ProbeEnd end);

struct ChildAnswer {
  ProbeEnd end = ProbeEnd::kFailed;
  std::optional<std::string> text;  // what the probe gave, when it ran to its end with an answer
};

// Runs probe in a child process (a fork of this one, in a process group of its own, with default
// signal handling, killed with this thread) and waits for it at most limit. Xlib has no time-out
// and ends the process whose connection breaks, so a display is only ever talked to this way: a
// server that never answers, or one that drops the connection, costs the probe, never the run.
// probe puts its answer into its argument and returns true, or returns false for "nothing". It
// must not use locks, threads or streams of this process: only the thread that calls RunInChild
// lives on in the child.
ChildAnswer RunInChild(const std::function<bool(std::string*)>& probe, std::chrono::milliseconds limit);

// The screen probe's limit: the setup handshake and one property read take milliseconds.
inline constexpr std::chrono::milliseconds kScreenProbeLimit{3000};

// machine.json "screen" ({"width", "height", "dpi_x", "dpi_y"}), else the X display named by
// $DISPLAY, asked in a child process within kScreenProbeLimit; nullopt when there is no screen or
// the display did not answer. end (when given) says how the display probe went: kAnswered also
// when no display was asked.
std::optional<ScreenInfo> PrimaryScreen(ProbeEnd* end = nullptr);

}  // namespace display
