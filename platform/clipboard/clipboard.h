#pragma once
// The desktop clipboard: a text put on the X11 CLIPBOARD selection of $DISPLAY. An X11 selection
// lives only as long as its owner, so the text is handed to a clipboard tool (the program of the
// setting "clipboard_program", default "xclip", started from argv with "-selection clipboard")
// that keeps serving it after this process has ended.

#include <string_view>

namespace clipboard {

enum class Status {
  kOk,
  kNoDisplay,   // $DISPLAY is not set: there is no clipboard to put the text on
  kNotStarted,  // the tool could not be started (error: errno)
  kFailed,      // the tool ended with an error, or did not take the text in time (error: its exit
                // status, or -1 when it was stopped)
};

struct Result {
  Status status = Status::kOk;
  int error = 0;
};

// Puts text on the clipboard. Waits for the tool to own the selection, at most about 10 s.
Result SetText(std::string_view text);

}  // namespace clipboard
