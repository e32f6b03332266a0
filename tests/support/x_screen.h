#pragma once
// Another process's windows on the test's X server, as a person meets them: found by WM_CLASS,
// clicked by the server's own input (xdotool), photographed (xwd) into PNG files in the build tree.

#include <array>
#include <filesystem>
#include <string>

namespace kestrio::test {

// A shell command's output (60 s at most).
std::string Sh(const std::string& command);

// The first mapped top-level window of this WM_CLASS instance name, or "".
std::string FindWindowOf(const std::string& cls);
// The same, waiting up to timeout_ms for it to appear.
std::string WaitWindow(const std::string& cls, int timeout_ms);

// A click at a point of the window's client area.
void Click(const std::string& window, int x, int y);
// Keys as xdotool names them ("Return", "ctrl+l"), sent to the window; text typed into it.
void Keys(const std::string& window, const std::string& keys);
void Type(const std::string& window, const std::string& text);

// build/screenshots
std::filesystem::path ShotDir();
// An X window dump (32 bits per pixel) as a PNG file.
bool XwdToPng(const std::string& xwd, const std::filesystem::path& out);
// Saves what the X server shows of the window; the path, or "" when it is gone.
std::filesystem::path Shot(const std::string& window, const std::string& name);
// A shot once the window has drawn itself (its top-left corner is no longer black).
std::filesystem::path DrawnShot(const std::string& window, const std::string& name, int timeout_ms);

struct ImageSize {
  int width = 0, height = 0;
};
ImageSize SizeOf(const std::filesystem::path& png);
std::array<int, 3> PixelAt(const std::filesystem::path& png, int x, int y);
// Pixels of row y between x0 and x1 that differ from the row's pixel at x1 (a bar's empty end).
int FilledPixels(const std::filesystem::path& png, int y, int x0, int x1);
// A solid PNG of one colour (0xRRGGBB).
std::string SolidPng(uint32_t rgb, int width = 104, int height = 104);

}  // namespace kestrio::test
