/*
 * Finds the size and density of the primary screen: a "screen" object in the machine description
 * wins without a look at X, and otherwise the X server named by $DISPLAY is asked and its
 * connection closed before the return.
 */
#include "platform/display/display.h"

#include <X11/Xlib.h>

#include <cstdlib>

#include "platform/sysroot/sysroot.h"

namespace display {

std::optional<ScreenInfo> PrimaryScreen() {
  const auto machine = sysroot::Machine();
  if (auto it = machine.find("screen"); it != machine.end() && it->is_object()) {
    ScreenInfo s;
    s.width = it->value("width", 0);
    s.height = it->value("height", 0);
    s.dpi_x = it->value("dpi_x", 96.0);
    s.dpi_y = it->value("dpi_y", 96.0);
    return s;
  }
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return std::nullopt;
  Display* d = XOpenDisplay(name);
  if (!d) return std::nullopt;
  const int screen = DefaultScreen(d);
  ScreenInfo s;
  s.width = DisplayWidth(d, screen);
  s.height = DisplayHeight(d, screen);
  // Pixels are square: the desktop's font resolution stands for both directions, as the
  // system's logical DPI does.
  if (const char* dpi = XGetDefault(d, "Xft", "dpi")) {
    const double v = std::atof(dpi);
    // atof gives 0 for text that is no number, and the default of 96 then stays.
    if (v > 0) s.dpi_x = s.dpi_y = v;
  }
  XCloseDisplay(d);
  return s;
}

}  // namespace display
