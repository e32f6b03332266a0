// Windows: creation on GTK 3 (X11), the handle registry that posted messages go through, close
// and destruction, modal loops, timers on the real or the virtual clock, and finding windows of
// other processes by their WM_CLASS.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "platform/resources/resources.h"
#include "platform/ui/internal.h"

namespace ui {

namespace {

// Handles of live windows. Written on the window thread only; read from any thread under the
// lock (posting), or on the window thread without it.
std::mutex g_registry_mutex;
// An entry points straight at the window's state. Create adds it as its last step before
// InitWindow and Destroy erases it, so a handle found here belongs to a window that is built and
// not yet destroyed.
std::map<WindowHandle, WindowState*> g_windows;
// Counting starts at 1 because 0 means no window. Numbers are not handed out again, so a stale
// handle cannot reach a newer window.
std::atomic<WindowHandle> g_next_handle{1};

// Guards the two values below. They are set together once GTK has started, and the thread that
// managed it becomes the window thread.
std::mutex g_gtk_mutex;
bool g_gtk_ready = false;
std::thread::id g_gtk_thread;

// SetTimer reads this when a timer is armed, so switching clocks leaves timers that are already
// running on the clock they started with.
bool g_virtual_clock = false;
int64_t g_virtual_now = 0;

// Our own windows carry this property; another process asks them to show themselves with a
// client message of the second name, which the owning kit handles on its window thread.
constexpr const char* kKitProperty = "_KESTRIO_UI_WINDOW";
constexpr const char* kShowNormalMessage = "_KESTRIO_UI_SHOW_NORMAL";

// The lock is released before the pointer is returned. The result therefore stays valid only on
// the window thread, where Destroy erases entries, and only until something there destroys the
// window.
WindowState* Lookup(WindowHandle h) {
  std::lock_guard lock(g_registry_mutex);
  auto it = g_windows.find(h);
  return it == g_windows.end() ? nullptr : it->second;
}

// Starts GTK on the first call and afterwards only checks the thread. A failed start leaves
// g_gtk_ready false, so a later call tries again, from whichever thread makes it.
bool EnsureGtk(std::string* error) {
  std::lock_guard lock(g_gtk_mutex);
  if (g_gtk_ready) {
    if (g_gtk_thread != std::this_thread::get_id()) {
      *error = "windows are made on one thread only (the window thread)";
      return false;
    }
    return true;
  }
  // Has to come before gtk_init_check, which opens the display and so settles the backend. The
  // rest of the kit calls X11-only GDK functions.
  gdk_set_allowed_backends("x11");
  // The windows draw with cairo in software; without this GDK opens OpenGL at start-up only to
  // pick visuals, which loads the GL driver stack (tens of MB and ~100 ms). A value the user set
  // is kept.
  g_setenv("GDK_GL", "disable", FALSE);
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    *error = std::string("no display: cannot open the X display \"") + (display ? display : "") + "\"";
    return false;
  }
  g_gtk_ready = true;
  g_gtk_thread = std::this_thread::get_id();
  return true;
}

// The common path for posted messages, SendMessage and the window manager's close. For kWmClose
// the window's OnClose is asked first, and Destroy follows only when it leaves handled false; the
// caller gets OnClose's result either way.
intptr_t Dispatch(WindowState& w, Message& m) {
  if (w.destroyed) return 0;
  if (m.msg == kWmClose) {
    bool handled = false;
    intptr_t r = w.self->OnClose(m.wparam, m.lparam, handled);
    if (!handled) w.Destroy(static_cast<unsigned>(m.wparam));
    return r;
  }
  if (m.msg == kWmSysCommand && m.wparam == kScMinimize) {
    if (w.gtk) gtk_window_iconify(GTK_WINDOW(w.gtk));
    return 0;
  }
  // The flag is required by the handler's signature but not looked at here: only the return value
  // goes back to the caller.
  bool handled = false;
  return w.self->HandleCustomMessage(m, handled);
}

// One queued item. A non-empty task makes it a PostTask item; otherwise the message is dispatched.
struct Posted {
  WindowHandle window;
  Message message;
  std::function<void()> task;
};

// Looks the handle up again, because the window may have been destroyed between posting and this
// call. In that case nothing runs and the item is simply freed.
gboolean RunPosted(gpointer data) {
  auto* p = static_cast<Posted*>(data);
  if (WindowState* w = Lookup(p->window); w && !w->destroyed) {
    if (p->task) {
      p->task();
    } else {
      Dispatch(*w, p->message);
    }
  }
  // Removing the source makes GLib call FreePosted, so the message and its payload live until the
  // handler has returned, even when that handler ran a modal loop.
  return G_SOURCE_REMOVE;
}

void FreePosted(gpointer data) { delete static_cast<Posted*>(data); }

// Takes ownership of item whatever the outcome. The lock is held from the check to the queueing,
// so the window cannot be unregistered in between. Because owned is declared before lock, a
// refused item is destroyed after the mutex is released, and a payload destructor may itself post
// without deadlock.
bool Post(WindowHandle window, Posted* item) {
  std::unique_ptr<Posted> owned(item);
  std::lock_guard lock(g_registry_mutex);
  if (!g_windows.count(window)) return false;  // freed here, with its payload
  // One source per message: a handler that runs a modal loop still lets later messages through,
  // and sources of one priority run in the order they were added.
  g_idle_add_full(G_PRIORITY_DEFAULT, RunPosted, owned.release(), FreePosted);
  return true;
}

gboolean OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  Message m{kWmClose, 0, 0, {}};  // a close by the system carries code 0
  Dispatch(*w, m);
  return TRUE;  // the kit decides about destruction
}

