#pragma once
// Contrast of what a person sees: the WCAG 2 contrast ratio of colours, of an icon's ink against
// the picture it is drawn on, and of a caption in a screenshot against its button.

#include <cstdint>
#include <filesystem>
#include <vector>

namespace kestrio::test {

// A PNG file's pixels as straight (not premultiplied) 0xAARRGGBB, row by row; empty when unreadable.
struct Picture {
  int width = 0, height = 0;
  std::vector<uint32_t> argb;
  uint32_t At(int x, int y) const { return argb[static_cast<size_t>(y) * width + x]; }
  bool empty() const { return argb.empty(); }
};
Picture LoadPicture(const std::filesystem::path& png);

// (L1 + 0.05) / (L2 + 0.05) of the colours' relative luminances (0xRRGGBB; alpha ignored), >= 1.
double ContrastRatio(uint32_t a, uint32_t b);

// The colour an image is mostly drawn in: the most common colour of its most opaque pixels
// within x0 <= x < x1 (the whole width when x1 is 0).
uint32_t InkOf(const Picture& icon, int x0 = 0, int x1 = 0);
// The worst contrast of that ink against the pixels of bg it covers when its top-left corner lies
// at (x, y) of bg (pixels of the icon that are nearly transparent do not count).
double InkContrast(const Picture& icon, const Picture& bg, int x, int y, int x0 = 0, int x1 = 0);

// A screenshot region's caption: the contrast, against the region's most common colour, that at
// least `pixels` of the region reach (the cores of the glyphs' strokes, not a stray pixel).
double CaptionContrast(const Picture& shot, int x0, int y0, int x1, int y1, int pixels = 12);

}  // namespace kestrio::test
