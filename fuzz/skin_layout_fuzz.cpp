// A window layout of the skin as the window kit reads it: the XML parsed into controls, then
// laid out at the layout's size (or 664 x 480 when it gives none). No display is needed.
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/ui/internal.h"

namespace {

class LayoutWindow : public ui::WindowImplBase {
 public:
  std::string GetWindowClassName() const override { return "fuzz_layout"; }
  std::string GetSkinFile() override { return "layout.xml"; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto skin = std::make_shared<ui::Skin>();
  skin->files["layout.xml"].assign(data, data + size);
  skin->files["img/a.png"] = {0x89, 'P', 'N', 'G'};
  LayoutWindow window;
  ui::WindowState& w = window.state();
  w.skin = skin;
  // The layout reader proper, then the whole of LoadLayout (which also registers the names).
  ui::WindowState bare;
  bare.skin = skin;
  if (ui::ParseLayout(bare, "layout.xml", std::span<const uint8_t>(data, size))) ui::LayOutTree(bare);
  if (w.LoadLayout(window.GetSkinFile())) {
    if (w.width <= 0) w.width = 664;
    if (w.height <= 0) w.height = 480;
    ui::LayOutTree(w);
  }
  return 0;
}
