// The skin zip (libarchive, from memory) and our XML layouts (pugixml): from a layout file to the
// control tree, and the flow layout that places the controls.

#include <archive.h>
#include <archive_entry.h>
#include <pugixml.hpp>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>

#include "platform/ui/internal.h"

namespace ui {

namespace {

// Guards g_log_sink and is held while the sink runs, so lines from several threads come out one at
// a time.
std::mutex g_log_mutex;
LogSink g_log_sink;

// Guards both g_skin and g_resource_path. The skin is const and shared, so a reader takes a
// pointer under the lock and goes on using it after the lock is released.
std::mutex g_skin_mutex;
std::shared_ptr<const Skin> g_skin;
std::string g_resource_path;

// A skin is small; these caps keep a hostile or broken zip from taking the memory.
constexpr size_t kMaxSkinEntries = 4096;
// Counts unpacked bytes summed over the whole zip, not per file: 64 << 20 is 67108864.
constexpr int64_t kMaxSkinBytes = 64ll << 20;

// libarchive may leave no message (a zip cut inside its first header does): never append a null.
std::string ArchiveWhy(archive* a) {
  const char* s = archive_error_string(a);
  return s && *s ? s : "no reason given";
}

// Gives stored names and looked-up names one form, so both must pass through here. Backslashes go
// first, so that a leading ".\" is then recognised as "./": ".\img\x.png" becomes "./img/x.png"
// and then "img/x.png". Letter case and any ".." are kept as they are.
std::string NormaliseName(std::string name) {
  std::replace(name.begin(), name.end(), '\\', '/');
  while (name.rfind("./", 0) == 0) name.erase(0, 2);
  while (!name.empty() && name.front() == '/') name.erase(0, 1);
  return name;
}

}  // namespace

// An empty sink brings back the standard error output, since Log tests the sink on each line.
void SetLogSink(LogSink sink) {
  std::lock_guard lock(g_log_mutex);
  g_log_sink = std::move(sink);
}

// The sink is called with g_log_mutex held, and std::mutex is not recursive: a sink must not call
// Log or SetLogSink itself.
void Log(const std::string& line) {
  std::lock_guard lock(g_log_mutex);
  if (g_log_sink) {
    g_log_sink(line);
  } else {
    std::fprintf(stderr, "ui: %s\n", line.c_str());
  }
}

// The result points into this skin's own map, so the caller must keep the skin alive while using
// the bytes. Null means no such file.
const std::vector<uint8_t>* Skin::Find(std::string_view name) const {
  auto it = files.find(NormaliseName(std::string(name)));
  return it == files.end() ? nullptr : &it->second;
}

// All or nothing: a single bad entry or a passed cap rejects the whole zip. Once the archive is
// open for use, failures are collected in why instead of returning at once, so that every path
// reaches archive_read_free. On success *error is left untouched.
std::shared_ptr<const Skin> ReadSkinZip(std::span<const uint8_t> zip, std::string* error) {
  auto fail = [&](const std::string& why) -> std::shared_ptr<const Skin> {
    if (error) *error = why;
    return nullptr;
  };
  if (zip.empty()) return fail("skin zip unreadable: it is empty");
  auto skin = std::make_shared<Skin>();
  archive* a = archive_read_new();
  if (!a) return fail("skin zip unreadable: out of memory");
  archive_read_support_format_zip(a);
  std::string why;
  if (archive_read_open_memory(a, zip.data(), zip.size()) != ARCHIVE_OK) {
    why = "skin zip unreadable: " + ArchiveWhy(a);
  } else {
    int64_t total = 0;
    archive_entry* entry = nullptr;
    int r;
    // ARCHIVE_WARN still delivers a usable entry, so it is read like a good one. Any other result
    // ends the loop and stays in r for the check after it.
    while ((r = archive_read_next_header(a, &entry)) == ARCHIVE_OK || r == ARCHIVE_WARN) {
      // The UTF-8 form is null when the stored name cannot be converted; the name as stored is
      // then the fallback, and an entry with neither is skipped as nameless.
      const char* raw = archive_entry_pathname_utf8(entry);
      if (!raw) raw = archive_entry_pathname(entry);
      std::string name = NormaliseName(raw ? raw : "");
      // Folders, links and other special entries are passed over; the next header call skips their
      // data.
      if (archive_entry_filetype(entry) != AE_IFREG || name.empty()) continue;
      if (skin->files.size() >= kMaxSkinEntries) {
        why = "skin zip unreadable: more than " + std::to_string(kMaxSkinEntries) + " files";
        break;
      }
      std::vector<uint8_t> bytes;
      char buf[16384];
      la_ssize_t n;
      while ((n = archive_read_data(a, buf, sizeof buf)) > 0) {
        total += n;
        // Tested before the bytes are appended, so what is kept stays within the cap. This break
        // leaves just the inner loop, which is why the same test follows it and ends the outer
        // one.
        if (total > kMaxSkinBytes) break;
        bytes.insert(bytes.end(), buf, buf + n);
      }
      if (total > kMaxSkinBytes) {
        why = "skin zip unreadable: more than " + std::to_string(kMaxSkinBytes) + " bytes";
        break;
      }
      // Zero is the normal end of an entry's data; a negative count is a read error, such as
      // damaged compressed data.
      if (n < 0) {
        why = "skin zip unreadable: " + name + ": " + ArchiveWhy(a);
        break;
      }
      // When two entries normalise to the same name the later one wins, though the bytes of both
      // count towards the total.
      skin->files[name] = std::move(bytes);
    }
    // Catches a zip that breaks off between entries, which would otherwise pass with just the
    // files read so far. After a break out of the loop, r is still OK or WARN and why already
    // holds the reason.
    if (why.empty() && r != ARCHIVE_EOF && r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      why = "skin zip unreadable: " + ArchiveWhy(a);
    }
    if (why.empty() && skin->files.empty()) why = "skin zip unreadable: it holds no files";
  }
  // Comes after the last ArchiveWhy call, because the message text belongs to the archive object;
  // why holds its own copy.
  archive_read_free(a);
  if (!why.empty()) return fail(why);
  return skin;
}

bool SetResourceZip(std::span<const uint8_t> zip, std::string* error) {
  std::string why;
  auto skin = ReadSkinZip(zip, &why);
  if (!skin) {
    Log(why + " (" + std::to_string(zip.size()) + " bytes)");
    if (error) *error = why;
    return false;
  }
  // Unpacking is finished before the lock is taken, so CurrentSkin waits for no more than a
  // pointer swap. Holders of the previous skin keep it alive until they let go.
  std::lock_guard lock(g_skin_mutex);
  g_skin = std::move(skin);
  return true;
}

void SetResourcePath(std::string folder) {
  std::lock_guard lock(g_skin_mutex);
  g_resource_path = std::move(folder);
}

std::shared_ptr<const Skin> CurrentSkin() {
  std::lock_guard lock(g_skin_mutex);
  return g_skin;
}

// ---- Layout files.

namespace {

struct Tag {
  const char* name;
  Kind kind;
};
// ControlNode compares these names exactly, so letter case matters, and an element outside the
// table fails the layout.
constexpr Tag kTags[] = {
    {"Container", Kind::kContainer}, {"VerticalLayout", Kind::kVertical},
    {"HorizontalLayout", Kind::kHorizontal}, {"Label", Kind::kLabel},
    {"Button", Kind::kButton},       {"Option", Kind::kOption},
    {"Edit", Kind::kEdit},           {"Progress", Kind::kProgress},
};

// Bounds of the numbers a layout may hold, so that no sum of them overflows: coordinates and sizes
// within what X can show (16 bits), font sizes in pixels, progress values within half the range.
constexpr int kMaxCoord = 32767;
constexpr int kMaxFontPx = 1024;
constexpr int kMaxProgress = 1 << 30;
// Controls nest no deeper than this (the loader, the layout and the widgets recurse).
constexpr int kMaxDepth = 64;

// "l,t,r,b" or fewer numbers, each within lo..hi.
bool ParseInts(std::string_view text, int* out, size_t count, int lo = -kMaxCoord, int hi = kMaxCoord) {
  // With count 4, "10, 20" gives 10, 20, 0, 0, while "1,2,3,4,5" fails because text is left over.
  // Spaces are skipped by hand since from_chars accepts no leading blanks. Empty text, or a number
  // too large for int, fails too. After a failure out may be partly written, so callers must not
  // use it.
  size_t i = 0;
  while (i < count) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    int v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || v < lo || v > hi) return false;
    out[i++] = v;
    text.remove_prefix(p - text.data());
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    if (text.empty()) break;
    if (text.front() != ',') return false;
    text.remove_prefix(1);
  }
  // The filled-in zeros are not checked against lo and hi; a caller for which 0 is wrong has to
  // test again, as Window does for size.
  for (; i < count; ++i) out[i] = 0;  // "0,68" means left 0, top 68, the rest 0
  return text.empty();
}