// Reached in two ways. When Destroy itself calls gtk_widget_destroy, destroyed is already true and
// nothing is left to do. When GTK takes the window down with its parent, gtk is cleared first so
// that Destroy does the bookkeeping without destroying the widget a second time.
void OnDestroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  if (!w->destroyed) {
    w->gtk = nullptr;  // GTK is destroying it (its parent went)
    w->Destroy(0);
  }
}

// SaveWindowPng compares this count before and after its redraw request to know that a fresh draw
// took place.
gboolean OnWindowDrawn(GtkWidget*, cairo_t*, gpointer data) {
  static_cast<WindowState*>(data)->draws++;
  return FALSE;
}

// Presses that no control took: the caption band drags the window.
gboolean OnWindowPress(GtkWidget* widget, GdkEventButton* e, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  // GDK reports double and triple clicks as separate event types, so only the plain press of the
  // left button starts a drag.
  if (e->button != 1 || e->type != GDK_BUTTON_PRESS) return FALSE;
  int ox = 0, oy = 0;
  gdk_window_get_origin(gtk_widget_get_window(widget), &ox, &oy);
  // The event gives root coordinates; subtracting the window's origin turns them into client
  // coordinates for the comparison with the caption.
  const int x = static_cast<int>(e->x_root) - ox, y = static_cast<int>(e->y_root) - oy;
  const Rect& c = w->caption;
  // caption.right is an inset from the window's right edge, while the other three are plain
  // coordinates. With a width of 400 and a caption of left 0, top 0, right 60, bottom 32, the band
  // covers x 0 to 339 and y 0 to 31.
  if (x >= c.left && x < w->width - c.right && y >= c.top && y < c.bottom) {
    gtk_window_begin_move_drag(GTK_WINDOW(widget), e->button, static_cast<int>(e->x_root),
                               static_cast<int>(e->y_root), e->time);
    return TRUE;
  }
  return FALSE;
}

