#pragma once
// The skinned-UI kit: windows described by our XML layouts inside the skin zip, built on GTK 3
// with GDK's X11 backend.
//
// Threading: one thread, the window thread, owns GTK. It is the first thread that creates a
// window; every window, control, timer and modal loop lives there. Other threads reach a window
// only through PostMessage / PostTask to its handle, and through ShowWindow and Close, which
// marshal themselves. A message posted to a window that is gone (or that goes before the message
// is handled) is dropped and its payload freed.
//
// Ownership: a window object owns its controls; control pointers stay valid for the life of the
// window object, even after its X window was destroyed. Nothing here throws; failures are false
// or null results plus one log line through the log sink.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

namespace ui {

// The exit code of a window front end that could not make its window for want of a display
// (Create logs "no display: ..."). Silent runs never need one.
constexpr int kExitNoDisplay = 104;

// ---- Log sink: every failure of the kit leaves one line here (default: standard error).
using LogSink = std::function<void(const std::string&)>;
void SetLogSink(LogSink sink);

// ---- Skin source, set once at start-up: the skin zip held in memory. Every layout and image
// name is looked up inside it; an absolute image path is read from the file system instead.
// Returns false (and says why in *error and in the log) for an empty or unreadable zip; the
// previous skin then stays. Windows created later use the skin of that moment.
bool SetResourceZip(std::span<const uint8_t> zip, std::string* error = nullptr);
// The program's folder, as the program gives it at start-up; names are still looked up only in
// the zip (and absolute paths on disk).
void SetResourcePath(std::string folder);

// ---- Messages. Values follow the window messages the program's code is written against.
constexpr uint32_t kWmClose = 0x0010;
constexpr uint32_t kWmSysCommand = 0x0112;
constexpr uint32_t kWmUser = 0x0400;
constexpr uintptr_t kScMinimize = 0xF020;

// A heap payload owned by the message: freed after the handler returns, or when the message is
// dropped. Get<T>() gives the object only when it was made as a T.
class Payload {
 public:
  Payload() = default;
  template <class T>
  static Payload Make(T value) {
    Payload p;
    p.ptr_ = Owned(new T(std::move(value)), [](void* v) { delete static_cast<T*>(v); });
    p.type_ = &typeid(T);
    return p;
  }
  template <class T>
  T* Get() const {
    return (ptr_ && *type_ == typeid(T)) ? static_cast<T*>(ptr_.get()) : nullptr;
  }
  explicit operator bool() const { return ptr_ != nullptr; }

 private:
  using Owned = std::unique_ptr<void, void (*)(void*)>;
  Owned ptr_{nullptr, [](void*) {}};
  const std::type_info* type_ = nullptr;
};

struct Message {
  uint32_t msg = 0;
  uintptr_t wparam = 0;
  intptr_t lparam = 0;
  Payload payload;
};

// Opaque handle of a window of this process (0 = none); the target of PostMessage.
using WindowHandle = uint64_t;
// A top-level X window of any process (0 = none), as FindWindow gives it.
using NativeWindow = unsigned long;

// From any thread. False when the window is gone: the message (and its payload) is then freed.
bool PostMessage(WindowHandle window, Message message);
// Runs task on the window thread unless the window is gone by then (the task is then destroyed
// unrun). False when the window is already gone.
bool PostTask(WindowHandle window, std::function<void()> task);

// The first top-level window of the display whose WM_CLASS (name or class) equals class_name,
// visible or hidden, of any process; 0 when there is none or no display.
NativeWindow FindWindow(std::string_view class_name);
// Shows a found window in its normal state (maps, de-iconifies and raises it). False when the
// window is not there.
bool ShowWindowNormal(NativeWindow window);

// ---- Geometry.
struct Rect {
  int left = 0, top = 0, right = 0, bottom = 0;
  int width() const { return right - left; }
  int height() const { return bottom - top; }
};
struct Padding {
  int left = 0, top = 0, right = 0, bottom = 0;
};

// ---- Controls. Lookups by a base class find the derived ones too (a button is a label), as the
// windows use buttons as links.
class WindowImplBase;
struct ControlState;

class Control {
 public:
  virtual ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  const std::string& GetName() const;
  const char* GetClass() const;  // the layout tag: "Label", "Button", ...

  void SetText(std::string_view text_utf8);
  std::string GetText() const;
  void SetVisible(bool visible);
  bool IsVisible() const;  // its own flag (a hidden parent does not change it)
  void SetEnabled(bool enabled);
  bool IsEnabled() const;
  // A file in the skin zip ("img/x.png") or an absolute path; "" clears. False (logged) when the
  // image cannot be read: nothing is drawn for it then.
  bool SetBkImage(std::string_view image);
  void SetBkColor(uint32_t argb);
  void SetTextColor(uint32_t argb);
  uint32_t GetTextColor() const;
  void SetTextPadding(Padding padding);
  void SetPadding(Padding padding);  // lays the window out again
  Padding GetPadding() const;
  // Where the layout put the control, in the window's client coordinates.
  Rect GetPos() const;

  ControlState& state() { return *state_; }
  // Made by the layout loader only.
  explicit Control(std::unique_ptr<ControlState> state);