// Takes exactly eight hex digits, alpha included, after an optional "#" or "0x": "#FF336699" gives
// 0xFF336699, while "#336699" is refused. Eight digits cannot overflow 32 bits, and the end
// pointer check refuses text with a non-hex character inside.
bool ParseColor(std::string_view text, uint32_t* out) {
  if (!text.empty() && text.front() == '#') text.remove_prefix(1);
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  if (text.size() != 8) return false;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), *out, 16);
  return ec == std::errc() && p == text.data() + text.size();
}

// Accepts the exact words alone; "1" or "True" counts as a bad value. The comma expression stores
// the value and then returns true.
bool ParseBool(std::string_view text, bool* out) {
  if (text == "true") return *out = true, true;
  if (text == "false") return *out = false, true;
  return false;
}

// Walks the document once, depth first, filling the window state as it goes. Each method returns
// false on the first problem and its callers pass that straight up, so error holds one reason and
// the walk stops there. It keeps references, so the state and the file name must outlive it.
struct Loader {
  WindowState& w;
  const std::string& file;
  std::string error;

  bool Fail(const std::string& why) {
    if (error.empty()) error = "skin layout " + file + ": " + why;
    return false;
  }

  bool Image(const pugi::xml_attribute& a, std::string* out) {
    *out = a.as_string();
    // Tests that the image exists, not that it can be decoded. An empty value passes and means no
    // image.
    if (!out->empty() && !w.ImageExists(*out)) {
      error = "skin image missing: " + *out + " (in " + file + ")";
      return false;
    }
    return true;
  }

