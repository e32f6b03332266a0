// The toast kit on libnotify. Every libnotify call runs on the kit's one worker thread, which runs
// a GLib main loop of its own: libnotify is not made for concurrent callers, and the loop delivers
// the service's "closed" signals to the handlers. Callers post a job and wait for its answer at
// most kToastWaitMs; a job that is still running after that finishes on its own and is ignored.
#include <libnotify/notify.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/shell/shell.h"
#include "platform/process/thread.h"
#include "platform/sysroot/utf.h"

namespace shell {

namespace {

// Jobs waiting for the worker or running there; beyond this, callers are refused at once, so a
// service that hangs cannot make the queue grow without bound.
constexpr int kMaxJobsInFlight = 8;
// Toasts whose end is still awaited; the oldest is let go beyond this.
constexpr size_t kMaxPending = 16;
// "Long" on the desktop means the time the Windows shell gives a long toast.
constexpr int kLongTimeoutMs = 25000;
constexpr int kShortTimeoutMs = 7000;

std::string Utf8(std::u16string_view s) { return sysroot::utf::Utf16ToUtf8(s); }

}  // namespace

void ToastTemplate::SetTextField(std::u16string value, int line) {
  if (line == 0) title = std::move(value);
  else if (line == 1) text = std::move(value);
}

struct ToastKit::Impl {
  struct Pending {
    NotifyNotification* notification;
    gulong closed_handler;
    std::unique_ptr<ToastHandler> handler;
  };

  std::mutex mu;
  std::string app_name;
  std::string aumid_;
  std::atomic<bool> initialized{false};
  std::atomic<int> in_flight{0};

  GMainContext* context = nullptr;
  // Touched on the worker thread only.
  std::deque<Pending> pending;

  Impl() {
    context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    // Detached on purpose: the kit lives as long as the process.
    process::StartThread([ctx = context, loop] {
      g_main_context_push_thread_default(ctx);
      g_main_loop_run(loop);
    }).detach();
  }