// Sees raw X events before GDK translates them. Only the show request is consumed; the rest must
// continue, or GDK would lose its own events.
GdkFilterReturn OnXEvent(GdkXEvent* xevent, GdkEvent*, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  auto* e = static_cast<XEvent*>(xevent);
  if (e->type != ClientMessage || !w->gtk) return GDK_FILTER_CONTINUE;
  GdkDisplay* display = gtk_widget_get_display(w->gtk);
  if (e->xclient.message_type != gdk_x11_get_xatom_by_name_for_display(display, kShowNormalMessage)) {
    return GDK_FILTER_CONTINUE;
  }
  // The window may be iconified, hidden or both. De-iconifying does not show a hidden widget, so
  // ShowWindow follows.
  gtk_window_deiconify(GTK_WINDOW(w->gtk));
  w->self->ShowWindow(true, true);
  return GDK_FILTER_REMOVE;
}

// Xlib reports errors through one process-wide handler; errors on our own short-lived
// connection (a window that went away between two requests) are noted, not fatal. The handler is
// ours only while such a connection is open, and errors of other connections go to the one it
// replaced.
std::mutex g_x_mutex;
// This and the next two values belong to whoever holds g_x_mutex.
Display* g_quiet_display = nullptr;
bool g_quiet_error = false;
int (*g_previous_handler)(Display*, XErrorEvent*) = nullptr;
int QuietHandler(Display* d, XErrorEvent* e) {
  if (d == g_quiet_display) {
    g_quiet_error = true;
    return 0;
  }
  return g_previous_handler ? g_previous_handler(d, e) : 0;
}

// A private connection with the quiet error handler installed while it is open. The lock is the
// first member, so it is taken before the display is opened and released after the destructor body
// has closed it. The mutex is not recursive: a second XConnection on the same thread while one
// exists would deadlock.
struct XConnection {
  std::unique_lock<std::mutex> lock{g_x_mutex};
  Display* d = nullptr;
  XConnection() {
    d = XOpenDisplay(nullptr);
    if (!d) return;
    g_quiet_display = d;
    g_quiet_error = false;
    g_previous_handler = XSetErrorHandler(QuietHandler);
  }
  ~XConnection() {
    if (!d) return;
    // X errors arrive asynchronously. The round trip brings in those still outstanding while
    // QuietHandler is installed; afterwards they would go to the previous handler.
    XSync(d, False);
    XSetErrorHandler(g_previous_handler);
    g_quiet_display = nullptr;
    XCloseDisplay(d);
  }
};

bool HasClass(Display* d, Window win, std::string_view name) {
  XClassHint hint{nullptr, nullptr};
  // A window without WM_CLASS counts as no match. On success Xlib allocates both strings, and they
  // must be freed here.
  if (!XGetClassHint(d, win, &hint)) return false;
  const bool match = (hint.res_name && name == hint.res_name) || (hint.res_class && name == hint.res_class);
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return match;
}

// Top-level windows are children of the root, or (under a reparenting window manager) one or two
// levels below it inside their frames.
Window SearchByClass(Display* d, Window parent, std::string_view name, int depth) {
  Window root_return, parent_return, *children = nullptr;
  unsigned count = 0;
  // A window that vanished during the search makes the query fail, which is treated as an empty
  // subtree.
  if (!XQueryTree(d, parent, &root_return, &parent_return, &children, &count)) return 0;
  Window found = 0;
  // The whole level is checked before any child is entered, so a match nearer to parent wins over
  // a deeper one. Starting at the root with depth 3, the search covers children, grandchildren and
  // great-grandchildren, then stops because depth has come down to 1.
  for (unsigned i = 0; i < count && !found; ++i) {
    if (HasClass(d, children[i], name)) found = children[i];
  }
  for (unsigned i = 0; i < count && !found && depth > 1; ++i) {
    found = SearchByClass(d, children[i], name, depth - 1);
  }
  if (children) XFree(children);
  return found;
}

}  // namespace

// ---- Timers.

struct PaintManager::TimerEntry {
  PaintManager* pm = nullptr;
  Control* control = nullptr;
  uint32_t id = 0;
  uint32_t interval = 0;
  // Stays 0 for a timer on the virtual clock; KillTimer and Clock::Advance tell the two kinds
  // apart by it.
  guint source = 0;  // real clock
  int64_t due = 0;   // virtual clock
};