  bool Window(const pugi::xml_node& node) {
    for (auto a : node.attributes()) {
      std::string_view n = a.name();
      int v[4];
      if (n == "size") {
        // The lower bound 1 refuses "0,600", but "800" parses to 800 and a filled-in 0, which the
        // second test catches.
        if (!ParseInts(a.value(), v, 2, 1) || v[0] <= 0 || v[1] <= 0) return Fail("bad size");
        w.width = v[0];
        w.height = v[1];
      } else if (n == "caption") {
        if (!ParseInts(a.value(), v, 4)) return Fail("bad caption");
        w.caption = {v[0], v[1], v[2], v[3]};
      } else if (n != "maxinfo" && n != "roundcorner" && n != "bktrans" && n != "showshadow" &&
                 n != "shadowsize" && n != "shadowcolor" && n != "shadowdarkness") {
        return Fail(std::string("unknown Window attribute ") + a.name());
      }
    }
    // Fonts are read in a pass of their own, so a Font element may stand before or after the root
    // control.
    for (auto f : node.children("Font")) {
      Font font;
      font.family = f.attribute("name").as_string("微软雅黑");
      font.size_px = f.attribute("size").as_int(12);
      if (font.size_px < 1 || font.size_px > kMaxFontPx) return Fail("bad font size");
      font.bold = f.attribute("bold").as_bool(false);
      // A font without an id takes the number of fonts held so far: starting from none, the first
      // gets 0 and the next 1. A repeated id replaces the earlier font.
      w.fonts[f.attribute("id").as_int(static_cast<int>(w.fonts.size()))] = font;
    }
    int roots = 0;
    for (auto c : node.children()) {
      // Comments and stray text are not elements and are skipped, so they do not count as roots.
      if (std::string_view(c.name()) == "Font" || c.type() != pugi::node_element) continue;
      if (++roots > 1) return Fail("more than one root control");
      if (!ControlNode(c, nullptr, 1)) return false;
    }
    if (!roots) return Fail("no root control");
    return true;
  }

