// Off-screen OpenGL contexts through GLX (an X display is there) or EGL (headless).
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/gl.h>
#include <GL/glx.h>
#include <GL/glxext.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <dlfcn.h>
#include <link.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "platform/graphics/graphics.h"

namespace graphics {

namespace {

// Matches whole words only: "GLX_ARB_create_context" must not be found inside
// "GLX_ARB_create_context_profile". A null list contains nothing. The word must not be empty,
// because the search advances by its length.
bool HasWord(const char* list, std::string_view word) {
  if (!list) return false;
  std::string_view s(list);
  size_t pos = 0;
  while ((pos = s.find(word, pos)) != std::string_view::npos) {
    const bool starts = pos == 0 || s[pos - 1] == ' ';
    const size_t end = pos + word.size();
    if (starts && (end == s.size() || s[end] == ' ')) return true;
    pos = end;
  }
  return false;
}

// glGetString gives null when no context is current. The text is copied because the driver owns
// the original.
std::optional<std::string> GlText(GLenum name) {
  const GLubyte* s = glGetString(name);
  if (!s) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(s));
}

GlStrings CurrentStrings() { return {GlText(GL_VENDOR), GlText(GL_RENDERER), GlText(GL_VERSION)}; }

// ---- GLX ----------------------------------------------------------------------------------------

// Asking for a context version the driver lacks raises an X protocol error, and Xlib's default
// handler ends the process. The handler is process-wide, so it is swapped only around those calls,
// one probe at a time.
std::mutex g_x_error_mu;
int g_x_errors = 0;  // guarded by g_x_error_mu
// Returning is enough to keep the process alive; Xlib ignores the value.
int CountXError(Display*, XErrorEvent*) {
  ++g_x_errors;
  return 0;
}

// Counts X errors for one scope. Requests are buffered and their errors arrive later, so each
// boundary syncs with the server. The mutex is taken before the constructor's body and released
// after the destructor's, which keeps the whole handler swap under it. Traps must not be nested on
// a thread, since the mutex is not recursive.
class XErrorTrap {
 public:
  explicit XErrorTrap(Display* dpy) : dpy_(dpy), lock_(g_x_error_mu) {
    // Errors of earlier requests are delivered to the old handler here and so are not counted as
    // the probe's.
    XSync(dpy_, False);
    g_x_errors = 0;
    old_ = XSetErrorHandler(&CountXError);
  }
  ~XErrorTrap() {
    // Late errors of the guarded calls must arrive while the counting handler is still installed;
    // after the swap they would reach the old one.
    XSync(dpy_, False);
    XSetErrorHandler(old_);
  }
  // Errors so far (after the requests have reached the server).
  int errors() {
    XSync(dpy_, False);
    return g_x_errors;
  }

 private:
  Display* dpy_;
  std::lock_guard<std::mutex> lock_;
  int (*old_)(Display*, XErrorEvent*) = nullptr;
};

// Owns an X connection, a tiny window and a legacy context that stays current while core versions
// are probed. Open may return false halfway; what it had created by then stays in the members for
// Close to release.
class GlxContext final : public GlContext {
 public:
  ~GlxContext() override { Close(); }

  bool Open() {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return false;
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) return false;
    int err_base = 0, event_base = 0;
    if (!glXQueryExtension(dpy_, &err_base, &event_base)) return false;
    const int screen = DefaultScreen(dpy_);

    // The closest to 24 colour and 32 depth bits: 32 depth bits when offered, else any depth.
    for (int depth : {32, 0}) {
      const int attrs[] = {GLX_X_RENDERABLE, True, GLX_DRAWABLE_TYPE, GLX_WINDOW_BIT, GLX_RENDER_TYPE,
                           GLX_RGBA_BIT, GLX_DOUBLEBUFFER, True, GLX_RED_SIZE, 8, GLX_GREEN_SIZE, 8,
                           GLX_BLUE_SIZE, 8, GLX_DEPTH_SIZE, depth, None};
      int n = 0;
      GLXFBConfig* configs = glXChooseFBConfig(dpy_, screen, attrs, &n);
      // GLX returns matches sorted best first, so the first is taken. XFree releases only the
      // array; the config handle stays usable with the display.
      if (configs && n > 0) config_ = configs[0];
      if (configs) XFree(configs);
      if (config_) break;
    }
    if (!config_) return false;

