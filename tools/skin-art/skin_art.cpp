// skin-art <folder>: draws the skin's images (flat shapes with cairo) into <folder>, normally
// skin/img. The PNGs are committed; run this again only to change the artwork.

#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>

namespace {

// Draws a fixed set of small pictures with cairo and saves each as a PNG. main stores the folder
// in g_dir and then calls Png once per picture, directly or through helpers such as Button,
// Chevron and Carousel. Png owns the cairo surface and context, hands the context to a drawing
// callback, saves the result and counts it in g_count, so g_dir must be set first. Colours are
// channels from 0 to 1, and sizes are pixels with y growing downwards. The drawing uses no clock
// or random source, and the first failed write ends the program.
struct Rgba {
  double r, g, b, a = 1.0;
};
// Splits 0xRRGGBB into channels: 0x2f6bff gives 47/255, 107/255 and 255/255, about 0.18, 0.42 and
// 1. Alpha is a separate argument because the number has no room for it.
constexpr Rgba Hex(unsigned rgb, double a = 1.0) {
  return {((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0, (rgb & 0xff) / 255.0, a};
}

const Rgba kBlue = Hex(0x2f6bff), kBlueHot = Hex(0x5588ff), kGrey = Hex(0xe3e5ea), kInk = Hex(0x262626),
           kLine = Hex(0xd0d4dc), kWhite = Hex(0xffffff), kAccent = Hex(0x14c2a3);

void Set(cairo_t* cr, Rgba c) { cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a); }

// Adds the outline to the current path and paints nothing; the caller then fills or strokes it.
// The four arcs run clockwise from the top right corner, and cairo draws the straight sides by
// joining the end of one arc to the start of the next.
void RoundRect(cairo_t* cr, double x, double y, double w, double h, double r) {
  // Keeps opposite corners from overlapping: a bar 6 high can have a radius of at most 3, which
  // makes its ends half circles.
  r = std::min(r, std::min(w, h) / 2);
  // Without a new sub path, cairo would draw a line from the last point of an earlier shape to the
  // first arc.
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

std::string g_dir;
int g_count = 0;

// Runs draw on a fresh, fully transparent surface of w by h pixels, so parts that a callback
// leaves unpainted stay transparent. name has no folder or extension.
void Png(const char* name, int w, int h, const std::function<void(cairo_t*)>& draw) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(s);
  draw(cr);
  cairo_destroy(cr);
  const std::string path = g_dir + "/" + name + ".png";
  // cairo hands back an error surface rather than null, so a failed creation is caught here too.
  // The folder must already exist; pictures saved before the failure remain.
  if (cairo_surface_write_to_png(s, path.c_str()) != CAIRO_STATUS_SUCCESS) {
    std::fprintf(stderr, "skin-art: cannot write %s\n", path.c_str());
    std::exit(1);
  }
  cairo_surface_destroy(s);
  ++g_count;
}

// Paints white, then a fade from top at the upper edge to white at y = band. As the fade ends in
// the colour below it, no edge shows there.
void Background(cairo_t* cr, int w, [[maybe_unused]] int h, int band, Rgba top) {
  Set(cr, kWhite);
  cairo_paint(cr);
  cairo_pattern_t* p = cairo_pattern_create_linear(0, 0, 0, band);
  cairo_pattern_add_color_stop_rgba(p, 0, top.r, top.g, top.b, 1);
  cairo_pattern_add_color_stop_rgba(p, 1, 1, 1, 1, 1);
  cairo_rectangle(cr, 0, 0, w, band);
  cairo_set_source(cr, p);
  cairo_fill(cr);
  // The context holds its own reference while the pattern is its source, so this gives up just the
  // one from the creation.
  cairo_pattern_destroy(p);
  // A few soft circles, so the background is not a plain fill.
  for (int i = 0; i < 3; ++i) {
    Set(cr, {top.r * 0.9, top.g * 0.95, 1.0, 0.18});
    // The circles move right and down and grow: for a width of 664 and a band of 355 the last is
    // centred near (564, 195) with radius 90.
    cairo_arc(cr, w * (0.15 + 0.35 * i), band * (0.25 + 0.15 * i), 40 + 25 * i, 0, 2 * M_PI);
    cairo_fill(cr);
  }
}

void Button(const char* name, int w, int h, Rgba fill, Rgba border = {0, 0, 0, 0}) {
  Png(name, w, h, [=](cairo_t* cr) {
    // The half-pixel inset puts a line of width 1 exactly on the outer row of pixels; on whole
    // coordinates it would blur over two. Heights above 16 get radius 6, lower ones 3.
    RoundRect(cr, 0.5, 0.5, w - 1, h - 1, h / 2.0 > 8 ? 6 : 3);
    Set(cr, fill);
    // Keeps the path so that the border can follow the same outline. The default border has alpha
    // 0 and is skipped.
    cairo_fill_preserve(cr);
    if (border.a > 0) {
      Set(cr, border);
      cairo_set_line_width(cr, 1);
      cairo_stroke(cr);
    }
    cairo_new_path(cr);
  });
}

// Draws the mark in a square of the given size, with positions as fractions of it so that it
// scales from 16 to 104 pixels. c colours the square alone; the sign on it is opaque white even
// when c is translucent.
void Logo(cairo_t* cr, double x, double y, double size, Rgba c) {
  RoundRect(cr, x, y, size, size, size * 0.22);
  Set(cr, c);
  cairo_fill(cr);
  // A stylised "P" of two shapes.
  Set(cr, kWhite);
  cairo_rectangle(cr, x + size * 0.30, y + size * 0.22, size * 0.12, size * 0.56);
  cairo_fill(cr);
  cairo_set_line_width(cr, size * 0.12);
  // The right half of a circle around 0.40 with radius 0.14, so it ends at heights 0.26 and 0.54.
  // The two lines below lie at those heights and lead back to 0.36, the middle of the upright bar.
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
    // Both lines are stroked as one path, so a translucent colour would not be darker where they
    // cross.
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

// y grows downwards, so pointing up means the tip is at 5.5 and the ends at 10.5; pointing down
// swaps them.
void Chevron(const char* name, bool up, Rgba c) {
  Png(name, 16, 16, [=](cairo_t* cr) {
    Set(cr, c);
    cairo_set_line_width(cr, 1.6);
    cairo_move_to(cr, 3.5, up ? 10.5 : 5.5);
    cairo_line_to(cr, 8, up ? 5.5 : 10.5);
    cairo_line_to(cr, 12.5, up ? 10.5 : 5.5);
    cairo_stroke(cr);
  });
}

// Draws a diagonal fade with six translucent blocks and a faint logo. seed moves the blocks,
// giving each picture its own layout that stays the same from run to run.
void Carousel(const char* name, Rgba a, Rgba b, int seed) {
  Png(name, 664, 355, [=](cairo_t* cr) {
    cairo_pattern_t* p = cairo_pattern_create_linear(0, 0, 664, 355);
    cairo_pattern_add_color_stop_rgb(p, 0, a.r, a.g, a.b);
    cairo_pattern_add_color_stop_rgb(p, 1, b.r, b.g, b.b);
    cairo_set_source(cr, p);
    cairo_paint(cr);
    cairo_pattern_destroy(p);
    for (int i = 0; i < 6; ++i) {
      // The remainders keep x within 60 to 619 and y within 50 to 299. For seed 1 and i = 2, x is
      // 60 + 359 = 419 and y is 50 + 195 = 245.
      const double x = 60 + ((seed * 97 + i * 131) % 560), y = 50 + ((seed * 53 + i * 71) % 250);
      Set(cr, {1, 1, 1, 0.16});
      RoundRect(cr, x - 40, y - 28, 80 + 10 * i, 56, 12);
      cairo_fill(cr);
    }
    // 282 plus half of 100 is 332, the middle of the 664 pixel width.
    Logo(cr, 282, 110, 100, {1, 1, 1, 0.35});
  });
}

}  // namespace

int main(int argc, char** argv) {
  // A wrong call gives exit code 2, a failed write gives 1 from Png.
  if (argc != 2) {
    std::fprintf(stderr, "usage: skin-art <folder>\n");
    return 2;
  }
  g_dir = argv[1];

  // Main window.
  Png("bkg_main", 664, 480, [](cairo_t* cr) { Background(cr, 664, 480, 355, Hex(0xdfe8ff)); });
  // The same band as the 480 high picture: Background does not use the height, so the top of both
  // is alike and just the white below grows.
  Png("bkg_custom_install", 664, 580, [](cairo_t* cr) { Background(cr, 664, 580, 355, Hex(0xdfe8ff)); });
  Png("pdr_title", 88, 16, [](cairo_t* cr) {
    Logo(cr, 0, 0, 16, kBlue);
    // A word mark drawn as letter-like strokes: no text is baked into the images.
    Set(cr, Hex(0x3d4a66));
    for (int i = 0; i < 7; ++i) {
      // Strokes 0, 3 and 6 are 10 high and start at 3, the others are 7 high and start at 6, so
      // they share a base at 13. The last ends at x = 82, inside the 88 pixels.
      RoundRect(cr, 22 + i * 9, i % 3 == 0 ? 3 : 6, 6, i % 3 == 0 ? 10 : 7, 2);
      cairo_fill(cr);
    }
  });
  Minimise("minimum_btn_normal", Hex(0x7a7f8a));
  Minimise("minimum_btn_hover", kInk);
  Cross("close_btn_normal", Hex(0x7a7f8a));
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
  for (auto [name, fill] : {std::pair{"main_app_btn_normal", kBlue}, std::pair{"main_app_btn_hover", kBlueHot},
                            std::pair{"main_app_btn_disable", kGrey}}) {
    // The capture makes a copy under the same name, because a structured binding cannot be
    // captured directly before C++20.
    Png(name, 148, 42, [fill = fill](cairo_t* cr) {
      RoundRect(cr, 0.5, 0.5, 147, 41, 6);
      Set(cr, fill);
      cairo_fill(cr);
      // 11 pixels above and below a mark of 20 centre it in the height of 42.
      Logo(cr, 18, 11, 20, {1, 1, 1, 0.9});
    });
  }
  Png("carousel_enable_btn", 12, 12, [](cairo_t* cr) {
    cairo_arc(cr, 6, 6, 4, 0, 2 * M_PI);
    Set(cr, kBlue);
    cairo_fill(cr);
  });
  Png("carousel_disable_btn", 12, 12, [](cairo_t* cr) {
    cairo_arc(cr, 6, 6, 4, 0, 2 * M_PI);
    Set(cr, {1, 1, 1, 0.7});
    cairo_fill(cr);
  });
  Carousel("carousel_0", Hex(0x3a6df0), Hex(0x7fb2ff), 0);
  Carousel("carousel_1", Hex(0x13a58c), Hex(0x6fe3c9), 1);
  Carousel("carousel_2", Hex(0x7b4fe0), Hex(0xc0a2ff), 2);
  Carousel("carousel_3", Hex(0xe0713a), Hex(0xffc58a), 3);
  Png("normal_opt", 16, 16, [](cairo_t* cr) {
    // Its 1 pixel outline reaches from 1 to 15, the same outer square as the filled box of
    // select_opt, so the two states line up.
    RoundRect(cr, 1.5, 1.5, 13, 13, 3);
    Set(cr, kWhite);
    cairo_fill_preserve(cr);
    Set(cr, Hex(0xa0a6b2));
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
    // Starts a second, open piece of the same path: the tail leaves the lower edge of the bubble
    // at 12.5 and returns to it, and one stroke draws both.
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
  // Has the size and corners of process_normal, so it covers that bar exactly when laid over it.
  // The fade runs along x alone.
  Png("process_light", 600, 6, [](cairo_t* cr) {
    cairo_pattern_t* p = cairo_pattern_create_linear(0, 0, 600, 0);
    cairo_pattern_add_color_stop_rgb(p, 0, kBlue.r, kBlue.g, kBlue.b);
    cairo_pattern_add_color_stop_rgb(p, 1, kAccent.r, kAccent.g, kAccent.b);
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

  // Reached just when each write succeeded, so the count is the number of files saved.
  std::printf("skin-art: %d images in %s\n", g_count, g_dir.c_str());
  return 0;
}