  bool ControlNode(const pugi::xml_node& node, Control* parent, int depth) {
    if (depth > kMaxDepth) return Fail("controls nested deeper than " + std::to_string(kMaxDepth));
    const Tag* tag = nullptr;
    for (const auto& t : kTags) {
      if (std::string_view(node.name()) == t.name) tag = &t;
    }
    if (!tag) return Fail(std::string("unknown control class ") + node.name());
    Control* c = MakeControl(tag->kind);
    // The list takes ownership before anything below can fail, so an early return leaks nothing.
    // It also keeps the controls in document order, each parent before its children.
    w.controls.emplace_back(c);
    ControlState& s = c->state();
    s.window = &w;
    s.parent = parent;
    if (parent) {
      // Relies on the order of Kind: the kinds that may hold controls come up to kHorizontal, all
      // others after it.
      if (parent->state().kind > Kind::kHorizontal) {
        return Fail(std::string("a ") + parent->state().tag + " cannot hold controls");
      }
      parent->state().children.push_back(c);
    } else {
      w.root = c;
    }
    // Set before the attributes are read, so that an align attribute can override it.
    if (tag->kind == Kind::kButton || tag->kind == Kind::kOption) s.align = ControlState::Align::kCenter;
    for (auto a : node.attributes()) {
      if (!Attribute(s, a)) return false;
    }
    for (auto child : node.children()) {
      if (child.type() == pugi::node_element && !ControlNode(child, c, depth + 1)) return false;
    }
    return true;
  }

  bool Attribute(ControlState& s, const pugi::xml_attribute& a) {
    std::string_view n = a.name();
    std::string_view v = a.value();
    int q[4];
    // The message shows the control's name just when the name attribute stands before the bad one.
    auto bad = [&] { return Fail("bad " + std::string(n) + " \"" + std::string(v) + "\" on " + s.tag + " " + s.name); };
    if (n == "name") {
      s.name = v;
    } else if (n == "width") {
      // The lower bound is 0 because LayOut reads a size of 0 as "not given" and works one out.
      if (!ParseInts(v, q, 1, 0)) return bad();
      s.width = q[0];
    } else if (n == "height") {
      if (!ParseInts(v, q, 1, 0)) return bad();
      s.height = q[0];
    } else if (n == "padding") {
      // Negative paddings are allowed, down to -32767; they pull a control towards or over its
      // neighbour.
      if (!ParseInts(v, q, 4)) return bad();
      s.padding = {q[0], q[1], q[2], q[3]};
    } else if (n == "textpadding") {
      if (!ParseInts(v, q, 4)) return bad();
      s.text_padding = {q[0], q[1], q[2], q[3]};
    } else if (n == "pos") {
      if (!ParseInts(v, q, 4)) return bad();
      s.float_pos = {q[0], q[1], q[2], q[3]};
    } else if (n == "float") {
      if (!ParseBool(v, &s.floating)) return bad();
    } else if (n == "visible") {
      if (!ParseBool(v, &s.visible)) return bad();
    } else if (n == "enabled") {
      if (!ParseBool(v, &s.enabled)) return bad();
    } else if (n == "selected") {
      if (!ParseBool(v, &s.selected)) return bad();
    } else if (n == "wordbreak") {
      if (!ParseBool(v, &s.word_break)) return bad();
    } else if (n == "text") {
      s.text = v;
    } else if (n == "textcolor") {
      if (!ParseColor(v, &s.text_color)) return bad();
    } else if (n == "disabledtextcolor") {
      uint32_t c;
      if (!ParseColor(v, &c)) return bad();
      s.disabled_text_color = c;
    } else if (n == "bkcolor" || n == "nativebkcolor") {
      uint32_t c;
      if (!ParseColor(v, &c)) return bad();
      s.bk_color = c;
    } else if (n == "font") {
      // A font is a lookup id, not a measure, so it may be any int. Whether such a font was
      // declared is not checked here.
      if (!ParseInts(v, q, 1, INT_MIN, INT_MAX)) return bad();
      s.font = q[0];
    } else if (n == "align") {
      if (v == "left") s.align = ControlState::Align::kLeft;
      else if (v == "center") s.align = ControlState::Align::kCenter;
      else if (v == "right") s.align = ControlState::Align::kRight;
      else return bad();
    } else if (n == "valign") {
      if (v != "top" && v != "center") return bad();
      s.valign_top = v == "top";
    } else if (n == "min" || n == "max" || n == "value") {
      if (!ParseInts(v, q, 1, -kMaxProgress, kMaxProgress)) return bad();
      (n == "min" ? s.min : n == "max" ? s.max : s.value) = q[0];
    } else if (n == "bkimage") {
      return Image(a, &s.bk_image);
    } else if (n == "normalimage") {
      return Image(a, &s.normal_image);
    } else if (n == "hotimage") {
      return Image(a, &s.hot_image);
    } else if (n == "pushedimage") {
      return Image(a, &s.pushed_image);
    } else if (n == "disabledimage") {
      return Image(a, &s.disabled_image);
    } else if (n == "selectedimage") {
      return Image(a, &s.selected_image);
    } else if (n == "foreimage") {
      return Image(a, &s.fore_image);
    } else if (n == "borderround") {
      // Our images carry their own rounding.
    } else {
      return Fail("unknown attribute " + std::string(n) + " on " + s.tag);
    }
    return true;
  }
};

}  // namespace