    XVisualInfo* vi = glXGetVisualFromFBConfig(dpy_, config_);
    if (!vi) return false;
    const Window root = RootWindow(dpy_, vi->screen);
    // The chosen visual may differ from the root window's. Such a window needs its own colormap
    // and an explicit border pixel, or the server answers XCreateWindow with BadMatch.
    colormap_ = XCreateColormap(dpy_, root, vi->visual, AllocNone);
    XSetWindowAttributes swa{};
    swa.colormap = colormap_;
    swa.border_pixel = 0;
    // The window is never mapped, so nothing appears on screen; it only serves as the drawable
    // that glXMakeContextCurrent needs.
    window_ = XCreateWindow(dpy_, root, 0, 0, 1, 1, 0, vi->depth, InputOutput, vi->visual,
                            CWColormap | CWBorderPixel, &swa);
    XFree(vi);
    if (!window_) return false;
    XStoreName(dpy_, window_, "DummyWindow");
    XClassHint hint{};
    char res_name[] = "DummyWindow", res_class[] = "DummyWindowClass";
    hint.res_name = res_name;
    hint.res_class = res_class;
    XSetClassHint(dpy_, window_, &hint);

    {
      // The inner block ends the trap before the context is made current, so the old handler and
      // the mutex are held no longer than the creation needs.
      XErrorTrap trap(dpy_);
      legacy_ = glXCreateNewContext(dpy_, config_, GLX_RGBA_TYPE, nullptr, True);
      // A handle can come back although the server refused the request, so an error counts as
      // failure even then.
      if (trap.errors() != 0 && legacy_) {
        glXDestroyContext(dpy_, legacy_);
        legacy_ = nullptr;
      }
    }
    if (!legacy_) return false;
    if (!glXMakeContextCurrent(dpy_, window_, window_, legacy_)) return false;
    current_ = true;

    // glXGetProcAddressARB may return a pointer for a function the driver does not support, so the
    // extension string decides whether it may be used.
    if (HasWord(glXQueryExtensionsString(dpy_, screen), "GLX_ARB_create_context")) {
      create_attribs_ = reinterpret_cast<PFNGLXCREATECONTEXTATTRIBSARBPROC>(
          glXGetProcAddressARB(reinterpret_cast<const GLubyte*>("glXCreateContextAttribsARB")));
    }
    return true;
  }

  const char* Api() const override { return "GLX"; }
  bool HasCreateContextAttribs() const override { return create_attribs_ != nullptr; }

  // Creates a core context of this version only to see whether that works and destroys it at once.
  // The legacy context stays current, so Strings() is unaffected.
  bool TryCoreProfile(int major, int minor) override {
    if (!create_attribs_) return false;
    const int attrs[] = {GLX_CONTEXT_MAJOR_VERSION_ARB, major, GLX_CONTEXT_MINOR_VERSION_ARB, minor,
                         GLX_CONTEXT_PROFILE_MASK_ARB, GLX_CONTEXT_CORE_PROFILE_BIT_ARB, None};
    XErrorTrap trap(dpy_);
    GLXContext ctx = create_attribs_(dpy_, config_, nullptr, True, attrs);
    const bool errors = trap.errors() != 0;
    // Destroyed while the trap is still active, so an error from this call cannot reach the
    // default handler either.
    if (ctx) glXDestroyContext(dpy_, ctx);
    return ctx != nullptr && !errors;
  }

  GlStrings Strings() const override { return current_ ? CurrentStrings() : GlStrings{}; }

 private:
  // Releases in reverse order of use: the context is detached before it is destroyed, and the
  // connection goes last because the other calls need it. The tests on each member let this run
  // after a partial Open.
  void Close() {
    if (!dpy_) return;
    if (current_) glXMakeContextCurrent(dpy_, None, None, nullptr);
    if (legacy_) glXDestroyContext(dpy_, legacy_);
    if (window_) XDestroyWindow(dpy_, window_);
    if (colormap_) XFreeColormap(dpy_, colormap_);
    XCloseDisplay(dpy_);
    dpy_ = nullptr;
  }