namespace {
gboolean FireTimer(gpointer data) {
  auto* e = static_cast<PaintManager::TimerEntry*>(data);
  PaintManager* pm = e->pm;
  Notification n{"timer", e->control, e->id, 0};
  // e may be killed inside Notify; nothing of it is read afterwards.
  pm->window().Notify(n);
  // If Notify killed this timer, its source has already been removed and the return value no
  // longer matters.
  return G_SOURCE_CONTINUE;
}
}  // namespace

PaintManager::~PaintManager() { KillAllTimers(); }

// Setting a timer that is already running replaces it and starts its interval afresh. An interval
// of 0 is refused; on the virtual clock its due time would never move on and Advance would not
// end.
bool PaintManager::SetTimer(Control* control, uint32_t id, uint32_t interval_ms) {
  if (!control || interval_ms == 0) {
    Log("timer " + std::to_string(id) + " refused: no control or an interval of 0 ms");
    return false;
  }
  KillTimer(control, id);
  auto e = std::make_shared<TimerEntry>();
  e->pm = this;
  e->control = control;
  e->id = id;
  e->interval = interval_ms;
  if (g_virtual_clock) {
    e->due = g_virtual_now + interval_ms;
  } else {
    // GLib gets a bare pointer to the entry. The entry stays at its heap address while timers_
    // holds it, and the source must be removed before the entry is erased.
    e->source = g_timeout_add(interval_ms, FireTimer, e.get());
  }
  timers_[{control, id}] = std::move(e);
  return true;
}

// Removes the GLib source first, then the entry that source points to. False means no such timer
// was set.
bool PaintManager::KillTimer(Control* control, uint32_t id) {
  auto it = timers_.find({control, id});
  if (it == timers_.end()) return false;
  if (it->second->source) g_source_remove(it->second->source);
  timers_.erase(it);
  return true;
}

void PaintManager::KillAllTimers() {
  for (auto& [key, e] : timers_) {
    if (e->source) g_source_remove(e->source);
  }
  timers_.clear();
}

Control* PaintManager::FindControl(std::string_view name) const {
  auto it = names_.find(name);
  return it == names_.end() ? nullptr : it->second;
}

struct Clock {
  // Fires due timers in time order, one per round. With the clock at 0 and timers of 30 and 50 ms,
  // advancing by 100 fires at 30, 50, 60, 90 and 100, then leaves the clock at 100. A negative
  // step counts as 0.
  static void Advance(int64_t by) {
    const int64_t target = g_virtual_now + std::max<int64_t>(by, 0);
    for (;;) {
      // The search starts over each round, since a handler may set or kill timers or destroy
      // windows, which would invalidate iterators kept across Notify.
      PaintManager::TimerEntry* next = nullptr;
      for (auto& [h, w] : g_windows) {
        for (auto& [key, e] : w->self->GetPaintManager().timers_) {
          // Timers on the real clock are skipped. The strict comparison lets the first one found
          // win when two are due at the same moment.
          if (!e->source && e->due <= target && (!next || e->due < next->due)) next = e.get();
        }
      }
      if (!next) break;
      // The clock stands at the due time during the handler, so a timer set there counts from that
      // moment and may still fire within this same advance.
      g_virtual_now = next->due;
      // Rescheduled before Notify, because the handler may kill the timer and free the entry.
      next->due += next->interval;
      Notification n{"timer", next->control, next->id, 0};
      next->pm->window().Notify(n);
    }
    g_virtual_now = target;
  }
};

void UseVirtualClock(bool on) { g_virtual_clock = on; }
void AdvanceClock(std::chrono::milliseconds by) { Clock::Advance(by.count()); }

// ---- Posting.

bool PostMessage(WindowHandle window, Message message) {
  return Post(window, new Posted{window, std::move(message), {}});
}