// The error_code overload reports trouble with the disk as false instead of throwing. Without a
// skin, a relative name does not exist.
bool WindowState::ImageExists(const std::string& name) const {
  if (std::filesystem::path(name).is_absolute()) {
    std::error_code ec;
    return std::filesystem::is_regular_file(name, ec);
  }
  return skin && skin->Find(name);
}

// Builds the controls afresh, dropping earlier ones, so old control pointers die here. On any
// failure after parsing the window is left with no controls and a null root, and the reason is in
// its error. Image checks use the window's skin, so that must be set first.
bool ParseLayout(WindowState& w, const std::string& file, std::span<const uint8_t> xml) {
  w.skin_file = file;
  w.controls.clear();
  w.root = nullptr;
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size());
  if (!parsed) {
    w.error = "skin layout " + file + " unreadable: " + parsed.description() + " at byte " +
              std::to_string(parsed.offset);
    return false;
  }
  pugi::xml_node window = doc.child("Window");
  Loader loader{w, file, {}};
  if (!window) {
    loader.Fail("no Window element");
  } else {
    // The result can be ignored: each path that returns false has also set loader.error, which is
    // tested below.
    loader.Window(window);
  }
  // The views point at the controls' own names, which do not change during the loop. Unnamed
  // controls are left out, so there may be many of them.
  std::set<std::string_view> names;
  for (auto& c : w.controls) {
    if (!loader.error.empty()) break;
    const std::string& name = c->state().name;
    if (!name.empty() && !names.insert(name).second) loader.error = "skin layout " + file + ": two controls named " + name;
  }
  if (!loader.error.empty()) {
    w.error = loader.error;
    w.controls.clear();
    w.root = nullptr;
    return false;
  }
  return true;
}

bool WindowState::LoadLayout(const std::string& file) {
  skin_file = file;
  if (!skin) {
    error = "no skin: the skin zip was not set or could not be read";
    return false;
  }
  const std::vector<uint8_t>* bytes = skin->Find(file);
  if (!bytes) {
    error = "skin layout missing: " + file;
    return false;
  }
  if (!ParseLayout(*this, file, *bytes)) return false;
  // Names are registered once the whole layout has been accepted, so a layout that fails to parse
  // adds nothing to the window's name map.
  for (auto& c : controls) {
    const std::string& name = c->state().name;
    if (name.empty()) continue;
    auto& names = self->GetPaintManager().names_;
    if (names.count(name)) {
      error = "skin layout " + file + ": two controls named " + name;
      controls.clear();
      root = nullptr;
      return false;
    }
    names.emplace(name, c.get());
  }
  return true;
}

