#pragma once
// The desktop shell as the program needs it: shortcut files and the toast notification.
//
// Shortcuts are real Windows shortcut files (.lnk, the "Shell Link" binary format), written into
// the system root's folders so that a Windows shell, or any .lnk reader, finds the target, the
// arguments, the description, the icon and the working folder the program asked for. Paths are
// Windows-form texts; they become host paths through sysroot::ToNative.
//
// The toast goes to the desktop's notification service over the D-Bus session bus (libnotify).
// One worker thread of the kit makes every call to the service, so that a service that does not
// answer never holds a caller for more than kToastWaitMs; the kit itself is never destroyed,
// since that worker may still be inside a call while the process exits.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace shell {

// ---- Shortcut files ---------------------------------------------------------------------------

struct ShellLink {
  std::u16string target;         // absolute Windows-form path of the program ("C:\\...")
  std::u16string arguments;      // empty: none
  std::u16string description;    // empty: none
  std::u16string icon_location;  // empty: none (the target's own icon)
  int32_t icon_index = 0;
  std::u16string working_dir;    // empty: none
  int32_t show_command = 1;      // SW_SHOWNORMAL
};

// The bytes of a shortcut file at link_path (Windows form; it gives the relative path of the
// target). The target's size, times and attributes come from its file when it exists. Empty when
// the target is not an absolute path with a drive letter.
std::string EncodeShellLink(const ShellLink& link, std::u16string_view link_path);

// Writes the shortcut file at link_path, replacing what is there in one step (a temporary file
// beside it, then a rename). Returns a Windows error code: 0 when written; kErrorInvalidParameter
// (87) for a target that EncodeShellLink refuses; otherwise the error of the failed file step.
uint32_t SaveShellLink(const ShellLink& link, std::u16string_view link_path);

// ---- Toast notifications ----------------------------------------------------------------------

// How long a caller waits for the notification service at most, per call.
inline constexpr int kToastWaitMs = 5000;

// Receives what becomes of a shown toast. Called on the kit's worker thread.
class ToastHandler {
 public:
  enum class DismissalReason { kUserCanceled = 0, kApplicationHidden = 1, kTimedOut = 2 };
  virtual ~ToastHandler() = default;
  virtual void toastActivated() const = 0;
  virtual void toastActivated(int action_index) const = 0;
  virtual void toastDismissed(DismissalReason reason) const = 0;
  virtual void toastFailed() const = 0;
};

// A toast as the program describes it: a template with text lines, a duration and a sound.
struct ToastTemplate {
  enum Type { kImageAndText01 = 0, kImageAndText02 = 1, kImageAndText03 = 2, kImageAndText04 = 3,
              kText01 = 4, kText02 = 5, kText03 = 6, kText04 = 7 };
  enum class Duration { kSystem, kShort, kLong };
  enum class AudioOption { kDefault, kSilent, kLoop };

  explicit ToastTemplate(Type t) : type(t) {}
  void SetTextField(std::u16string text, int line);  // line 0 is the title, line 1 the text

  Type type;
  std::u16string title;
  std::u16string text;
  Duration duration = Duration::kSystem;
  AudioOption audio_option = AudioOption::kDefault;
  std::u16string audio_path;
};

class ToastKit {
 public:
  // The one kit of the process; never destroyed.
  static ToastKit& Instance();

  void SetAppName(std::u16string_view name);
  void SetAppUserModelId(std::u16string_view aumid);
  // Registers the application with the notification service and asks the service who it is.
  // False when there is no session bus, no service, or no answer within kToastWaitMs.
  bool Initialize();
  bool initialized() const;

  // Shows the toast and takes the handler. The service's id of the toast, or -1 when the kit is
  // not initialised or the service refused or did not answer within kToastWaitMs.
  int64_t ShowToast(const ToastTemplate& toast, std::unique_ptr<ToastHandler> handler);

 private:
  ToastKit();
  struct Impl;
  Impl* impl_;
};

}  // namespace shell
