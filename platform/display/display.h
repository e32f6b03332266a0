#pragma once
// The primary screen as the program sees it: size in pixels and pixel density.

#include <optional>

namespace display {

struct ScreenInfo {
  int width = 0;         // pixels
  int height = 0;
  double dpi_x = 96.0;   // pixels per inch, horizontally and vertically
  double dpi_y = 96.0;
};

// machine.json "screen" ({"width", "height", "dpi_x", "dpi_y"}), else the X display named by
// $DISPLAY; nullopt when there is no screen.
std::optional<ScreenInfo> PrimaryScreen();

}  // namespace display