bool PostTask(WindowHandle window, std::function<void()> task) {
  return Post(window, new Posted{window, {}, std::move(task)});
}

// ---- Windows of any process.

NativeWindow FindWindow(std::string_view class_name) {
  // Uses its own connection, so it needs neither GTK nor the window thread.
  XConnection x;
  if (!x.d) {
    Log("FindWindow " + std::string(class_name) + ": no X display");
    return 0;
  }
  return SearchByClass(x.d, DefaultRootWindow(x.d), class_name, 3);
}

bool ShowWindowNormal(NativeWindow window) {
  XConnection x;
  if (!x.d || !window) return false;
  XWindowAttributes attrs;
  // The attributes call waits for the server's reply, so an error for a missing window has already
  // been noted when the flag is read.
  if (!XGetWindowAttributes(x.d, window, &attrs) || g_quiet_error) {
    Log("ShowWindowNormal: window " + std::to_string(window) + " is not there");
    return false;
  }
  Atom kit = XInternAtom(x.d, kKitProperty, False);
  Atom type;
  int format;
  unsigned long items, after;
  unsigned char* data = nullptr;
  // A property that does not exist is still a successful request, but with type None; both
  // conditions are needed to recognise a window of this kit.
  const bool ours = XGetWindowProperty(x.d, window, kit, 0, 1, False, AnyPropertyType, &type, &format,
                                       &items, &after, &data) == Success && type != None;
  if (data) XFree(data);
  if (ours) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = XInternAtom(x.d, kShowNormalMessage, False);
    e.xclient.format = 32;
    // With an empty event mask the X server delivers the event to the client that created the
    // window, where OnXEvent picks it up. The owner then shows it through GTK, which keeps GTK's
    // own visibility state correct.
    XSendEvent(x.d, window, False, NoEventMask, &e);
  } else {
    XMapRaised(x.d, window);
  }
  // A window manager, when there is one, de-iconifies and raises on this request.
  XEvent a{};
  a.xclient.type = ClientMessage;
  a.xclient.window = window;
  a.xclient.message_type = XInternAtom(x.d, "_NET_ACTIVE_WINDOW", False);
  a.xclient.format = 32;
  a.xclient.data.l[0] = 1;
  // Window managers listen on the root window with these masks, so the request goes there and not
  // to the window itself.
  XSendEvent(x.d, DefaultRootWindow(x.d), False, SubstructureRedirectMask | SubstructureNotifyMask, &a);
  // Flushes the requests and collects their errors, so that the flag returned below covers them
  // too.
  XSync(x.d, False);
  return !g_quiet_error;
}

// ---- The window base.

WindowState::~WindowState() {
  for (auto& [name, pb] : pixbufs) {
    if (pb) g_object_unref(pb);
  }
}

// The single teardown path; the first code given is kept and later calls do nothing. It does not
// call OnClose: that question is asked in Dispatch. The WindowState itself survives, so result and
// the controls can still be read.
void WindowState::Destroy(unsigned code) {
  if (destroyed) return;
  // Set before anything else, because gtk_widget_destroy below emits "destroy" and re-enters
  // through OnDestroy.
  destroyed = true;
  result = code;
  {
    std::lock_guard lock(g_registry_mutex);
    // From here on Post refuses the handle, and items already queued find no window.
    g_windows.erase(handle);
  }
  self->GetPaintManager().KillAllTimers();
  // Quitting only marks the loops as finished; each ShowModal returns once the stack has unwound
  // back to it.
  for (GMainLoop* loop : modal_loops) g_main_loop_quit(loop);
  // The widgets go with the window, while the control objects live on and must not keep pointers
  // to them.
  for (auto& c : controls) c->state().widget = nullptr;
  if (gtk) {
    GtkWidget* g = gtk;
    gtk = nullptr;
    // The filter carries this pointer, so it must be off before the X window goes.
    if (GdkWindow* gw = gtk_widget_get_window(g)) gdk_window_remove_filter(gw, OnXEvent, this);
    gtk_widget_destroy(g);
  }
}