  Display* dpy_ = nullptr;
  GLXFBConfig config_ = nullptr;
  Colormap colormap_ = 0;
  Window window_ = 0;
  GLXContext legacy_ = nullptr;
  bool current_ = false;
  PFNGLXCREATECONTEXTATTRIBSARBPROC create_attribs_ = nullptr;
};

// ---- EGL ----------------------------------------------------------------------------------------

class EglContext final : public GlContext {
 public:
  ~EglContext() override { Close(); }

  // Tries the default display, then Mesa's surfaceless platform, then a device display, and keeps
  // the first on which a legacy context becomes current. Terminate after each failure lets the
  // next attempt start from clean members.
  bool Open() {
    const char* client_ext = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);  // null without EGL 1.5
    auto get_platform_display =
        reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));

    // Prepare can fail after Initialize has stored the display, and Terminate then undoes both. If
    // Initialize itself failed, dpy_ is unset and Terminate does nothing.
    if (Initialize(eglGetDisplay(EGL_DEFAULT_DISPLAY)) && Prepare()) return true;
    Terminate();
    // A non-null entry point does not prove that the platform is supported, so the client
    // extension list is checked too.
    if (get_platform_display && HasWord(client_ext, "EGL_MESA_platform_surfaceless")) {
      if (Initialize(get_platform_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr)) &&
          Prepare())
        return true;
      Terminate();
    }
    auto query_devices = reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
    if (get_platform_display && query_devices && HasWord(client_ext, "EGL_EXT_platform_device")) {
      EGLDeviceEXT device = nullptr;
      EGLint n = 0;
      // Room for one device is passed, so only the first one reported is tried.
      if (query_devices(1, &device, &n) && n > 0) {
        if (Initialize(get_platform_display(EGL_PLATFORM_DEVICE_EXT, device, nullptr)) && Prepare()) return true;
        Terminate();
      }
    }
    return false;
  }

  const char* Api() const override { return "EGL"; }
  bool HasCreateContextAttribs() const override { return create_attribs_; }

  // EGL reports refusal through the return value, so no error trap is needed. The API bound in
  // Prepare is per-thread state; this must run on the same thread, or eglCreateContext would work
  // with that thread's own binding.
  bool TryCoreProfile(int major, int minor) override {
    if (!create_attribs_) return false;
    const EGLint attrs[] = {EGL_CONTEXT_MAJOR_VERSION, major, EGL_CONTEXT_MINOR_VERSION, minor,
                            EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};
    EGLContext ctx = eglCreateContext(dpy_, config_, EGL_NO_CONTEXT, attrs);
    if (ctx == EGL_NO_CONTEXT) return false;
    eglDestroyContext(dpy_, ctx);
    return true;
  }

  GlStrings Strings() const override { return current_ ? CurrentStrings() : GlStrings{}; }

 private:
  bool Initialize(EGLDisplay dpy) {
    if (dpy == EGL_NO_DISPLAY) return false;
    EGLint major = 0, minor = 0;
    if (!eglInitialize(dpy, &major, &minor)) return false;
    // Stored only after eglInitialize succeeds, so Terminate acts only on a display initialized
    // here.
    dpy_ = dpy;
    egl_major_ = major;
    egl_minor_ = minor;
    return true;
  }

  // The API, a config (none when the display allows it), a surface only when needed, the
  // legacy context made current.
  bool Prepare() {
    // EGL starts each thread with OpenGL ES bound, so desktop OpenGL must be selected before a
    // context is created.
    if (!eglBindAPI(EGL_OPENGL_API)) return false;
    const char* ext = eglQueryString(dpy_, EGL_EXTENSIONS);
    // Context version attributes are part of EGL from 1.5 on; a 1.4 display needs the extension
    // for them.
    const bool egl15 = egl_major_ > 1 || (egl_major_ == 1 && egl_minor_ >= 5);
    create_attribs_ = egl15 || HasWord(ext, "EGL_KHR_create_context");
    const bool no_config = HasWord(ext, "EGL_KHR_no_config_context") || HasWord(ext, "EGL_MESA_configless_context");
    const bool surfaceless = HasWord(ext, "EGL_KHR_surfaceless_context");

    config_ = EGL_NO_CONFIG_KHR;
    // Both abilities are needed to go without a config: without surfaceless contexts a pbuffer is
    // required, and a pbuffer needs a config.
    if (!(no_config && surfaceless)) {
      // The sizes are minimums, so the first pass asks for at least 32 depth bits and the second
      // accepts any depth.
      for (EGLint depth : {32, 0}) {
        const EGLint attrs[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT,
                                EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8,
                                EGL_DEPTH_SIZE, depth, EGL_NONE};
        EGLint n = 0;
        if (eglChooseConfig(dpy_, attrs, &config_, 1, &n) && n > 0) break;
        // eglChooseConfig also succeeds with no match, so n is tested as well, and the reset lets
        // the check after the loop see that nothing was found.
        config_ = EGL_NO_CONFIG_KHR;
      }
      if (config_ == EGL_NO_CONFIG_KHR) return false;
      const EGLint pb[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
      surface_ = eglCreatePbufferSurface(dpy_, config_, pb);
      if (surface_ == EGL_NO_SURFACE) return false;
    }
    const EGLint none[] = {EGL_NONE};
    // Without version attributes the driver chooses the legacy version, which is what Strings()
    // then reports.
    legacy_ = eglCreateContext(dpy_, config_, EGL_NO_CONTEXT, none);
    if (legacy_ == EGL_NO_CONTEXT) return false;
    // On the surfaceless path surface_ is still EGL_NO_SURFACE, which that extension allows here.
    if (!eglMakeCurrent(dpy_, surface_, surface_, legacy_)) return false;
    current_ = true;
    return true;
  }

  // The context is detached and the objects are destroyed before the display is terminated. The
  // members are reset because Open reuses this object for its next attempt; config_ needs no
  // reset, as Prepare sets it itself.
  void Terminate() {
    if (dpy_ == EGL_NO_DISPLAY) return;
    if (current_) eglMakeCurrent(dpy_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    if (legacy_ != EGL_NO_CONTEXT) eglDestroyContext(dpy_, legacy_);
    if (surface_ != EGL_NO_SURFACE) eglDestroySurface(dpy_, surface_);
    eglTerminate(dpy_);
    dpy_ = EGL_NO_DISPLAY;
    legacy_ = EGL_NO_CONTEXT;
    surface_ = EGL_NO_SURFACE;
    current_ = false;
    create_attribs_ = false;
  }

  void Close() {
    Terminate();
    eglReleaseThread();  // the thread's EGL state goes with the probe
  }

  EGLDisplay dpy_ = EGL_NO_DISPLAY;
  EGLint egl_major_ = 0, egl_minor_ = 0;
  EGLConfig config_ = EGL_NO_CONFIG_KHR;
  EGLSurface surface_ = EGL_NO_SURFACE;
  EGLContext legacy_ = EGL_NO_CONTEXT;
  bool current_ = false;
  bool create_attribs_ = false;
};

// ---- Driver libraries ---------------------------------------------------------------------------

std::set<std::string> LoadedObjects() {
  std::set<std::string> names;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        // The main program is reported with an empty name and is skipped; returning 0 continues
        // the iteration.
        if (info->dlpi_name && *info->dlpi_name) static_cast<std::set<std::string>*>(data)->insert(info->dlpi_name);
        return 0;
      },
      &names);
  return names;
}