 protected:
  std::unique_ptr<ControlState> state_;
  friend class WindowImplBase;
  friend struct WindowState;
};

class Container : public Control {
 public:
  using Control::Control;
};
class VerticalLayout : public Container {
 public:
  using Container::Container;
};
class HorizontalLayout : public Container {
 public:
  using Container::Container;
};
class Label : public Control {
 public:
  using Control::Control;
};
class Button : public Label {
 public:
  using Label::Label;
  bool SetNormalImage(std::string_view image);
  bool SetHotImage(std::string_view image);
  bool SetPushedImage(std::string_view image);
  bool SetDisabledImage(std::string_view image);
};
// A check box: its "click" arrives before it toggles, so a handler's new state is
// !IsSelected().
class Option : public Button {
 public:
  using Button::Button;
  bool IsSelected() const;
  void Selected(bool selected);
};
class Edit : public Label {
 public:
  using Label::Label;
};
class Progress : public Label {
 public:
  using Label::Label;
  // A value outside [min, max] is ignored.
  void SetValue(int value);
  int GetValue() const;
  int GetMinValue() const;
  int GetMaxValue() const;
};

// ---- Notifications: "click" (sender) and "timer" (sender, wparam = timer id).
struct Notification {
  std::string type;
  Control* sender = nullptr;
  uintptr_t wparam = 0;
  intptr_t lparam = 0;
};

class INotifyUI {
 public:
  virtual ~INotifyUI() = default;
  virtual void Notify(Notification& notification) = 0;
};

// Timers keyed by (control, id). Each expiry sends a "timer" notification for that control until
// it is killed; a timer fires whether or not its control is visible.
class PaintManager {
 public:
  explicit PaintManager(WindowImplBase& window) : window_(window) {}
  ~PaintManager();
  bool SetTimer(Control* control, uint32_t id, uint32_t interval_ms);
  bool KillTimer(Control* control, uint32_t id);
  void KillAllTimers();
  Control* FindControl(std::string_view name) const;
  WindowImplBase& window() { return window_; }

  struct TimerEntry;

 private:
  friend class WindowImplBase;
  friend struct WindowState;
  friend struct Clock;
  WindowImplBase& window_;
  std::map<std::pair<Control*, uint32_t>, std::shared_ptr<TimerEntry>> timers_;
  std::map<std::string, Control*, std::less<>> names_;
};

// ---- Clock. The real clock drives timers through the GLib main loop. The virtual clock (for
// tests) fires timers only when AdvanceClock is called, on the window thread.
void UseVirtualClock(bool on);
void AdvanceClock(std::chrono::milliseconds by);

// ---- Window base. A window supplies, in slot order: its class name (also its X11 WM_CLASS), its
// destructor, InitWindow (once, inside Create, after the layout is built), its layout file in the
// zip, OnClose for a close (setting handled keeps the window) and HandleCustomMessage for every
// message the kit does not handle itself.
struct WindowState;

class WindowImplBase : public INotifyUI {
 public:
  WindowImplBase();
  ~WindowImplBase() override;
  WindowImplBase(const WindowImplBase&) = delete;
  WindowImplBase& operator=(const WindowImplBase&) = delete;

  virtual std::string GetWindowClassName() const = 0;
  virtual void InitWindow() {}
  virtual std::string GetSkinFile() = 0;
  // wparam is the close code (0 for a close by the system, from the window manager).
  virtual intptr_t OnClose(uintptr_t wparam, intptr_t lparam, bool& handled);
  virtual intptr_t HandleCustomMessage(Message& message, bool& handled);
  void Notify(Notification& notification) override;

  // Builds the window from its layout: undecorated, the skin's caption band drags it. width or
  // height 0 take the layout's size. Hidden until ShowWindow / ShowModal unless visible. False
  // (with one log line, see LastError) without a display or with a bad skin.
  bool Create(WindowHandle parent, std::string_view title, int width = 0, int height = 0,
              bool visible = false);
  bool SetIcon(int resource_id);  // an ICON resource of the executable holding a PNG
  void CenterWindow();            // over the parent when there is one, else on the screen
  // Shows the window and runs the loop until it is destroyed; the code passed to Close (0 for a
  // close by the system). While it runs, the parent takes no input.
  unsigned ShowModal();
  void ShowWindow(bool show = true, bool focus = true);  // any thread
  void ResizeClient(int width, int height);
  // Handles the message at once on the window thread: kWmClose (wparam = code), kWmSysCommand
  // with kScMinimize, else HandleCustomMessage.
  intptr_t SendMessage(uint32_t msg, uintptr_t wparam = 0, intptr_t lparam = 0);
  void Close(unsigned code = 0);  // any thread: posts kWmClose carrying code

  WindowHandle GetHWND() const;
  NativeWindow GetNativeWindow() const;  // its X window id, 0 before Create
  bool IsWindow() const;                 // created and not yet destroyed
  bool IsMapped() const;                 // shown on the screen
  PaintManager& GetPaintManager() { return pm_; }
  const std::string& LastError() const;

  template <class T>
  T* FindControl(std::string_view name) const {
    return dynamic_cast<T*>(pm_.FindControl(name));
  }

  WindowState& state() { return *state_; }

 private:
  friend struct WindowState;
  std::unique_ptr<WindowState> state_;
  PaintManager pm_;
};

// ---- Running the window thread's loop (tests and tools).
// Dispatches what is ready without waiting.
void RunPending();
// Runs the loop until done() is true or timeout passes; done()'s last value.
bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// GTK's folder chooser, modal over owner (null for none), on the window thread. The chosen folder
// as a host path; empty when cancelled or when the choice is not a local path. The chooser opens
// in start_folder (a host path) when that is an existing folder.
std::optional<std::string> PickFolder(WindowImplBase* owner, const std::string& start_folder = "");

// Saves what the X server shows of the window's client area as a PNG. False (logged) when the
// window is not mapped or the file cannot be written.
bool SaveWindowPng(const WindowImplBase& window, const std::string& path);

}  // namespace ui