WindowImplBase::WindowImplBase() : state_(std::make_unique<WindowState>()), pm_(*this) {
  state_->self = this;
}

WindowImplBase::~WindowImplBase() {
  // The derived part of the object is already gone here; Destroy calls none of the window's
  // virtual methods, so OnClose is not asked on this path.
  if (state_->handle && !state_->destroyed) state_->Destroy(0);
  pm_.KillAllTimers();
}

intptr_t WindowImplBase::OnClose(uintptr_t, intptr_t, bool& handled) {
  // Leaving handled false lets Dispatch go on and destroy the window.
  handled = false;
  return 0;
}

intptr_t WindowImplBase::HandleCustomMessage(Message&, bool& handled) {
  handled = false;
  return 0;
}

void WindowImplBase::Notify(Notification&) {}

bool WindowImplBase::Create(WindowHandle parent, std::string_view title, int width, int height,
                            bool visible) {
  WindowState& w = *state_;
  const std::string cls = GetWindowClassName();
  auto fail = [&](const std::string& why) {
    w.error = why;
    w.controls.clear();
    w.root = nullptr;
    pm_.names_.clear();
    Log("window " + cls + " not created: " + why);
    return false;
  };
  if (w.handle) return fail("it was created before");
  w.skin = CurrentSkin();
  if (!w.LoadLayout(GetSkinFile())) return fail(w.error);
  std::string why;
  if (!EnsureGtk(&why)) return fail(why);
  w.thread = std::this_thread::get_id();
  // Each dimension is overridden on its own: with a layout of 400 by 200, a call with width 0 and
  // height 300 gives 400 by 300.
  if (width > 0) w.width = width;
  if (height > 0) w.height = height;
  if (w.width <= 0 || w.height <= 0) return fail("no size: neither the call nor the layout gives one");
  w.parent = parent;

  w.gtk = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(w.gtk);
  gtk_window_set_title(win, std::string(title).c_str());
  gtk_window_set_decorated(win, FALSE);
  gtk_window_set_resizable(win, FALSE);
  gtk_widget_set_app_paintable(w.gtk, TRUE);
  gtk_widget_add_events(w.gtk, GDK_BUTTON_PRESS_MASK);
  // A parent that is already gone is no failure: the window is then made without an owner.
  if (WindowState* p = parent ? Lookup(parent) : nullptr; p && p->gtk) {
    gtk_window_set_transient_for(win, GTK_WINDOW(p->gtk));
    gtk_window_set_destroy_with_parent(win, TRUE);
  }
  g_signal_connect(w.gtk, "delete-event", G_CALLBACK(OnDeleteEvent), &w);
  g_signal_connect(w.gtk, "destroy", G_CALLBACK(OnDestroy), &w);
  g_signal_connect(w.gtk, "button-press-event", G_CALLBACK(OnWindowPress), &w);
  g_signal_connect_after(w.gtk, "draw", G_CALLBACK(OnWindowDrawn), &w);

  w.BuildWidgets();
  gtk_container_add(GTK_CONTAINER(w.gtk), w.root->state().widget);
  // Creates the X window without mapping it, so its class and the kit property are in place before
  // a window manager sees it appear.
  gtk_widget_realize(w.gtk);

  // The class name is the X11 class, so other processes find the window by it.
  GdkWindow* gw = gtk_widget_get_window(w.gtk);
  Display* xd = GDK_WINDOW_XDISPLAY(gw);
  Window xw = GDK_WINDOW_XID(gw);
  XClassHint hint{const_cast<char*>(cls.c_str()), const_cast<char*>(cls.c_str())};
  XSetClassHint(xd, xw, &hint);
  // Xlib takes property data of format 32 as an array of long, even where long has 64 bits, so
  // this must not become an int.
  long one = 1;
  XChangeProperty(xd, xw, gdk_x11_get_xatom_by_name_for_display(gdk_window_get_display(gw), kKitProperty),
                  XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&one), 1);
  gdk_window_add_filter(gw, OnXEvent, &w);

  // The handle is registered before InitWindow, so that InitWindow can already post to its own
  // window.
  w.handle = g_next_handle++;
  {
    std::lock_guard lock(g_registry_mutex);
    g_windows[w.handle] = &w;
  }
  InitWindow();
  // InitWindow may have destroyed the window; Create still returns true then, and IsWindow tells
  // the difference.
  if (visible && !w.destroyed) ShowWindow(true, true);
  return true;
}

