#pragma once
// Inner parts of the kit shared by its source files: the skin archive, the control state and the
// window state. Window-thread only unless a comment says otherwise.

#include <gtk/gtk.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui/ui.h"

namespace ui {

void Log(const std::string& line);

// The skin zip, unpacked into memory once.
struct Skin {
  std::map<std::string, std::vector<uint8_t>, std::less<>> files;  // "img/x.png" -> bytes
  const std::vector<uint8_t>* Find(std::string_view name) const;
};
// Reads a zip from memory; nullptr and *error on failure. Any bytes are safe to give it (an entry
// point for a fuzzing harness).
std::shared_ptr<const Skin> ReadSkinZip(std::span<const uint8_t> zip, std::string* error);
std::shared_ptr<const Skin> CurrentSkin();

struct Font {
  std::string family;
  int size_px = 12;
  bool bold = false;
};

enum class Kind { kContainer, kVertical, kHorizontal, kLabel, kButton, kOption, kEdit, kProgress };

struct ControlState {
  Kind kind = Kind::kLabel;
  std::string tag;
  std::string name;
  WindowState* window = nullptr;
  Control* parent = nullptr;
  std::vector<Control*> children;  // owned by the window's control list

  // Layout.
  int width = 0, height = 0;  // 0 = share of what is left
  Padding padding;
  bool floating = false;
  Rect float_pos;
  Rect pos;  // laid out, relative to the parent

  // Look.
  std::string text;
  uint32_t text_color = 0xff000000;
  std::optional<uint32_t> disabled_text_color;
  std::optional<uint32_t> bk_color;
  int font = -1;
  enum class Align { kLeft, kCenter, kRight } align = Align::kLeft;
  bool valign_top = false;
  bool word_break = false;
  Padding text_padding;
  std::string bk_image, normal_image, hot_image, pushed_image, disabled_image, selected_image,
      fore_image;

  // State.
  bool visible = true;
  bool enabled = true;
  bool selected = false;
  bool hot = false;
  bool pushed = false;
  int min = 0, max = 100, value = 0;

  GtkWidget* widget = nullptr;  // a GtkFixed for containers, a GtkEntry for edits, else a
                                // GtkDrawingArea
};

struct WindowState {
  ~WindowState();
  WindowImplBase* self = nullptr;
  WindowHandle handle = 0;
  std::thread::id thread;
  std::shared_ptr<const Skin> skin;
  std::string skin_file;
  std::string error;
  std::map<int, Font> fonts;
  Rect caption;       // l, t, r, b of the drag band
  int width = 0, height = 0;
  std::vector<std::unique_ptr<Control>> controls;  // every control, the root first
  Control* root = nullptr;
  GtkWidget* gtk = nullptr;  // the GtkWindow, null before Create and after destruction
  WindowHandle parent = 0;
  bool destroyed = false;
  unsigned result = 0;
  std::vector<GMainLoop*> modal_loops;
  std::map<std::string, GdkPixbuf*> pixbufs;  // image name -> decoded image (owned)
  int draws = 0;  // frames drawn, for a screenshot taken after the first one
  // Expires with the window object: handlers that may outlive it check it.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  // Builds the control tree from the layout; false and error set on failure.
  bool LoadLayout(const std::string& file);
  void BuildWidgets();
  void Relayout();
  void Destroy(unsigned code);
  GdkPixbuf* Image(const std::string& name);  // nullptr when it cannot be read (logged once)
  bool ImageExists(const std::string& name) const;
  void Redraw(Control* c);
};

Control* MakeControl(Kind kind);
// Builds w's control tree (fonts, size, caption, controls) from a layout file's bytes, without a
// window or a display: what LoadLayout does before it registers the names. False with w.error
// set on failure. Any bytes are safe to give it, and LayOutTree after it (an entry point for a
// fuzzing harness: a default WindowState, with w.skin set when images should be found).
bool ParseLayout(WindowState& w, const std::string& file, std::span<const uint8_t> xml);
void LayOutTree(WindowState& w);
const char* KindTag(Kind kind);

}  // namespace ui
