#pragma once
// Real X input for windows of the test's own process: xdotool runs as a child while this thread
// keeps the window loop turning, so the window sees the input as a person's. Linking this file also
// gives the binary LeakSanitizer's suppressions of the toolkit libraries (tests/lsan.supp).

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/ui/ui.h"

namespace kestrio::test {

// Starts xdotool with these arguments without waiting; its pid, or -1.
pid_t StartXdotool(const std::vector<std::string>& args);

// Runs xdotool to its end while the loop turns, then handles what the server sent up to then;
// true when it ended with 0.
bool RunXdotool(const std::vector<std::string>& args);

// A pointer click at a control's centre. With arrived: true once it holds (waiting at most 30 s).
// Without: once xdotool has ended and the loop has handled everything the server had sent by then
// (for a click that must change nothing).
bool ClickControl(ui::WindowImplBase& w, ui::Control* c, const std::function<bool()>& arrived = {});
bool ClickControl(ui::WindowImplBase& w, const std::string& name, const std::function<bool()>& arrived = {});

// What a window manager sends for Alt+F4 or the close item of the system menu.
void SendDeleteWindow(ui::NativeWindow w);

}  // namespace kestrio::test
