/*
 * Drives and photographs windows through command-line tools: each action builds a shell line for
 * Sh, and window ids travel as the text xdotool printed. A shot goes from xwd into a dump file,
 * through XwdToPng into a PNG, and the pixel readers load that PNG afresh on each call. Failures
 * come back as values, such as an empty id or path or a pixel of -1s, so callers have to check for
 * them.
 */
#include "support/x_screen.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "support/run_program.h"
#include "support/test_sysroot.h"

namespace kestrio::test {

namespace fs = std::filesystem;

namespace {

// Reads a big-endian 32-bit field. The step through uint8_t matters where char is signed: 0x80
// would otherwise widen to 0xFFFFFF80 and spoil the higher bytes. The caller makes sure that at +
// 3 is inside the string.
uint32_t Be32(const std::string& b, size_t at) {
  return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) | (uint32_t(uint8_t(b[at + 2])) << 8) |
         uint32_t(uint8_t(b[at + 3]));
}

// Makes one shell word of the text: a single quote closes the quoting, adds an escaped quote and
// opens it again, so it's becomes 'it'\''s'.
std::string Quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::string Sh(const std::string& command) { return RunProgram("/bin/sh", {"-c", command}, 60000).output; }

std::string FindWindowOf(const std::string& cls) {
  // xdotool takes the name as a regular expression; the anchors keep "app" from matching "app2".
  std::istringstream ids(Sh("xdotool search --onlyvisible --classname '^" + cls + "$' 2>/dev/null"));
  std::string id;
  ids >> id;
  return id;
}

std::string WaitWindow(const std::string& cls, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string id;
  while ((id = FindWindowOf(cls)).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return id;
}

void Click(const std::string& window, int x, int y) {
  Sh("xdotool mousemove --window " + window + " " + std::to_string(x) + " " + std::to_string(y) +
     " sleep 0.2 click 1");
}

void Keys(const std::string& window, const std::string& keys) {
  // The key command names no window, so the input goes to whichever has the focus; --sync waits
  // for the focus change first.
  Sh("xdotool windowfocus --sync " + window + " sleep 0.2 key --clearmodifiers " + keys);
}

void Type(const std::string& window, const std::string& text) {
  Sh("xdotool windowfocus --sync " + window + " sleep 0.2 type --delay 20 " + Quoted(text));
}

fs::path ShotDir() {
  const fs::path dir = fs::path(KESTRIO_BIN_DIR).parent_path() / "screenshots";
  fs::create_directories(dir);
  return dir;
}

bool XwdToPng(const std::string& xwd, const fs::path& out) {
  if (xwd.size() < 100) return false;
  const uint32_t header = Be32(xwd, 0), width = Be32(xwd, 16), height = Be32(xwd, 20), order = Be32(xwd, 28);
  const uint32_t bpp = Be32(xwd, 44), line = Be32(xwd, 48), ncolors = Be32(xwd, 76);
  const uint32_t masks[3] = {Be32(xwd, 56), Be32(xwd, 60), Be32(xwd, 64)};
  // Pixels follow the header, whose size includes the window name, and a colour map of 12 bytes an
  // entry: a 107-byte header and 256 colours put them at 3179.
  const size_t data = header + size_t(ncolors) * 12;
  if (bpp != 32 || width == 0 || height == 0 || xwd.size() < data + size_t(line) * height) return false;
  // A zero mask has no lowest set bit, and __builtin_ctz is undefined for 0.
  if (masks[0] == 0 || masks[1] == 0 || masks[2] == 0) return false;
  GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, int(width), int(height));
  const int stride = gdk_pixbuf_get_rowstride(p);
  guchar* pixels = gdk_pixbuf_get_pixels(p);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const size_t at = data + size_t(y) * line + x * 4;
      const auto b = [&](int i) { return uint32_t(uint8_t(xwd[at + i])); };
      // Byte order 0 puts the lowest byte first: 33 22 11 00 reads as 0x00112233, and the mask
      // 0xFF0000 with its shift of 16 then gives a red of 0x11.
      const uint32_t v = order == 0 ? (b(3) << 24 | b(2) << 16 | b(1) << 8 | b(0)) : (b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3));
      for (int c = 0; c < 3; ++c) {
        const int shift = __builtin_ctz(masks[c]);
        pixels[y * stride + x * 3 + c] = guchar((v & masks[c]) >> shift);
      }
    }
  }
  const bool ok = gdk_pixbuf_save(p, out.c_str(), "png", nullptr, nullptr);
  g_object_unref(p);
  return ok;
}

fs::path Shot(const std::string& window, const std::string& name) {
  const fs::path out = ShotDir() / (name + ".png");
  const fs::path dump = ShotDir() / (name + ".xwd");
  Sh("xwd -silent -id " + window + " -out " + dump.string() + " 2>/dev/null");
  const bool ok = fs::exists(dump) && XwdToPng(ReadFile(dump), out);
  std::error_code ec;
  fs::remove(dump, ec);
  return ok ? out : fs::path();
}

ImageSize SizeOf(const fs::path& png) {
  GdkPixbuf* p = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  if (!p) return {};
  ImageSize i{gdk_pixbuf_get_width(p), gdk_pixbuf_get_height(p)};
  g_object_unref(p);
  return i;
}

// Compares with the pixel at x1, which is read too, so x1 must be a column of the image and not
// one past it. For x0 = 10, x1 = 110 and a bar filled up to column 59, the count is 50.
int FilledPixels(const fs::path& png, int y, int x0, int x1) {
  GdkPixbuf* p = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  if (!p) return -1;
  const int n = gdk_pixbuf_get_n_channels(p), stride = gdk_pixbuf_get_rowstride(p);
  const guchar* row = gdk_pixbuf_get_pixels(p) + y * stride;
  auto px = [&](int x) { return std::array<int, 3>{row[x * n], row[x * n + 1], row[x * n + 2]}; };
  int filled = 0;
  for (int x = x0; x < x1; ++x) filled += px(x) != px(x1);
  g_object_unref(p);
  return filled;
}

std::array<int, 3> PixelAt(const fs::path& png, int x, int y) {
  GdkPixbuf* p = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  if (!p) return {-1, -1, -1};
  if (x >= gdk_pixbuf_get_width(p) || y >= gdk_pixbuf_get_height(p)) {
    g_object_unref(p);
    return {-1, -1, -1};
  }
  const guchar* at = gdk_pixbuf_get_pixels(p) + y * gdk_pixbuf_get_rowstride(p) + x * gdk_pixbuf_get_n_channels(p);
  std::array<int, 3> v{at[0], at[1], at[2]};
  g_object_unref(p);
  return v;
}

fs::path DrawnShot(const std::string& window, const std::string& name, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  fs::path shot;
  while (std::chrono::steady_clock::now() < deadline) {
    shot = Shot(window, name);
    if (!shot.empty() && PixelAt(shot, 8, 8) != std::array<int, 3>{0, 0, 0}) return shot;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // On timeout the last attempt is returned: a shot still black in that corner, or an empty path
  // if it failed.
  return shot;
}

std::string SolidPng(uint32_t rgb, int width, int height) {
  GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
  gdk_pixbuf_fill(p, rgb << 8 | 0xff);
  gchar* buffer = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(p, &buffer, &size, "png", nullptr, nullptr);
  std::string bytes(buffer, size);
  g_free(buffer);
  g_object_unref(p);
  return bytes;
}

}  // namespace kestrio::test
