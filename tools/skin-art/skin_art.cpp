// skin-art <folder>: draws the skin's images (flat shapes with cairo, the word mark with pango in
// the skins' font) into <folder>, normally skin/img. The PNGs are committed; run this again only to
// change the artwork. Every icon and caption keeps at least 3:1 against what lies behind it
// (tests/resources/skin_contrast_test.cpp holds them to it).

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <tuple>

namespace {

// Channels run from 0 to 1, as cairo expects, and are not premultiplied. Leaving out the fourth
// value makes the colour opaque, so {1, 1, 1, 0.16} is a faint white veil.
struct Rgba {
  double r, g, b, a = 1.0;
};
// Splits 0xRRGGBB into bytes and divides each by 255: 0x2f6bff gives 47, 107 and 255, or about
// 0.18, 0.42 and 1.0. Bits above the low 24 are ignored, so alpha comes only from the second
// argument.
constexpr Rgba Hex(unsigned rgb, double a = 1.0) {
  return {((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0, (rgb & 0xff) / 255.0, a};
}

const Rgba kBlue = Hex(0x2f6bff), kBlueHot = Hex(0x5588ff), kGrey = Hex(0xe3e5ea), kInk = Hex(0x262626),
           kLine = Hex(0xd0d4dc), kWhite = Hex(0xffffff), kAccent = Hex(0x14c2a3);
// Title-bar icons and the caption of a disabled button (the layouts' disabledtextcolor): dark
// enough for 3:1 on the pale title band and on the grey of a disabled button.
const Rgba kIcon = Hex(0x5c6270), kDisabledInk = Hex(0x5f6575), kTitleInk = Hex(0x1f2a44);

void Set(cairo_t* cr, Rgba c) { cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a); }

// Only adds a closed outline to the current path; the caller fills or strokes it. The four arcs
// run clockwise from the top right, and cairo joins each to the next with a straight line, which
// makes the sides.
void RoundRect(cairo_t* cr, double x, double y, double w, double h, double r) {
  // Keeps opposite corners from overlapping: a 600 by 6 bar can have a radius of 3 at most, which
  // gives it fully round ends.
  r = std::min(r, std::min(w, h) / 2);
  // Without a fresh sub-path, the first arc would be joined by a line to whatever point the path
  // last reached.
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// Must be set before the first call to Png, which puts it in front of each file name.
std::string g_dir;
int g_count = 0;

// Runs draw at once on a new, fully transparent surface of w by h pixels, then writes the result
// as <folder>/<name>.png. Whatever draw leaves unpainted stays transparent.
void Png(const char* name, int w, int h, const std::function<void(cairo_t*)>& draw) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(s);
  draw(cr);
  cairo_destroy(cr);
  const std::string path = g_dir + "/" + name + ".png";
  // The folder must already exist, as cairo does not create it. The first failure ends the whole
  // run with status 1; images written before it stay on disk.
  if (cairo_surface_write_to_png(s, path.c_str()) != CAIRO_STATUS_SUCCESS) {
    std::fprintf(stderr, "skin-art: cannot write %s\n", path.c_str());
    std::exit(1);
  }
  cairo_surface_destroy(s);
  ++g_count;
}

// Paints the whole surface white, then a gradient from top down to white over the first band rows.
// Because it ends in white, no seam shows where the band stops.
void Background(cairo_t* cr, int w, [[maybe_unused]] int h, int band, Rgba top) {
  Set(cr, kWhite);
  cairo_paint(cr);
  cairo_pattern_t* p = cairo_pattern_create_linear(0, 0, 0, band);
  cairo_pattern_add_color_stop_rgba(p, 0, top.r, top.g, top.b, 1);
  cairo_pattern_add_color_stop_rgba(p, 1, 1, 1, 1, 1);
  cairo_rectangle(cr, 0, 0, w, band);
  cairo_set_source(cr, p);
  cairo_fill(cr);
  // The context holds its own reference to the pattern, so this gives up only the one from
  // creation.
  cairo_pattern_destroy(p);
  // A few soft circles, so the background is not a plain fill.
  for (int i = 0; i < 3; ++i) {
    Set(cr, {top.r * 0.9, top.g * 0.95, 1.0, 0.18});
    // Centres scale with the image but radii are fixed at 40, 65 and 90 pixels. With a band of 90
    // the third circle is centred at y 49.5 and reaches 139.5, well below the band.
    cairo_arc(cr, w * (0.15 + 0.35 * i), band * (0.25 + 0.15 * i), 40 + 25 * i, 0, 2 * M_PI);
    cairo_fill(cr);
  }
}

// The default border has zero alpha, which means no outline is drawn.
void Button(const char* name, int w, int h, Rgba fill, Rgba border = {0, 0, 0, 0}) {
  Png(name, w, h, [=](cairo_t* cr) {
    // The half-pixel inset centres a one-pixel stroke on the outermost pixels, so straight edges
    // come out sharp. Heights above 16 get a radius of 6, smaller ones 3.
    RoundRect(cr, 0.5, 0.5, w - 1, h - 1, h / 2.0 > 8 ? 6 : 3);
    Set(cr, fill);
    // Keeps the path so that the border can follow the same outline.
    cairo_fill_preserve(cr);
    if (border.a > 0) {
      Set(cr, border);
      cairo_set_line_width(cr, 1);
      cairo_stroke(cr);
    }
    cairo_new_path(cr);
  });
}

// All measures are fractions of size, so one drawing serves from the 16-pixel title tile to the
// 104-pixel logos. The glyph colour is separate so that a caller can match it to the background
// behind the tile.
void Logo(cairo_t* cr, double x, double y, double size, Rgba c, Rgba glyph = kWhite) {
  RoundRect(cr, x, y, size, size, size * 0.22);
  Set(cr, c);
  cairo_fill(cr);
  // A stylised "P" of two shapes.
  Set(cr, glyph);
  cairo_rectangle(cr, x + size * 0.30, y + size * 0.22, size * 0.12, size * 0.56);
  cairo_fill(cr);
  cairo_set_line_width(cr, size * 0.12);
  // The bowl is the right half of a circle. At size 100 its centre is (50, 40) and its radius 14,
  // so it ends at y 26 and 54, where the two bars below lead back into the stem, which spans x 30
  // to 42.
  cairo_arc(cr, x + size * 0.50, y + size * 0.40, size * 0.14, -M_PI / 2, M_PI / 2);
  cairo_move_to(cr, x + size * 0.36, y + size * 0.26);
  cairo_line_to(cr, x + size * 0.50, y + size * 0.26);
  cairo_move_to(cr, x + size * 0.36, y + size * 0.54);
  cairo_line_to(cr, x + size * 0.50, y + size * 0.54);
  cairo_stroke(cr);
}

void Cross(const char* name, Rgba c) {
  Png(name, 16, 16, [=](cairo_t* cr) {
    Set(cr, c);
    cairo_set_line_width(cr, 1.6);
    cairo_move_to(cr, 3.5, 3.5);
    cairo_line_to(cr, 12.5, 12.5);
    cairo_move_to(cr, 12.5, 3.5);
    cairo_line_to(cr, 3.5, 12.5);
    cairo_stroke(cr);
  });
}

void Minimise(const char* name, Rgba c) {
  Png(name, 16, 16, [=](cairo_t* cr) {
    Set(cr, c);
    cairo_set_line_width(cr, 1.6);
    cairo_move_to(cr, 3, 8.5);
    cairo_line_to(cr, 13, 8.5);
    cairo_stroke(cr);
  });
}

void Chevron(const char* name, bool up, Rgba c) {
  Png(name, 16, 16, [=](cairo_t* cr) {
    Set(cr, c);
    cairo_set_line_width(cr, 1.6);
    // y grows downwards, so the upward chevron has its ends at 10.5 and its tip at 5.5. Both
    // strokes form one path, which gives the tip a proper join.
    cairo_move_to(cr, 3.5, up ? 10.5 : 5.5);
    cairo_line_to(cr, 8, up ? 5.5 : 10.5);
    cairo_line_to(cr, 12.5, up ? 10.5 : 5.5);
    cairo_stroke(cr);
  });
}

// A carousel picture: pale at the top, where the title bar's mark and icons lie on it (as on the
// main background), deep at the bottom, where the white indicator dots lie; the soft panels keep
// to the band between.
void Carousel(const char* name, Rgba pale, Rgba mid, Rgba deep, int seed) {
  Png(name, 664, 355, [=](cairo_t* cr) {
    cairo_pattern_t* p = cairo_pattern_create_linear(0, 0, 0, 355);
    cairo_pattern_add_color_stop_rgb(p, 0, pale.r, pale.g, pale.b);
    // Repeating the pale stop holds that colour flat for the first 46 rows or so; the doubled deep
    // stop does the same from about row 302 down.
    cairo_pattern_add_color_stop_rgb(p, 0.13, pale.r, pale.g, pale.b);
    cairo_pattern_add_color_stop_rgb(p, 0.55, mid.r, mid.g, mid.b);
    cairo_pattern_add_color_stop_rgb(p, 0.85, deep.r, deep.g, deep.b);
    cairo_pattern_add_color_stop_rgb(p, 1, deep.r, deep.g, deep.b);
    cairo_set_source(cr, p);
    cairo_paint(cr);
    cairo_pattern_destroy(p);
    for (int i = 0; i < 6; ++i) {
      // Arithmetic on seed scatters the panels, so each picture differs but every run gives the
      // same result. Seed 1 puts its first panel at x 157, y 183. The remainders keep y within 130
      // to 239, so panels stay between rows 102 and 267.
      const double x = 60 + ((seed * 97 + i * 131) % 500), y = 130 + ((seed * 53 + i * 71) % 110);
      Set(cr, {1, 1, 1, 0.16});
      RoundRect(cr, x - 40, y - 28, 80 + 10 * i, 56, 12);
      cairo_fill(cr);
    }
    // x 282 centres the 100-pixel tile in the 664-pixel width. The tile is translucent, but its
    // glyph keeps the default opaque white.
    Logo(cr, 282, 120, 100, {1, 1, 1, 0.35});
  });
}

// The title mark: the "P" tile and the product's name in letters.
void TitleMark(cairo_t* cr, int h) {
  Logo(cr, 0, (h - 16) / 2.0, 16, kBlue);
  PangoLayout* layout = pango_cairo_create_layout(cr);
  // The font has to be installed where the tool runs; otherwise Pango substitutes another face and
  // the mark changes.
  PangoFontDescription* font = pango_font_description_from_string("WenQuanYi Micro Hei");
  pango_font_description_set_weight(font, PANGO_WEIGHT_BOLD);
  // An absolute size is in device units, so the letters are 13 pixels whatever the font
  // resolution.
  pango_font_description_set_absolute_size(font, 13 * PANGO_SCALE);
  pango_layout_set_font_description(layout, font);
  // The layout keeps its own copy of the description, so it can be freed here.
  pango_font_description_free(font);
  pango_layout_set_text(layout, "Pindora", -1);
  int tw = 0, th = 0;
  pango_layout_get_pixel_size(layout, &tw, &th);
  Set(cr, kTitleInk);
  // Starts 5 pixels after the 16-pixel tile and centres the text by its measured height.
  cairo_move_to(cr, 21, (h - th) / 2.0);
  pango_cairo_show_layout(cr, layout);
  g_object_unref(layout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: skin-art <folder>\n");
    return 2;
  }
  g_dir = argv[1];

  // Main window.
  Png("bkg_main", 664, 480, [](cairo_t* cr) { Background(cr, 664, 480, 355, Hex(0xdfe8ff)); });
  Png("bkg_custom_install", 664, 580, [](cairo_t* cr) { Background(cr, 664, 580, 355, Hex(0xdfe8ff)); });
  Png("pdr_title", 88, 16, [](cairo_t* cr) { TitleMark(cr, 16); });
  Minimise("minimum_btn_normal", kIcon);
  Minimise("minimum_btn_hover", kInk);
  Cross("close_btn_normal", kIcon);
  Cross("close_btn_hover", Hex(0xff0055));
  Png("pdr", 120, 160, [](cairo_t* cr) { Logo(cr, 10, 20, 100, kBlue); });
  Png("pdr_logo_tag_korimu", 47, 21, [](cairo_t* cr) {
    RoundRect(cr, 0, 0, 47, 21, 10);
    Set(cr, kAccent);
    cairo_fill(cr);
  });
  Png("app_logo", 104, 104, [](cairo_t* cr) { Logo(cr, 0, 0, 104, kAccent); });
  Button("main_btn_normal", 148, 42, kBlue);
  Button("main_btn_hover", 148, 42, kBlueHot);
  Button("main_btn_disable", 148, 42, kGrey);
  // The app button's tile is drawn in the caption's colour, its "P" in the button's.
  for (auto [name, fill, ink] : {std::tuple{"main_app_btn_normal", kBlue, kWhite},
                                 std::tuple{"main_app_btn_hover", kBlueHot, kWhite},
                                 std::tuple{"main_app_btn_disable", kGrey, kDisabledInk}}) {
    // Structured bindings cannot be captured directly in C++17, hence the copies in the capture
    // list.
    Png(name, 148, 42, [fill = fill, ink = ink](cairo_t* cr) {
      RoundRect(cr, 0.5, 0.5, 147, 41, 6);
      Set(cr, fill);
      cairo_fill(cr);
      Logo(cr, 18, 11, 20, ink, fill);
    });
  }
  // Indicator dots on the deep foot of the carousel: the shown picture's is a white disc, the
  // others white rings.
  Png("carousel_enable_btn", 12, 12, [](cairo_t* cr) {
    cairo_arc(cr, 6, 6, 4.5, 0, 2 * M_PI);
    Set(cr, kWhite);
    cairo_fill(cr);
  });
  Png("carousel_disable_btn", 12, 12, [](cairo_t* cr) {
    // The stroke straddles the radius, so the ring runs from 3.0 to 4.4, nearly the size of the
    // 4.5 disc.
    cairo_arc(cr, 6, 6, 3.7, 0, 2 * M_PI);
    Set(cr, kWhite);
    cairo_set_line_width(cr, 1.4);
    cairo_stroke(cr);
  });
  Carousel("carousel_0", Hex(0xdfe8ff), Hex(0x3a6df0), Hex(0x1d3fa8), 0);
  Carousel("carousel_1", Hex(0xdcf5ef), Hex(0x13a58c), Hex(0x0b6656), 1);
  Carousel("carousel_2", Hex(0xebe4ff), Hex(0x7b4fe0), Hex(0x4c2a9e), 2);
  Carousel("carousel_3", Hex(0xffeadc), Hex(0xe0713a), Hex(0xa3451b), 3);
  Png("normal_opt", 16, 16, [](cairo_t* cr) {
    // With its one-pixel stroke this box covers 1 to 15, the same square as the filled select_opt,
    // so the two line up when swapped.
    RoundRect(cr, 1.5, 1.5, 13, 13, 3);
    Set(cr, kWhite);
    cairo_fill_preserve(cr);
    Set(cr, Hex(0x7d8390));
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
  });
  Png("select_opt", 16, 16, [](cairo_t* cr) {
    RoundRect(cr, 1, 1, 14, 14, 3);
    Set(cr, kBlue);
    cairo_fill(cr);
    Set(cr, kWhite);
    cairo_set_line_width(cr, 1.8);
    cairo_move_to(cr, 4.5, 8.5);
    cairo_line_to(cr, 7, 11);
    cairo_line_to(cr, 11.5, 5.5);
    cairo_stroke(cr);
  });
  Chevron("expand_down_btn_normal", false, kBlue);
  Chevron("expand_down_btn_hover", false, kBlueHot);
  Chevron("expand_up_btn_normal", true, kBlue);
  Chevron("expand_up_btn_hover", true, kBlueHot);
  Button("custom_install_edit", 600, 32, Hex(0xf2f2f2), kLine);
  Button("browse_btn_normal", 72, 28, kWhite, kBlue);
  Button("browse_btn_hover", 72, 28, Hex(0xeef3ff), kBlueHot);
  Png("feedback_icon", 17, 17, [](cairo_t* cr) {
    RoundRect(cr, 1.5, 2.5, 14, 10, 3);
    // The tail starts and ends on the bubble's bottom edge, y 12.5, and is stroked together with
    // it; the inside stays transparent.
    cairo_move_to(cr, 5, 12.5);
    cairo_line_to(cr, 4, 16);
    cairo_line_to(cr, 8.5, 12.5);
    Set(cr, Hex(0x0080ff));
    cairo_set_line_width(cr, 1.3);
    cairo_stroke(cr);
  });
  Png("process_normal", 600, 6, [](cairo_t* cr) {
    RoundRect(cr, 0, 0, 600, 6, 3);
    Set(cr, Hex(0xe6e8ee));
    cairo_fill(cr);
  });
  Png("process_light", 600, 6, [](cairo_t* cr) {
    cairo_pattern_t* p = cairo_pattern_create_linear(0, 0, 600, 0);
    cairo_pattern_add_color_stop_rgb(p, 0, kBlue.r, kBlue.g, kBlue.b);
    cairo_pattern_add_color_stop_rgb(p, 1, kAccent.r, kAccent.g, kAccent.b);
    // Same outline as process_normal, so one bar can lie exactly over the other.
    RoundRect(cr, 0, 0, 600, 6, 3);
    cairo_set_source(cr, p);
    cairo_fill(cr);
    cairo_pattern_destroy(p);
  });

  // Partner window.
  Png("bkg_sdk_main", 606, 412, [](cairo_t* cr) { Background(cr, 606, 412, 200, Hex(0xe4ecff)); });
  Png("sdk_pdr", 104, 104, [](cairo_t* cr) { Logo(cr, 0, 0, 104, kBlue); });
  Button("sdk_cancel_btn_normal", 136, 48, kWhite, kLine);
  Button("sdk_cancel_btn_hover", 136, 48, Hex(0xf4f6fa), Hex(0xa0a6b2));
  Button("sdk_confirm_btn_normal", 136, 48, kBlue);
  Button("sdk_confirm_btn_hover", 136, 48, kBlueHot);
  Button("sdk_confirm_btn_disable", 136, 48, kGrey);

  // Message box and feedback box.
  Png("bkg_message", 474, 220, [](cairo_t* cr) { Background(cr, 474, 220, 90, Hex(0xeaf0ff)); });
  Button("confirm_btn_normal", 112, 40, kBlue);
  Button("confirm_btn_hover", 112, 40, kBlueHot);
  Button("cancel_btn_normal", 112, 40, kWhite, kLine);
  Button("cancel_btn_hover", 112, 40, Hex(0xf4f6fa), Hex(0xa0a6b2));

  // The window icon (resource 101).
  Png("icon", 48, 48, [](cairo_t* cr) { Logo(cr, 2, 2, 44, kBlue); });

  // Reached only when every image was written, since Png exits on failure.
  std::printf("skin-art: %d images in %s\n", g_count, g_dir.c_str());
  return 0;
}