// The libraries a driver brought in stay loaded for the rest of the process: the drivers unload
// themselves with their last display and would be loaded again by the next probe, and one-time
// state they keep (which outlives that unloading) stays valid.
void PinNewObjects(const std::set<std::string>& before) {
  // RTLD_NOLOAD finds only what is already loaded, and RTLD_NODELETE then marks it to stay. The
  // handle is dropped on purpose, as it is never to be closed.
  for (const std::string& name : LoadedObjects())
    if (!before.count(name)) dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

// GLX comes first. When it fails, the inner scope destroys the half-open object, and with it the X
// connection, before EGL is tried.
std::unique_ptr<GlContext> Open() {
  {
    auto glx = std::make_unique<GlxContext>();
    if (glx->Open()) return glx;
  }
  auto egl = std::make_unique<EglContext>();
  if (egl->Open()) return egl;
  return nullptr;
}

// ---- A context probed in a child process --------------------------------------------------------

// What a context made elsewhere offered, answering as that context did.
class RecordedContext final : public GlContext {
 public:
  // The record a child writes; false when it is not one.
  static std::unique_ptr<RecordedContext> FromText(const std::string& text) {
    const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object()) return nullptr;
    auto c = std::make_unique<RecordedContext>();
    const auto api = j.find("api");
    if (api == j.end() || !api->is_string()) return nullptr;
    c->api_ = *api == "GLX" ? "GLX" : "EGL";
    c->create_attribs_ = j.value("create_attribs", false);
    if (auto tried = j.find("tried"); tried != j.end() && tried->is_array()) {
      for (const auto& t : *tried) {
        if (!t.is_array() || t.size() != 3 || !t[0].is_number_integer() || !t[1].is_number_integer() ||
            !t[2].is_boolean())
          return nullptr;
        c->tried_.push_back({{t[0].get<int>(), t[1].get<int>()}, t[2].get<bool>()});
      }
    }
    auto text_of = [&](const char* key) -> std::optional<std::string> {
      const auto it = j.find(key);
      if (it == j.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    c->strings_ = {text_of("vendor"), text_of("renderer"), text_of("version")};
    return c;
  }

  // The record of gl, with the core-profile tries of versions in order up to the first success.
  static std::string Record(GlContext& gl, const std::vector<CoreVersion>& versions) {
    nlohmann::json j = {{"api", gl.Api()}, {"create_attribs", gl.HasCreateContextAttribs()}};
    nlohmann::json tried = nlohmann::json::array();
    if (gl.HasCreateContextAttribs()) {
      for (const CoreVersion& v : versions) {
        const bool ok = gl.TryCoreProfile(v.major, v.minor);
        tried.push_back({v.major, v.minor, ok});
        if (ok) break;
      }
    }
    j["tried"] = std::move(tried);
    const GlStrings s = gl.Strings();
    if (s.vendor) j["vendor"] = *s.vendor;
    if (s.renderer) j["renderer"] = *s.renderer;
    if (s.version) j["version"] = *s.version;
    // A driver text that is not UTF-8 gets replacement characters rather than failing the probe.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }

  const char* Api() const override { return api_; }
  bool HasCreateContextAttribs() const override { return create_attribs_; }
  bool TryCoreProfile(int major, int minor) override {
    for (const auto& [v, ok] : tried_)
      if (v.major == major && v.minor == minor) return ok;
    return false;
  }
  GlStrings Strings() const override { return strings_; }

 private:
  const char* api_ = "EGL";
  bool create_attribs_ = false;
  std::vector<std::pair<CoreVersion, bool>> tried_;
  GlStrings strings_;
};

}  // namespace

// The snapshot must be taken before Open, or the driver's libraries would count as already
// present. Pinning runs while the context is still alive and its libraries are loaded, and also
// after a failure, since failed attempts may load libraries too. The caller owns the context, and
// a null result means neither GLX nor EGL worked.
std::unique_ptr<GlContext> OpenGlContext() {
  const std::set<std::string> before = LoadedObjects();
  std::unique_ptr<GlContext> gl = Open();
  PinNewObjects(before);
  return gl;
}

std::unique_ptr<GlContext> OpenGlContextBounded(const std::vector<CoreVersion>& core_versions,
                                                std::chrono::milliseconds limit, display::ProbeEnd* end) {
  if (end) *end = display::ProbeEnd::kAnswered;
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return OpenGlContext();
  const display::ChildAnswer answer = display::RunInChild(
      [&core_versions](std::string* out) {
        std::unique_ptr<GlContext> gl = Open();
        if (!gl) return false;
        *out = RecordedContext::Record(*gl, core_versions);
        return true;
      },
      limit);
  if (end) *end = answer.end;
  if (!answer.text) return nullptr;
  std::unique_ptr<GlContext> gl = RecordedContext::FromText(*answer.text);
  if (!gl && end) *end = display::ProbeEnd::kFailed;
  return gl;
}

}  // namespace graphics