bool WindowImplBase::SetIcon(int resource_id) {
  WindowState& w = *state_;
  auto bytes = resources::Find(resources::SelfModule(), resource_id, "ICON");
  if (!bytes || !w.gtk) {
    Log("window " + GetWindowClassName() + ": icon resource " + std::to_string(resource_id) +
        (w.gtk ? " not found" : " set before the window exists"));
    return false;
  }
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* err = nullptr;
  // The image counts as good only when the close succeeds as well, since a truncated image may be
  // noticed only there.
  bool ok = gdk_pixbuf_loader_write(loader, bytes->data(), bytes->size(), &err) &&
            gdk_pixbuf_loader_close(loader, &err);
  if (ok) {
    // The pixbuf belongs to the loader. The window takes its own reference, so releasing the
    // loader below is fine.
    gtk_window_set_icon(GTK_WINDOW(w.gtk), gdk_pixbuf_loader_get_pixbuf(loader));
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
    Log("window " + GetWindowClassName() + ": icon resource " + std::to_string(resource_id) +
        " unreadable: " + (err ? err->message : "?"));
  }
  if (err) g_error_free(err);
  g_object_unref(loader);
  return ok;
}

void WindowImplBase::CenterWindow() {
  WindowState& w = *state_;
  if (!w.gtk) return;
  // The fallback when no monitor is known: centring the window in its own size puts it at 0,0.
  GdkRectangle area{0, 0, w.width, w.height};
  WindowState* p = w.parent ? Lookup(w.parent) : nullptr;
  if (p && p->gtk) {
    gtk_window_get_position(GTK_WINDOW(p->gtk), &area.x, &area.y);
    area.width = p->width;
    area.height = p->height;
  } else {
    GdkDisplay* d = gtk_widget_get_display(w.gtk);
    GdkMonitor* m = gdk_display_get_primary_monitor(d);
    // X11 need not have a primary monitor; the first one then stands in.
    if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
    if (m) gdk_monitor_get_workarea(m, &area);
  }
  // Over a parent at 100,80 of 800 by 600, a window of 400 by 200 lands at 300,280. A window
  // larger than the area gets a negative offset and sticks out evenly.
  gtk_window_move(GTK_WINDOW(w.gtk), area.x + (area.width - w.width) / 2, area.y + (area.height - w.height) / 2);
}

unsigned WindowImplBase::ShowModal() {
  WindowState& w = *state_;
  if (!w.gtk || w.destroyed) return w.result;
  WindowState* p = w.parent ? Lookup(w.parent) : nullptr;
  if (p && p->gtk) gtk_window_set_modal(GTK_WINDOW(w.gtk), TRUE);  // the parent takes no input
  gtk_widget_show(w.gtk);
  gtk_window_present(GTK_WINDOW(w.gtk));
  // A nested loop on the default context, so posted messages, timers and drawing of all windows go
  // on while this call waits.
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  w.modal_loops.push_back(loop);
  // Handlers run by showing the window may already have destroyed it. No later quit would come for
  // this loop, so it must not be started.
  if (!w.destroyed) g_main_loop_run(loop);
  std::erase(w.modal_loops, loop);
  g_main_loop_unref(loop);
  // The parent is looked up afresh, because it may have been destroyed while the loop ran and p
  // would then dangle.
  if (WindowState* again = w.parent ? Lookup(w.parent) : nullptr; again && again->gtk) {
    gtk_window_present(GTK_WINDOW(again->gtk));
  }
  return w.result;
}

