// The skin's own pictures as the layouts place them, without a display: every title-bar mark,
// icon and caption keeps at least 3:1 (WCAG contrast ratio) against what lies behind it, on every
// background it can lie on, and a disabled button's caption has one colour, whoever disabled it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/ui/internal.h"
#include "support/contrast.h"

namespace kestrio::test {
namespace {

constexpr double kFloor = 3.0;
const std::string kSkin = KESTRIO_SOURCE_DIR "/skin/";

Picture Img(const std::string& name) {
  Picture p = LoadPicture(kSkin + name);
  EXPECT_FALSE(p.empty()) << name;
  return p;
}

std::string Bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A layout of the skin, laid out; `look` may show or hide controls first (a card's look).
struct Layout {
  explicit Layout(const std::string& file, const std::function<void(Layout&)>& look = {}) {
    const std::string xml = Bytes(kSkin + file);
    // The skin as the zip holds it: the layouts check that their images exist.
    auto skin = std::make_shared<ui::Skin>();
    for (const auto& f : std::filesystem::directory_iterator(kSkin + "img")) {
      const std::string bytes = Bytes(f.path());
      skin->files["img/" + f.path().filename().string()].assign(bytes.begin(), bytes.end());
    }
    w.skin = skin;
    ok = ui::ParseLayout(w, file, std::span(reinterpret_cast<const uint8_t*>(xml.data()), xml.size()));
    if (ok && look) look(*this);
    if (ok) ui::LayOutTree(w);
  }
  ui::ControlState* Find(const std::function<bool(const ui::ControlState&)>& which) {
    for (auto& c : w.controls)
      if (which(c->state())) return &c->state();
    return nullptr;
  }
  ui::ControlState* Named(const std::string& name) {
    return Find([&](const ui::ControlState& s) { return s.name == name; });
  }
  // The control's top-left corner in the window.
  static std::pair<int, int> Corner(const ui::ControlState& s) {
    int x = s.pos.left, y = s.pos.top;
    for (ui::Control* p = s.parent; p; p = p->state().parent) x += p->state().pos.left, y += p->state().pos.top;
    return {x, y};
  }
  ui::WindowState w;
  bool ok = false;
};

// The main window as it installs: the carousel and its indicator dots in place of the logo card.
void InstallingLook(Layout& l) {
  l.Named("installing_display_card")->visible = true;
  l.Named("main_display_card")->visible = false;
}

TEST(SkinContrast, TitleMarksIconsAndDotsStandOutOnEveryBackgroundTheyLieOn) {
  struct Mark {
    const char* what;
    std::function<bool(const ui::ControlState&)> which;
    int x0 = 0, x1 = 0;  // the part of the image whose ink is measured (0, 0: all of it)
  };
  auto image_is = [](const char* img) {
    return [img](const ui::ControlState& s) { return s.bk_image == img || s.normal_image == img; };
  };
  const std::vector<Mark> marks = {
      {"the P tile of the title mark", image_is("img/pdr_title.png"), 0, 16},
      {"the name of the title mark", image_is("img/pdr_title.png"), 18, 88},
      {"the minimise icon", image_is("img/minimum_btn_normal.png")},
      {"the close icon", image_is("img/close_btn_normal.png")},
      {"the shown picture's dot", image_is("img/carousel_enable_btn.png")},
      {"another picture's dot", image_is("img/carousel_disable_btn.png")},
      {"the feedback icon", image_is("img/feedback_icon.png")},
      {"the expand chevron", image_is("img/expand_down_btn_normal.png")},
      {"an option's box", image_is("img/normal_opt.png"), 1, 2},
  };
  struct Window {
    const char* file;
    bool installing;
    // What the marks of display_card (the main window's upper part) and of the rest lie on.
    std::vector<std::string> upper, rest;
  };
  const std::vector<Window> windows = {
      {"kestri_install_ui.xml", false, {"img/bkg_main.png"}, {"img/bkg_main.png", "img/bkg_custom_install.png"}},
      {"kestri_install_ui.xml",
       true,
       {"img/carousel_0.png", "img/carousel_1.png", "img/carousel_2.png", "img/carousel_3.png"},
       {"img/bkg_main.png"}},
      {"kestri_install_sdk_ui.xml", false, {}, {"img/bkg_sdk_main.png"}},
      {"kestri_install_messagebox.xml", false, {}, {"img/bkg_message.png"}},
      {"kestri_install_feedback_box.xml", false, {}, {"img/bkg_message.png"}},
  };
  int measured = 0;
  for (const Window& win : windows) {
    Layout l(win.file, win.installing ? std::function<void(Layout&)>(InstallingLook) : nullptr);
    ASSERT_TRUE(l.ok) << win.file << ": " << l.w.error;
    ui::ControlState* display = l.Named("display_card");
    for (const Mark& m : marks) {
      for (auto& c : l.w.controls) {
        ui::ControlState& s = c->state();
        if (!m.which(s)) continue;
        // Only what the look shows.
        bool shown = s.visible;
        bool upper = false;
        for (ui::Control* p = s.parent; p; p = p->state().parent) {
          shown = shown && p->state().visible;
          upper = upper || &p->state() == display;
        }
        if (!shown) continue;
        const Picture icon = Img(s.bk_image.empty() ? s.normal_image : s.bk_image);
        const auto [x, y] = Layout::Corner(s);
        for (const std::string& bg : upper ? win.upper : win.rest) {
          const double ratio = InkContrast(icon, Img(bg), x, y, m.x0, m.x1);
          EXPECT_GE(ratio, kFloor) << m.what << " at " << x << "," << y << " of " << win.file << " on " << bg;
          ++measured;
        }
      }
    }
  }
  EXPECT_GE(measured, 25);  // the table above found what it names
}

// The colour the kit draws a button's caption in: a disabled button's own disabled colour when
// the layout gives one, else its text colour.
uint32_t Drawn(const ui::ControlState& s, bool enabled, uint32_t text_colour) {
  return !enabled && s.disabled_text_color ? *s.disabled_text_color : text_colour;
}

TEST(SkinContrast, CaptionsStandOutOnTheirButtonInEveryStateAndADisabledOneHasOneLook) {
  // Each state a button is shown in: the layout's own, and those the windows switch to (with
  // the caption colours they set: white enabled, 0xFFA9A9A9 disabled).
  struct State {
    const char* file;
    const char* button;
    std::optional<bool> enabled;  // none: as the layout has it
    const char* image = nullptr;  // none: the layout's normal image
  };
  const std::vector<State> states = {
      {"kestri_install_sdk_ui.xml", "confirm_btn", {}},
      {"kestri_install_sdk_ui.xml", "confirm_btn", true, "img/sdk_confirm_btn_normal.png"},
      {"kestri_install_sdk_ui.xml", "confirm_btn", true, "img/sdk_confirm_btn_hover.png"},
      {"kestri_install_sdk_ui.xml", "confirm_btn", false, "img/sdk_confirm_btn_disable.png"},
      {"kestri_install_sdk_ui.xml", "cancel_btn", {}},
      {"kestri_install_sdk_ui.xml", "cancel_btn", {}, "img/sdk_cancel_btn_hover.png"},
      {"kestri_install_ui.xml", "install_btn", {}},
      {"kestri_install_ui.xml", "install_btn", true, "img/main_btn_normal.png"},
      {"kestri_install_ui.xml", "install_btn", true, "img/main_btn_hover.png"},
      {"kestri_install_ui.xml", "install_btn", true, "img/main_app_btn_normal.png"},
      {"kestri_install_ui.xml", "install_btn", true, "img/main_app_btn_hover.png"},
      {"kestri_install_ui.xml", "install_btn", false, "img/main_btn_disable.png"},
      {"kestri_install_ui.xml", "install_btn", false, "img/main_app_btn_disable.png"},
      {"kestri_install_ui.xml", "complete_btn", {}},
      {"kestri_install_ui.xml", "complete_btn", {}, "img/main_btn_hover.png"},
      {"kestri_install_messagebox.xml", "confirm_btn", {}},
      {"kestri_install_messagebox.xml", "confirm_btn", {}, "img/confirm_btn_hover.png"},
      {"kestri_install_messagebox.xml", "cancel_btn", {}},
      {"kestri_install_feedback_box.xml", "joinnubi_btn", {}},
      {"kestri_install_feedback_box.xml", "forum_btn", {}},
  };
  for (const State& st : states) {
    Layout l(st.file);
    ASSERT_TRUE(l.ok) << st.file << ": " << l.w.error;
    ui::ControlState* s = l.Named(st.button);
    ASSERT_NE(s, nullptr) << st.file << " " << st.button;
    const bool enabled = st.enabled.value_or(s->enabled);
    const uint32_t set = st.enabled ? (enabled ? 0xFFFFFFFFu : 0xFFA9A9A9u) : s->text_color;
    const uint32_t caption = Drawn(*s, enabled, set);
    const std::string image = st.image ? st.image : s->normal_image;
    const Picture button = Img(image);
    const uint32_t fill = InkOf(button);
    EXPECT_GE(ContrastRatio(caption, fill), kFloor)
        << st.file << " " << st.button << (enabled ? " enabled" : " disabled") << " on " << image;
    if (!enabled) {
      // Disabled by the layout or by the window's code: the same caption.
      EXPECT_EQ(Drawn(*s, false, s->text_color), Drawn(*s, false, 0xFFA9A9A9u)) << st.file << " " << st.button;
    }
    // The app button's tile beside its caption.
    if (image.find("main_app_btn") != std::string::npos) {
      EXPECT_GE(ContrastRatio(button.At(20, 21) & 0xffffff, fill), kFloor) << image;
    }
  }
}

}  // namespace
}  // namespace kestrio::test
