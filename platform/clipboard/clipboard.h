#pragma once
// The desktop clipboard: a text put on the X11 CLIPBOARD selection of $DISPLAY. An X11 selection
// lives only as long as its owner, so the text is handed to a clipboard tool (the program of the
// setting "clipboard_program", default "xclip", started from argv with "-selection clipboard")
// that keeps serving it after this process has ended.

#include <chrono>
#include <string_view>

namespace clipboard {

enum class Status {
  kOk,
  kNoDisplay,   // $DISPLAY is not set: there is no clipboard to put the text on
  kNotStarted,  // the tool could not be started (error: errno)
  kFailed,      // the hand-over could not be set up (error: -1)
};

struct Result {
  Status status = Status::kOk;
  int error = 0;
};

// How long the tool may take to own the selection before it is stopped.
inline constexpr std::chrono::milliseconds kTakeLimit{10'000};

// Puts text on the clipboard: starts the tool and returns at once. The text is written to the tool
// and the tool waited for (at most kTakeLimit, then killed and reaped) on a thread of its own, so
// that a clipboard held by another program, or a tool that never takes the selection, never holds
// the caller (the window thread).
Result SetText(std::string_view text);

}  // namespace clipboard