void WindowImplBase::ShowWindow(bool show, bool focus) {
  WindowState& w = *state_;
  if (std::this_thread::get_id() != w.thread) {
    // The task holds a bare this pointer. RunPosted runs it only while the handle is registered,
    // and the destructor unregisters a live window.
    PostTask(w.handle, [this, show, focus] { ShowWindow(show, focus); });
    return;
  }
  if (!w.gtk) return;
  if (show) {
    gtk_widget_show(w.gtk);
    if (focus) gtk_window_present(GTK_WINDOW(w.gtk));
  } else {
    gtk_widget_hide(w.gtk);
  }
}

void WindowImplBase::ResizeClient(int width, int height) {
  WindowState& w = *state_;
  if (width <= 0 || height <= 0) return;
  w.width = width;
  w.height = height;
  // Without a GTK window only the recorded size changes.
  if (!w.gtk) return;
  w.Relayout();
  gtk_window_resize(GTK_WINDOW(w.gtk), width, height);
}

// Runs the handler inside this call, so a kWmClose that is not refused has destroyed the window by
// the time it returns.
intptr_t WindowImplBase::SendMessage(uint32_t msg, uintptr_t wparam, intptr_t lparam) {
  Message m{msg, wparam, lparam, {}};
  return Dispatch(*state_, m);
}

void WindowImplBase::Close(unsigned code) { PostMessage(state_->handle, Message{kWmClose, code, 0, {}}); }

WindowHandle WindowImplBase::GetHWND() const { return state_->handle; }

NativeWindow WindowImplBase::GetNativeWindow() const {
  if (!state_->gtk) return 0;
  GdkWindow* gw = gtk_widget_get_window(state_->gtk);
  return gw ? GDK_WINDOW_XID(gw) : 0;
}

bool WindowImplBase::IsWindow() const { return state_->gtk && !state_->destroyed; }
bool WindowImplBase::IsMapped() const { return state_->gtk && gtk_widget_get_mapped(state_->gtk); }
const std::string& WindowImplBase::LastError() const { return state_->error; }

// ---- Running the loop.

void RunPending() {
  // The bound keeps a handler that posts new work each time from holding the caller forever.
  for (int i = 0; i < 10000 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
}

bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A tick keeps the blocking iteration from sleeping past the deadline.
  guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  // Checked once before the loop, so a condition that already holds succeeds even with a timeout
  // of 0.
  bool ok = done();
  while (!ok && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    ok = done();
  }
  g_source_remove(tick);
  return ok;
}

bool SaveWindowPng(const WindowImplBase& window, const std::string& path) {
  WindowState& w = const_cast<WindowImplBase&>(window).state();
  if (!w.gtk || !gtk_widget_get_mapped(w.gtk)) {
    Log("screenshot " + path + ": the window is not shown");
    return false;
  }
  // Taken before the redraw is queued, so an earlier draw cannot satisfy the wait.
  const int before = w.draws;
  gtk_widget_queue_draw(w.gtk);
  // The result is not checked: after ten seconds without a draw the picture is taken of what is
  // there.
  RunUntil([&] { return w.draws > before; }, std::chrono::seconds(10));
  RunPending();
  // Waits until the server has processed the drawing requests, as the image is read back from it.
  gdk_display_sync(gtk_widget_get_display(w.gtk));
  GdkPixbuf* pb = gdk_pixbuf_get_from_window(gtk_widget_get_window(w.gtk), 0, 0, w.width, w.height);
  if (!pb) {
    Log("screenshot " + path + ": the X server gave no image");
    return false;
  }
  GError* err = nullptr;
  const bool ok = gdk_pixbuf_save(pb, path.c_str(), "png", &err, nullptr);
  if (!ok) Log("screenshot " + path + ": " + (err ? err->message : "not written"));
  if (err) g_error_free(err);
  g_object_unref(pb);
  return ok;
}

}  // namespace ui
