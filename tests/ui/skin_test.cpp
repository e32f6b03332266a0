// The skin reader without a display: the zip reader and the layout parser against broken and
// extreme input (they are parsers of bytes: nothing may crash or overflow), and the flow layout
// of extreme but accepted layouts.

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <string>
#include <vector>

#include "platform/ui/internal.h"

namespace {

std::vector<uint8_t> ZipOf(const std::map<std::string, std::string>& files) {
  std::vector<uint8_t> out(1 << 20);
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (const auto& [name, bytes] : files) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(bytes.size()));
    archive_write_header(a, e);
    archive_write_data(a, bytes.data(), bytes.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

// A zip local file header (30 bytes) with nothing after it.
std::vector<uint8_t> LocalHeaderOnly(uint16_t method, uint32_t packed, uint32_t size, uint16_t name_len) {
  std::vector<uint8_t> h = {'P', 'K', 3, 4, 20, 0, 0, 0};
  auto put16 = [&](uint16_t v) { h.push_back(v & 0xff), h.push_back(v >> 8); };
  auto put32 = [&](uint32_t v) { put16(v & 0xffff), put16(v >> 16); };
  put16(method);
  put32(0);           // time and date
  put32(0x12345678);  // CRC
  put32(packed);
  put32(size);
  put16(name_len);
  put16(0);
  return h;
}

TEST(SkinZip, BrokenZipsAreRefusedWithAReason) {
  struct Case {
    const char* label;
    std::vector<uint8_t> zip;
  };
  std::vector<Case> cases = {
      {"stored, no name", LocalHeaderOnly(0, 0, 0, 0)},
      {"stored, a name that is not there", LocalHeaderOnly(0, 10, 10, 8)},
      {"deflated, data that is not there", LocalHeaderOnly(8, 100, 1000, 0)},
      {"unknown method", LocalHeaderOnly(99, 5, 5, 0)},
      {"signature only", {'P', 'K', 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(c.zip.size() == 30 || c.zip.size() == 4, true);
    std::string error;
    EXPECT_EQ(ui::ReadSkinZip(c.zip, &error), nullptr);
    EXPECT_EQ(error.rfind("skin zip unreadable: ", 0), 0u) << error;
    EXPECT_GT(error.size(), std::string("skin zip unreadable: ").size()) << error;
  }
  // Every cut of a real zip: read or refused, with a reason.
  const std::vector<uint8_t> good = ZipOf({{"a.xml", std::string(300, 'a')}, {"img/b.png", "png"}});
  for (size_t n = 0; n < good.size(); ++n) {
    std::string error;
    auto skin = ui::ReadSkinZip(std::span(good.data(), n), &error);
    if (!skin) {
      EXPECT_EQ(error.rfind("skin zip unreadable: ", 0), 0u) << n << ": " << error;
    }
  }
  std::string error;
  auto skin = ui::ReadSkinZip(good, &error);
  ASSERT_NE(skin, nullptr) << error;
  ASSERT_NE(skin->Find("img/b.png"), nullptr);
}

std::string Parse(ui::WindowState& w, const std::string& layout) {
  const std::vector<uint8_t> bytes(layout.begin(), layout.end());
  if (!ui::ParseLayout(w, "t.xml", bytes)) return w.error;
  ui::LayOutTree(w);
  return "";
}

// Numbers outside what a window can show are refused by the parser (they would overflow the
// layout's and the drawing's sums); numbers at the bounds are laid out.
TEST(SkinLayout, NumbersOutsideTheBoundsAreRefused) {
  struct Case {
    const char* label;
    std::string body;  // inside <Window size=...>
    std::string size = "100,100";
    const char* says;  // part of the error; "" when it loads
  };
  const std::string big = std::to_string(INT_MAX), small = std::to_string(INT_MIN);
  const Case cases[] = {
      {"window size", "<Container/>", big + "," + big, "bad size"},
      {"window size just over", "<Container/>", "32768,100", "bad size"},
      {"caption", "<Container/>", "100,100\" caption=\"0,0," + big + ",0", "bad caption"},
      {"width", "<VerticalLayout><Label width=\"" + big + "\"/></VerticalLayout>", "100,100", "bad width"},
      {"two tall children",
       "<VerticalLayout><Label height=\"" + big + "\"/><Label height=\"" + big + "\"/></VerticalLayout>", "100,100",
       "bad height"},
      {"padding", "<VerticalLayout><Label padding=\"" + big + ",0,0,0\"/></VerticalLayout>", "100,100",
       "bad padding"},
      {"negative padding", "<HorizontalLayout><Label padding=\"" + small + ",0,0,0\"/></HorizontalLayout>",
       "100,100", "bad padding"},
      {"text padding", "<Container><Label textpadding=\"0,0," + big + ",0\"/></Container>", "100,100",
       "bad textpadding"},
      {"floating pos", "<Container><Label float=\"true\" pos=\"" + big + ",0,0,0\" width=\"5\"/></Container>",
       "100,100", "bad pos"},
      {"progress range", "<Container><Progress min=\"" + small + "\" max=\"" + big + "\"/></Container>", "100,100",
       "bad min"},
      {"font size", "<Font id=\"0\" size=\"" + big + "\"/><Container/>", "100,100", "bad font size"},
      {"at the bounds",
       "<Font id=\"0\" size=\"1024\"/><VerticalLayout><Label height=\"32767\" width=\"32767\" "
       "padding=\"-32767,32767,32767,-32767\" textpadding=\"32767,32767,32767,32767\"/>"
       "<Label height=\"32767\"/><Label float=\"true\" pos=\"32767,32767,-32767,-32767\" width=\"32767\"/>"
       "<Progress min=\"-1073741824\" max=\"1073741824\" value=\"1073741824\"/></VerticalLayout>",
       "32767,32767", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ui::WindowState w;
    const std::string error = Parse(w, "<Window size=\"" + c.size + "\">" + c.body + "</Window>");
    if (*c.says) {
      EXPECT_NE(error.find(c.says), std::string::npos) << error;
      EXPECT_EQ(w.root, nullptr);
    } else {
      EXPECT_EQ(error, "");
      ASSERT_NE(w.root, nullptr);
      for (const auto& control : w.controls) {
        const ui::Rect& r = control->state().pos;
        EXPECT_TRUE(r.left >= 0 && r.left <= r.right && r.right <= w.width) << control->state().tag;
        EXPECT_TRUE(r.top >= 0 && r.top <= r.bottom && r.bottom <= w.height) << control->state().tag;
      }
    }
  }
}

// Many children at the bounds add up past 32 bits; deep nesting is refused before it recurses
// far. Nothing leaves its parent.
TEST(SkinLayout, ManyLargeChildrenAndDeepNesting) {
  std::string row;
  for (int k = 0; k < 25000; ++k) row += "<Label width=\"32767\" padding=\"32767,0,32767,0\"/>";
  row += "<Label name=\"last\"/>";
  for (const char* kind : {"HorizontalLayout", "VerticalLayout"}) {
    SCOPED_TRACE(kind);
    ui::WindowState w;
    std::string layout = std::string("<Window size=\"640,480\"><") + kind + ">" + row + "</" + kind + "></Window>";
    if (std::string(kind) == "VerticalLayout") {
      for (size_t at = layout.find("width="); at != std::string::npos; at = layout.find("width=", at)) {
        layout.replace(at, 6, "height=");
      }
    }
    ASSERT_EQ(Parse(w, layout), "");
    for (const auto& control : w.controls) {
      const ui::Rect& r = control->state().pos;
      ASSERT_TRUE(r.left >= 0 && r.left <= r.right && r.right <= 640 && r.top >= 0 && r.top <= r.bottom &&
                  r.bottom <= 480);
    }
  }

  struct Case {
    int depth;
    bool loads;
  };
  for (const Case c : {Case{64, true}, Case{65, false}, Case{200000, false}}) {
    SCOPED_TRACE(c.depth);
    std::string layout = "<Window size=\"100,100\">";
    for (int k = 0; k < c.depth; ++k) layout += "<Container>";
    for (int k = 0; k < c.depth; ++k) layout += "</Container>";
    layout += "</Window>";
    ui::WindowState w;
    const std::string error = Parse(w, layout);
    if (c.loads) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_NE(error.find("nested deeper than 64"), std::string::npos) << error;
    }
  }
}

}  // namespace