  // Runs job on the worker; its result, or fallback when the worker is busy or too slow.
  template <typename T>
  T Run(std::function<T()> job, T fallback) {
    if (in_flight.fetch_add(1) >= kMaxJobsInFlight) {
      in_flight.fetch_sub(1);
      return fallback;
    }
    auto promise = std::make_shared<std::promise<T>>();
    std::future<T> answer = promise->get_future();
    auto* task = new std::function<void()>([this, job = std::move(job), promise] {
      promise->set_value(job());
      in_flight.fetch_sub(1);
    });
    g_main_context_invoke_full(
        context, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    if (answer.wait_for(std::chrono::milliseconds(kToastWaitMs)) != std::future_status::ready) return fallback;
    return answer.get();
  }

  // Worker thread only.
  bool InitializeOnWorker(const std::string& name) {
    if (!notify_init(name.c_str())) return false;
    char* server = nullptr;
    char* vendor = nullptr;
    char* version = nullptr;
    char* spec = nullptr;
    if (!notify_get_server_info(&server, &vendor, &version, &spec)) return false;
    g_free(server);
    g_free(vendor);
    g_free(version);
    g_free(spec);
    return true;
  }

  static void OnClosed(NotifyNotification* n, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    ToastHandler::DismissalReason reason = ToastHandler::DismissalReason::kApplicationHidden;
    switch (notify_notification_get_closed_reason(n)) {
      case 1: reason = ToastHandler::DismissalReason::kTimedOut; break;
      case 2: reason = ToastHandler::DismissalReason::kUserCanceled; break;
      default: break;
    }
    for (auto it = self->pending.begin(); it != self->pending.end(); ++it) {
      if (it->notification != n) continue;
      Pending done = std::move(*it);
      self->pending.erase(it);
      if (done.handler) done.handler->toastDismissed(reason);
      Release(done);
      return;
    }
  }

  static void Release(Pending& p) {
    g_signal_handler_disconnect(p.notification, p.closed_handler);
    g_object_unref(p.notification);
  }

  int64_t ShowOnWorker(const std::string& title, const std::string& text, ToastTemplate::Duration duration,
                       ToastTemplate::AudioOption audio, const std::string& audio_path, const std::string& aumid,
                       std::shared_ptr<std::unique_ptr<ToastHandler>> handler) {
    NotifyNotification* n = notify_notification_new(title.c_str(), text.c_str(), nullptr);
    if (!n) {
      if (*handler) (*handler)->toastFailed();
      return -1;
    }
    switch (duration) {
      case ToastTemplate::Duration::kLong: notify_notification_set_timeout(n, kLongTimeoutMs); break;
      case ToastTemplate::Duration::kShort: notify_notification_set_timeout(n, kShortTimeoutMs); break;
      case ToastTemplate::Duration::kSystem: notify_notification_set_timeout(n, NOTIFY_EXPIRES_DEFAULT); break;
    }
    // The application's identity, as the desktop names it.
    if (!aumid.empty()) notify_notification_set_hint_string(n, "desktop-entry", aumid.c_str());
    if (audio == ToastTemplate::AudioOption::kSilent) {
      notify_notification_set_hint(n, "suppress-sound", g_variant_new_boolean(TRUE));
    } else if (!audio_path.empty()) {
      // The Windows sound event of a new notification is the desktop theme's "message-new-instant".
      notify_notification_set_hint_string(n, "sound-name", "message-new-instant");
    }
    GError* error = nullptr;
    if (!notify_notification_show(n, &error)) {
      if (error) g_error_free(error);
      g_object_unref(n);
      if (*handler) (*handler)->toastFailed();
      return -1;
    }
    gint id = 0;
    g_object_get(n, "id", &id, nullptr);
    Pending p{n, g_signal_connect(n, "closed", G_CALLBACK(&Impl::OnClosed), this), std::move(*handler)};
    pending.push_back(std::move(p));
    if (pending.size() > kMaxPending) {
      Pending oldest = std::move(pending.front());
      pending.pop_front();
      Release(oldest);
    }
    return id;
  }
};

ToastKit::ToastKit() : impl_(new Impl) {}

ToastKit& ToastKit::Instance() {
  // Never destroyed: the worker may be inside a call to the service while the process exits.
  static ToastKit* kit = new ToastKit();
  return *kit;
}

void ToastKit::SetAppName(std::u16string_view name) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->app_name = Utf8(name);
}

void ToastKit::SetAppUserModelId(std::u16string_view aumid) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->aumid_ = Utf8(aumid);
}

bool ToastKit::Initialize() {
  std::string name;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    name = impl_->app_name;
  }
  if (name.empty()) return false;
  Impl* impl = impl_;
  const bool ok = impl_->Run<bool>([impl, name] { return impl->InitializeOnWorker(name); }, false);
  if (ok) impl_->initialized.store(true);
  return ok;
}

bool ToastKit::initialized() const { return impl_->initialized.load(); }

int64_t ToastKit::ShowToast(const ToastTemplate& toast, std::unique_ptr<ToastHandler> handler) {
  if (!initialized()) {
    if (handler) handler->toastFailed();
    return -1;
  }
  Impl* impl = impl_;
  std::string aumid;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    aumid = impl_->aumid_;
  }
  // Shared with the job: a job that outlives its caller's wait still owns the handler.
  auto owned = std::make_shared<std::unique_ptr<ToastHandler>>(std::move(handler));
  return impl_->Run<int64_t>(
      [impl, title = Utf8(toast.title), text = Utf8(toast.text), duration = toast.duration,
       audio = toast.audio_option, path = Utf8(toast.audio_path), aumid, owned] {
        return impl->ShowOnWorker(title, text, duration, audio, path, aumid, owned);
      },
      -1);
}

}  // namespace shell
