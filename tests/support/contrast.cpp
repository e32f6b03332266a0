#include "support/contrast.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>

namespace kestrio::test {

Picture LoadPicture(const std::filesystem::path& png) {
  Picture p;
  cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return p;
  }
  cairo_surface_flush(s);
  p.width = cairo_image_surface_get_width(s);
  p.height = cairo_image_surface_get_height(s);
  const int stride = cairo_image_surface_get_stride(s);
  const bool has_alpha = cairo_image_surface_get_format(s) == CAIRO_FORMAT_ARGB32;
  const unsigned char* data = cairo_image_surface_get_data(s);
  p.argb.reserve(static_cast<size_t>(p.width) * p.height);
  for (int y = 0; y < p.height; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride);
    for (int x = 0; x < p.width; ++x) {
      uint32_t v = row[x];
      const uint32_t a = has_alpha ? v >> 24 : 0xff;
      if (a == 0) {
        p.argb.push_back(0);
        continue;
      }
      auto un = [&](int shift) { return std::min<uint32_t>(255, (((v >> shift) & 0xff) * 255 + a / 2) / a); };
      p.argb.push_back(a << 24 | un(16) << 16 | un(8) << 8 | un(0));
    }
  }
  cairo_surface_destroy(s);
  return p;
}

namespace {

double Luminance(uint32_t rgb) {
  auto lin = [](uint32_t c) {
    const double v = c / 255.0;
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * lin((rgb >> 16) & 0xff) + 0.7152 * lin((rgb >> 8) & 0xff) + 0.0722 * lin(rgb & 0xff);
}

}  // namespace

double ContrastRatio(uint32_t a, uint32_t b) {
  double la = Luminance(a), lb = Luminance(b);
  if (la < lb) std::swap(la, lb);
  return (la + 0.05) / (lb + 0.05);
}

uint32_t InkOf(const Picture& icon, int x0, int x1) {
  if (x1 == 0) x1 = icon.width;
  uint32_t top = 0;
  for (int y = 0; y < icon.height; ++y)
    for (int x = x0; x < x1; ++x) top = std::max(top, icon.At(x, y) >> 24);
  std::map<uint32_t, int> count;
  for (int y = 0; y < icon.height; ++y)
    for (int x = x0; x < x1; ++x)
      if ((icon.At(x, y) >> 24) * 10 >= top * 8) ++count[icon.At(x, y) & 0xffffff];
  uint32_t ink = 0;
  int most = 0;
  for (const auto& [colour, n] : count)
    if (n > most) most = n, ink = colour;
  return ink;
}

double InkContrast(const Picture& icon, const Picture& bg, int x, int y, int x0, int x1) {
  if (x1 == 0) x1 = icon.width;
  const uint32_t ink = InkOf(icon, x0, x1);
  double worst = 1e9;
  for (int iy = 0; iy < icon.height; ++iy)
    for (int ix = x0; ix < x1; ++ix) {
      if ((icon.At(ix, iy) >> 24) < 64) continue;
      const int bx = x + ix, by = y + iy;
      if (bx < 0 || by < 0 || bx >= bg.width || by >= bg.height) continue;
      worst = std::min(worst, ContrastRatio(ink, bg.At(bx, by)));
    }
  return worst == 1e9 ? 0 : worst;
}

double CaptionContrast(const Picture& shot, int x0, int y0, int x1, int y1, int pixels) {
  std::map<uint32_t, int> count;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) ++count[shot.At(x, y) & 0xffffff];
  uint32_t ground = 0;
  int most = 0;
  for (const auto& [colour, n] : count)
    if (n > most) most = n, ground = colour;
  std::vector<double> ratios;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) ratios.push_back(ContrastRatio(shot.At(x, y) & 0xffffff, ground));
  if (ratios.size() < static_cast<size_t>(pixels)) return 0;
  std::nth_element(ratios.begin(), ratios.begin() + (pixels - 1), ratios.end(), std::greater<>());
  return ratios[pixels - 1];
}

}  // namespace kestrio::test