// Flow layout: a vertical layout stacks its visible, non-floating children (each at cursor plus
// its top padding, its left padding from the left edge); a horizontal one lines them up the same
// way across. A child without a size in the flow direction gets an equal share of what the fixed
// sizes and all paddings leave; across the flow it fills the parent less its paddings. Floating
// children sit at their pos; hidden ones take no room. Nothing leaves its parent: overflow is cut.
// Sums run in 64 bits: a parent may hold many children, each with sizes and paddings up to the
// layout's bounds.
static void LayOut(Control* c) {
  // The caller must have set this control's own pos already; from it come W and H. The children's
  // positions are relative to this control's top left corner, not to the window.
  ControlState& s = c->state();
  const int64_t W = s.pos.width(), H = s.pos.height();
  const bool vertical = s.kind == Kind::kVertical;
  const bool horizontal = s.kind == Kind::kHorizontal;
  int64_t fixed = 0, autos = 0;
  for (Control* ch : s.children) {
    ControlState& k = ch->state();
    // Leaves out the same children that do not move the cursor below; the two must agree, or the
    // shares would not fill the parent.
    if (!k.visible || k.floating) continue;
    if (vertical) {
      fixed += int64_t{k.padding.top} + k.padding.bottom + k.height;
      autos += k.height == 0;
    } else if (horizontal) {
      fixed += int64_t{k.padding.left} + k.padding.right + k.width;
      autos += k.width == 0;
    }
  }
  // With H 400, one child of height 50 and top padding 10, and two children without a height,
  // fixed is 60 and share is (400 - 60) / 2 = 170. Rounding down may leave a few pixels unused at
  // the end. When the fixed sizes exceed the parent, the share is 0 rather than negative.
  const int64_t share = autos ? std::max<int64_t>(0, ((vertical ? H : W) - fixed) / autos) : 0;
  int64_t cursor = 0;
  for (Control* ch : s.children) {
    ControlState& k = ch->state();
    const int64_t pl = k.padding.left, pt = k.padding.top, pr = k.padding.right, pb = k.padding.bottom;
    int64_t left, top, right, bottom;
    if (k.floating) {
      left = k.float_pos.left;
      top = k.float_pos.top;
      right = k.float_pos.right;
      bottom = k.float_pos.bottom;
      // A pos of "10,20" is filled up to 10, 20, 0, 0, so a control 30 wide and 40 high ends at
      // 40, 60. When pos does give a right or bottom edge beyond the left or top one, that edge
      // wins over the size.
      if (right <= left) right = left + k.width;
      if (bottom <= top) bottom = top + k.height;
    } else if (vertical) {
      const int64_t h = k.height ? k.height : share;
      const int64_t w = k.width ? k.width : W - pl - pr;
      left = pl;
      top = cursor + pt;
      right = pl + w;
      bottom = cursor + pt + h;
      // A hidden child still gets a place at the cursor but does not move it, so the next child
      // takes the same spot. In the example above the visible children run 10 to 60, 60 to 230 and
      // 230 to 400.
      if (k.visible) cursor = bottom + pb;
    } else if (horizontal) {
      const int64_t w = k.width ? k.width : share;
      const int64_t h = k.height ? k.height : H - pt - pb;
      left = cursor + pl;
      top = pt;
      right = cursor + pl + w;
      bottom = pt + h;
      if (k.visible) cursor = right + pr;
    } else {
      // A plain container has no flow: its children all start from its top left corner and may
      // overlap.
      const int64_t w = k.width ? k.width : W - pl - pr;
      const int64_t h = k.height ? k.height : H - pt - pb;
      left = pl;
      top = pt;
      right = pl + w;
      bottom = pt + h;
    }
    // Left and top are clamped first because they are the lower bounds for right and bottom; this
    // keeps each width and height at 0 or more, as std::clamp needs one level down. With W 100, a
    // child from 120 to 150 becomes 100 to 100, an empty strip at the edge.
    left = std::clamp<int64_t>(left, 0, W);
    top = std::clamp<int64_t>(top, 0, H);
    k.pos = {static_cast<int>(left), static_cast<int>(top), static_cast<int>(std::clamp<int64_t>(right, left, W)),
             static_cast<int>(std::clamp<int64_t>(bottom, top, H))};
    // Has to follow the assignment of k.pos, which the recursive call reads as its parent area.
    // Hidden children are laid out too.
    LayOut(ch);
  }
}

void LayOutTree(WindowState& w) {
  if (!w.root) return;
  ControlState& s = w.root->state();
  // The root fills the whole client area; its own width, height, padding and pos attributes play
  // no part.
  s.pos = {0, 0, w.width, w.height};
  LayOut(w.root);
}

}  // namespace ui
