// Controls: their operations, their GTK widgets (a GtkFixed per container, a GtkEntry per edit,
// a drawing area for the rest), drawing with cairo and Pango, and pointer input to "click".

#include <pango/pangocairo.h>

#include <filesystem>
#include <memory>

#include "platform/ui/internal.h"

namespace ui {

namespace {

// These three kinds become a GtkFixed in BuildWidgets, and OnDraw stops for them after the
// background colour and image, so an image or text set on one of them is not painted.
bool IsContainer(Kind k) { return k == Kind::kContainer || k == Kind::kVertical || k == Kind::kHorizontal; }
bool IsClickable(Kind k) { return k == Kind::kButton || k == Kind::kOption; }

// Colours are 0xAARRGGBB and cairo wants each channel as 0..1. For example, 0x80ff0000 gives red
// 1.0, green 0, blue 0 and alpha 128/255, about 0.5.
void SetSourceArgb(cairo_t* cr, uint32_t argb) {
  cairo_set_source_rgba(cr, ((argb >> 16) & 0xff) / 255.0, ((argb >> 8) & 0xff) / 255.0,
                        (argb & 0xff) / 255.0, ((argb >> 24) & 0xff) / 255.0);
}

// Stretches the whole image over the rectangle without keeping its proportions: a 200x100 image
// drawn into 100x100 is scaled by 0.5 across and 1.0 down. A null pixbuf, which WindowState::Image
// returns for an unreadable image, draws nothing, so callers need not check for it.
void PaintImage(cairo_t* cr, GdkPixbuf* pb, double x, double y, double w, double h) {
  if (!pb || w <= 0 || h <= 0) return;
  const int pw = gdk_pixbuf_get_width(pb), ph = gdk_pixbuf_get_height(pb);
  cairo_save(cr);
  cairo_rectangle(cr, x, y, w, h);
  // The clip is set before the translate and scale, while x, y, w and h still mean widget pixels.
  // The save/restore pair undoes the clip and both transforms for the next painter.
  cairo_clip(cr);
  cairo_translate(cr, x, y);
  cairo_scale(cr, w / pw, h / ph);
  gdk_cairo_set_source_pixbuf(cr, pb, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  cairo_paint(cr);
  cairo_restore(cr);
}

// Picks the image for the current state, falling back to the normal image where a state has none
// of its own. The order of the tests matters: a selected option keeps its selected image even when
// disabled, and disabled wins over hot and pushed. The result refers to a member of s, so it is
// valid only while s lives and that name is unchanged.
const std::string& StateImage(const ControlState& s) {
  auto pick = [](const std::string& a, const std::string& b) -> const std::string& {
    return a.empty() ? b : a;
  };
  if (s.kind == Kind::kOption && s.selected) return pick(s.selected_image, s.normal_image);
  if (!s.enabled) return pick(s.disabled_image, s.normal_image);
  // Pushed counts only while the pointer is also over the control; with hot cleared during a
  // press, the normal image shows. A missing pushed image falls back to the hot one first, then to
  // the normal one.
  if (s.pushed && s.hot) return pick(s.pushed_image, pick(s.hot_image, s.normal_image));
  if (s.hot) return pick(s.hot_image, s.normal_image);
  return s.normal_image;
}

// Returns a new description that the caller must free. An id that is not in the window's table,
// such as the default -1, takes the entry with the lowest id, since the map is ordered; the
// built-in face is used only when the table is empty.
PangoFontDescription* FontFor(const WindowState& w, int id) {
  Font f{"微软雅黑", 12, false};
  if (auto it = w.fonts.find(id); it != w.fonts.end()) f = it->second;
  else if (!w.fonts.empty()) f = w.fonts.begin()->second;
  // The faces the layouts name are not on this system; Pango falls back along this list to the
  // CJK face we ship with.
  std::string families = f.family + ",Microsoft YaHei,WenQuanYi Micro Hei,Noto Sans CJK SC,sans-serif";
  PangoFontDescription* d = pango_font_description_new();
  pango_font_description_set_family(d, families.c_str());
  // An absolute size is in device units, so size_px stays in pixels whatever the screen's DPI
  // setting; Pango counts in 1/PANGO_SCALE of a unit.
  pango_font_description_set_absolute_size(d, f.size_px * PANGO_SCALE);
  pango_font_description_set_weight(d, f.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  return d;
}

// Draws the text inside the widget's area less its text padding. Single-line text is placed by
// hand from its measured size, while wrapped text is aligned by Pango within the box width.
void PaintText(cairo_t* cr, const ControlState& s, int w, int h) {
  if (s.text.empty()) return;
  const Rect box{s.text_padding.left, s.text_padding.top, w - s.text_padding.right,
                 h - s.text_padding.bottom};
  if (box.width() <= 0 || box.height() <= 0) return;
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* font = FontFor(*s.window, s.font);
  pango_layout_set_font_description(layout, font);
  // The layout keeps its own copy of the description, so this one can be freed at once.
  pango_font_description_free(font);
  pango_layout_set_text(layout, s.text.c_str(), -1);
  // A text longer than its box ends in an ellipsis rather than being cut off mid-glyph.
  pango_layout_set_width(layout, box.width() * PANGO_SCALE);
  pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
  if (s.word_break) {
    // A positive height limits the wrapped text to the lines that fit, and the ellipsis then falls
    // on the last of them. Without it Pango would ellipsize each paragraph to a single line
    // instead of wrapping.
    pango_layout_set_height(layout, box.height() * PANGO_SCALE);
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    pango_layout_set_alignment(layout, s.align == ControlState::Align::kCenter ? PANGO_ALIGN_CENTER
                                       : s.align == ControlState::Align::kRight ? PANGO_ALIGN_RIGHT
                                                                                : PANGO_ALIGN_LEFT);
  }
  int tw = 0, th = 0;
  pango_layout_get_pixel_size(layout, &tw, &th);
  double x = box.left;
  // The measured width is already shortened by the ellipsis, so it can be used directly. In a box
  // from 10 to 110 with text 40 wide, centring gives x = 10 + (100 - 40) / 2 = 40 and right
  // alignment gives 70.
  if (!s.word_break) {
    if (s.align == ControlState::Align::kCenter) x = box.left + (box.width() - tw) / 2.0;
    if (s.align == ControlState::Align::kRight) x = box.right - tw;
  }
  // When centred text is taller than the box, the offset is negative and the clip below trims it
  // equally at top and bottom.
  const double y = s.valign_top ? box.top : box.top + (box.height() - th) / 2.0;
  // A disabled control without a disabled colour of its own keeps its normal text colour.
  const uint32_t color = (!s.enabled && s.disabled_text_color) ? *s.disabled_text_color : s.text_color;
  cairo_save(cr);
  cairo_rectangle(cr, box.left, box.top, box.width(), box.height());
  cairo_clip(cr);
  SetSourceArgb(cr, color);
  cairo_move_to(cr, x, y);
  pango_cairo_show_layout(cr, layout);
  cairo_restore(cr);
  g_object_unref(layout);
}

// Paints from back to front: background colour, background image, state or progress images, then
// text. It runs ahead of GTK's own draw handler, and returning FALSE lets that handler go on;
// returning TRUE would suppress an entry's text and a container's children.
gboolean OnDraw(GtkWidget* widget, cairo_t* cr, gpointer data) {
  auto* c = static_cast<Control*>(data);
  ControlState& s = c->state();
  const int w = gtk_widget_get_allocated_width(widget), h = gtk_widget_get_allocated_height(widget);
  if (s.bk_color && s.kind != Kind::kEdit) {
    SetSourceArgb(cr, *s.bk_color);
    cairo_paint(cr);
  }
  if (s.kind == Kind::kEdit && s.bk_color) {
    // The native colour fills the text box under the field image, so the image's frame (which
    // the text box overlaps where a padding is 0) stays whole.
    SetSourceArgb(cr, *s.bk_color);
    cairo_rectangle(cr, s.text_padding.left, s.text_padding.top, w - s.text_padding.left - s.text_padding.right,
                    h - s.text_padding.top - s.text_padding.bottom);
    cairo_fill(cr);
  }
  if (!s.bk_image.empty()) PaintImage(cr, s.window->Image(s.bk_image), 0, 0, w, h);
  if (s.kind == Kind::kEdit) return FALSE;  // the entry draws its text over this
  if (IsContainer(s.kind)) return FALSE;  // children draw themselves after
  if (s.kind == Kind::kProgress) {
    if (!s.normal_image.empty()) PaintImage(cr, s.window->Image(s.normal_image), 0, 0, w, h);
    // Testing max > min also keeps the division below from dividing by zero.
    if (s.max > s.min && s.value > s.min && !s.fore_image.empty()) {
      // With min 0, max 100, value 25 and a width of 400, the fill is 100 pixels. The foreground
      // image is still painted at full width and only clipped to the fill, so progress uncovers it
      // rather than stretching it.
      const double fill = w * double(s.value - s.min) / double(s.max - s.min);
      cairo_save(cr);
      cairo_rectangle(cr, 0, 0, fill, h);
      cairo_clip(cr);
      PaintImage(cr, s.window->Image(s.fore_image), 0, 0, w, h);
      cairo_restore(cr);
    }
  } else {
    const std::string& image = StateImage(s);
    if (!image.empty()) PaintImage(cr, s.window->Image(image), 0, 0, w, h);
  }
  PaintText(cr, s, w, h);
  return FALSE;
}

// Serves both enter and leave events. Hot is tracked for disabled controls as well, so one that is
// enabled under the pointer shows its hot image straight away.
gboolean OnCrossing(GtkWidget*, GdkEventCrossing* e, gpointer data) {
  ControlState& s = static_cast<Control*>(data)->state();
  const bool hot = e->type == GDK_ENTER_NOTIFY;
  if (s.hot != hot) {
    s.hot = hot;
    s.window->Redraw(static_cast<Control*>(data));
  }
  return FALSE;
}

gboolean OnPress(GtkWidget*, GdkEventButton* e, gpointer data) {
  auto* c = static_cast<Control*>(data);
  ControlState& s = c->state();
  // GTK reports a double click as an extra GDK_2BUTTON_PRESS after the ordinary second press, so
  // that extra event is dropped here and each real press is counted once.
  if (e->button != 1 || e->type != GDK_BUTTON_PRESS) return TRUE;
  if (!s.enabled) return TRUE;
  s.pushed = true;
  s.hot = true;
  s.window->Redraw(c);
  return TRUE;
}

// Completes a click begun in OnPress. Releasing outside the widget cancels it, as does the control
// having been disabled or hidden in the meantime, since SetEnabled and SetVisible clear pushed.
gboolean OnRelease(GtkWidget* widget, GdkEventButton* e, gpointer data) {
  auto* c = static_cast<Control*>(data);
  ControlState& s = c->state();
  if (e->button != 1 || !s.pushed) return TRUE;
  // Cleared before the handler runs, so a modal loop started from it does not show the button
  // still held down.
  s.pushed = false;
  const bool inside = e->x >= 0 && e->y >= 0 && e->x < gtk_widget_get_allocated_width(widget) &&
                      e->y < gtk_widget_get_allocated_height(widget);
  s.hot = inside;
  s.window->Redraw(c);
  if (!inside || !s.enabled || !s.visible || s.window->destroyed) return TRUE;
  // The handler may run a modal box or end the window object; keep what is needed afterwards.
  std::weak_ptr<bool> alive = s.window->alive;
  Notification n{"click", c, 0, 0};
  s.window->self->Notify(n);
  // Once the window object is gone, c and s dangle as well, so nothing of theirs may be touched
  // past this point.
  if (alive.expired()) return TRUE;
  // The option flips after the notification, so a click handler calling IsSelected sees the state
  // from before the click. A value the handler sets itself is flipped too.
  if (s.kind == Kind::kOption) {
    s.selected = !s.selected;
    s.window->Redraw(c);
  }
  return TRUE;
}

// Turns the edit's font, text colour and text padding into CSS for its entry. It has to be called
// again whenever one of them changes, as SetTextColor and SetTextPadding do, and needs s.widget to
// exist. A colour of 0xff204060 becomes rgba(32,64,96,1.000).
void ApplyEntryStyle(ControlState& s) {
  const Font f = s.window->fonts.count(s.font) ? s.window->fonts.at(s.font) : Font{"微软雅黑", 14, false};
  char css[1024];
  std::snprintf(css, sizeof css,
                "entry { min-height: 0; min-width: 0; border: none; box-shadow: none; "
                "background: transparent; border-radius: 0; padding: %dpx %dpx %dpx %dpx; "
                "color: rgba(%u,%u,%u,%.3f); font-family: \"%s\", \"WenQuanYi Micro Hei\"; "
                "font-size: %dpx; }",
                s.text_padding.top, s.text_padding.right, s.text_padding.bottom, s.text_padding.left,
                (s.text_color >> 16) & 0xff, (s.text_color >> 8) & 0xff, s.text_color & 0xff,
                ((s.text_color >> 24) & 0xff) / 255.0, f.family.c_str(), f.size_px);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css, -1, nullptr);
  GtkStyleContext* ctx = gtk_widget_get_style_context(s.widget);
  // The previous provider is detached first; otherwise each restyle would leave one more provider
  // on the context.
  if (auto* old = static_cast<GtkStyleProvider*>(g_object_get_data(G_OBJECT(s.widget), "kestrio-css"))) {
    gtk_style_context_remove_provider(ctx, old);
  }
  gtk_style_context_add_provider(ctx, GTK_STYLE_PROVIDER(provider), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // Hands our reference to the widget, which drops it when the widget goes away or when the next
  // call stores a new provider under the same key.
  g_object_set_data_full(G_OBJECT(s.widget), "kestrio-css", provider, g_object_unref);
}

}  // namespace

const char* KindTag(Kind kind) {
  switch (kind) {
    case Kind::kContainer: return "Container";
    case Kind::kVertical: return "VerticalLayout";
    case Kind::kHorizontal: return "HorizontalLayout";
    case Kind::kLabel: return "Label";
    case Kind::kButton: return "Button";
    case Kind::kOption: return "Option";
    case Kind::kEdit: return "Edit";
    case Kind::kProgress: return "Progress";
  }
  return "Control";
}

// The caller owns the returned control. Its window pointer is still null and must be set before
// any setter that redraws is used, because those go through state_->window.
Control* MakeControl(Kind kind) {
  auto s = std::make_unique<ControlState>();
  s->kind = kind;
  s->tag = KindTag(kind);
  switch (kind) {
    case Kind::kContainer: return new Container(std::move(s));
    case Kind::kVertical: return new VerticalLayout(std::move(s));
    case Kind::kHorizontal: return new HorizontalLayout(std::move(s));
    case Kind::kLabel: return new Label(std::move(s));
    case Kind::kButton: return new Button(std::move(s));
    case Kind::kOption: return new Option(std::move(s));
    case Kind::kEdit: return new Edit(std::move(s));
    case Kind::kProgress: return new Progress(std::move(s));
  }
  return nullptr;
}

// Looks the name up in the cache, then loads it from disk if it is an absolute path, or else
// decodes it from the skin's bytes. The cache owns the result, so callers must not unref it. An
// image file changed on disk later is not picked up under the same name.
GdkPixbuf* WindowState::Image(const std::string& name) {
  if (auto it = pixbufs.find(name); it != pixbufs.end()) return it->second;
  GdkPixbuf* pb = nullptr;
  GError* err = nullptr;
  if (std::filesystem::path(name).is_absolute()) {
    pb = gdk_pixbuf_new_from_file(name.c_str(), &err);
  } else if (const auto* bytes = skin ? skin->Find(name) : nullptr) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, bytes->data(), bytes->size(), &err) &&
        gdk_pixbuf_loader_close(loader, &err)) {
      pb = gdk_pixbuf_loader_get_pixbuf(loader);
      // The loader owns the pixbuf it returns, so the cache needs its own reference before the
      // loader is released.
      if (pb) g_object_ref(pb);
    } else {
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
  }
  if (!pb) {
    Log("skin image unreadable: " + name + (err ? std::string(": ") + err->message : std::string(": not found")) +
        " (in " + skin_file + ")");
  }
  if (err) g_error_free(err);
  pixbufs[name] = pb;  // a failure is remembered too, so it is logged once
  return pb;
}

// Does nothing until the control has a widget, which lets setters run before BuildWidgets. The
// draw is only queued, so several changes in a row lead to one repaint.
void WindowState::Redraw(Control* c) {
  if (c->state().widget) gtk_widget_queue_draw(c->state().widget);
}

// Creates a widget for each control and nests it in its parent's GtkFixed. Parents must come
// before their children in the controls list, because the parent's widget is used as soon as the
// child is made. The root is not placed in anything here. Signal handlers get the raw Control
// pointer, so controls must outlive their widgets' signals.
void WindowState::BuildWidgets() {
  for (auto& up : controls) {
    Control* c = up.get();
    ControlState& s = c->state();
    if (IsContainer(s.kind)) {
      s.widget = gtk_fixed_new();
      // Without a GDK window of its own the container draws onto its parent's surface, so whatever
      // is painted behind it shows through where it has no background.
      gtk_widget_set_has_window(s.widget, FALSE);
    } else if (s.kind == Kind::kEdit) {
      s.widget = gtk_entry_new();
      gtk_entry_set_has_frame(GTK_ENTRY(s.widget), FALSE);
      // An entry otherwise asks for a natural width of many characters; this keeps that small so
      // the layout decides its size.
      gtk_entry_set_width_chars(GTK_ENTRY(s.widget), 1);
      gtk_entry_set_text(GTK_ENTRY(s.widget), s.text.c_str());
      gtk_widget_set_sensitive(s.widget, s.enabled);
      ApplyEntryStyle(s);
    } else {
      s.widget = gtk_drawing_area_new();
      if (IsClickable(s.kind)) {
        gtk_widget_add_events(s.widget, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                            GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK);
        g_signal_connect(s.widget, "button-press-event", G_CALLBACK(OnPress), c);
        g_signal_connect(s.widget, "button-release-event", G_CALLBACK(OnRelease), c);
        g_signal_connect(s.widget, "enter-notify-event", G_CALLBACK(OnCrossing), c);
        g_signal_connect(s.widget, "leave-notify-event", G_CALLBACK(OnCrossing), c);
      }
    }
    g_signal_connect(s.widget, "draw", G_CALLBACK(OnDraw), c);
    // Placed at 0,0 for now; the Relayout call at the end moves it to its laid-out position.
    if (s.parent) gtk_fixed_put(GTK_FIXED(s.parent->state().widget), s.widget, 0, 0);
  }
  Relayout();
}

// Recomputes the positions and pushes size, place and visibility to GTK. It can be repeated at
// will, and controls without a widget are skipped. Positions are relative to the parent, which is
// what gtk_fixed_move expects.
void WindowState::Relayout() {
  LayOutTree(*this);
  for (auto& up : controls) {
    ControlState& s = up->state();
    if (!s.widget) continue;
    gtk_widget_set_size_request(s.widget, s.pos.width(), s.pos.height());
    if (s.parent) gtk_fixed_move(GTK_FIXED(s.parent->state().widget), s.widget, s.pos.left, s.pos.top);
    gtk_widget_set_visible(s.widget, s.visible);
  }
}

// ---- Control operations.

Control::Control(std::unique_ptr<ControlState> state) : state_(std::move(state)) {}
// Defined here, where ControlState is a complete type, as the unique_ptr needs to delete it.
Control::~Control() = default;

const std::string& Control::GetName() const { return state_->name; }
const char* Control::GetClass() const { return state_->tag.c_str(); }

void Control::SetText(std::string_view text) {
  state_->text = text;
  if (state_->kind == Kind::kEdit && state_->widget) {
    gtk_entry_set_text(GTK_ENTRY(state_->widget), state_->text.c_str());
  }
  state_->window->Redraw(this);
}

// An edit is read from its entry because typing is not copied back into state_->text; that field
// holds only the last text set by code.
std::string Control::GetText() const {
  if (state_->kind == Kind::kEdit && state_->widget) return gtk_entry_get_text(GTK_ENTRY(state_->widget));
  return state_->text;
}

void Control::SetVisible(bool visible) {
  if (state_->visible == visible) return;
  state_->visible = visible;
  // A control hidden in mid-press would otherwise reappear looking pressed, and a later release
  // could count as a click.
  if (!visible) state_->hot = state_->pushed = false;
  if (state_->window->gtk) state_->window->Relayout();
}
bool Control::IsVisible() const { return state_->visible; }

void Control::SetEnabled(bool enabled) {
  state_->enabled = enabled;
  // Drops a press in progress so its release does not click. Hot is left alone because the pointer
  // may still be over the control.
  if (!enabled) state_->pushed = false;
  if (state_->kind == Kind::kEdit && state_->widget) gtk_widget_set_sensitive(state_->widget, enabled);
  state_->window->Redraw(this);
}
bool Control::IsEnabled() const { return state_->enabled; }

// Stores the name even when the image is missing: the result only reports the problem, and the
// control then paints without that image. An empty name clears the slot and counts as success.
static bool SetImage(Control* c, std::string* slot, std::string_view image) {
  ControlState& s = c->state();
  std::string name(image);
  *slot = name;
  s.window->Redraw(c);
  if (name.empty()) return true;
  if (!s.window->ImageExists(name)) {
    Log("skin image missing: " + name + " (set on " + s.name + ")");
    return false;
  }
  return true;
}

bool Control::SetBkImage(std::string_view image) { return SetImage(this, &state_->bk_image, image); }
void Control::SetBkColor(uint32_t argb) {
  state_->bk_color = argb;
  state_->window->Redraw(this);
}
void Control::SetTextColor(uint32_t argb) {
  state_->text_color = argb;
  if (state_->kind == Kind::kEdit && state_->widget) ApplyEntryStyle(*state_);
  state_->window->Redraw(this);
}
uint32_t Control::GetTextColor() const { return state_->text_color; }
// Text padding only moves the text inside the control, so a redraw is enough; SetPadding affects
// the layout and needs a Relayout.
void Control::SetTextPadding(Padding padding) {
  state_->text_padding = padding;
  if (state_->kind == Kind::kEdit && state_->widget) ApplyEntryStyle(*state_);
  state_->window->Redraw(this);
}
void Control::SetPadding(Padding padding) {
  state_->padding = padding;
  if (state_->window->gtk) state_->window->Relayout();
}
Padding Control::GetPadding() const { return state_->padding; }

// Adds up the parents' offsets to give window coordinates. A control at 10,5 to 60,25 in a parent
// at 100,40, itself in a root at 0,0, gives 110,45 to 160,65.
Rect Control::GetPos() const {
  Rect r = state_->pos;
  for (Control* p = state_->parent; p; p = p->state().parent) {
    r.left += p->state().pos.left;
    r.right += p->state().pos.left;
    r.top += p->state().pos.top;
    r.bottom += p->state().pos.top;
  }
  return r;
}

bool Button::SetNormalImage(std::string_view image) { return SetImage(this, &state_->normal_image, image); }
bool Button::SetHotImage(std::string_view image) { return SetImage(this, &state_->hot_image, image); }
bool Button::SetPushedImage(std::string_view image) { return SetImage(this, &state_->pushed_image, image); }
bool Button::SetDisabledImage(std::string_view image) { return SetImage(this, &state_->disabled_image, image); }

bool Option::IsSelected() const { return state_->selected; }
// Sets the state without sending a notification and leaves other options as they are.
void Option::Selected(bool selected) {
  state_->selected = selected;
  state_->window->Redraw(this);
}

void Progress::SetValue(int value) {
  // A value outside the range is ignored, not clamped: with a maximum of 100, setting 101 leaves
  // the bar where it was. An unchanged value skips the redraw.
  if (value < state_->min || value > state_->max || value == state_->value) return;
  state_->value = value;
  state_->window->Redraw(this);
}
int Progress::GetValue() const { return state_->value; }
int Progress::GetMinValue() const { return state_->min; }
int Progress::GetMaxValue() const { return state_->max; }

}  // namespace ui
