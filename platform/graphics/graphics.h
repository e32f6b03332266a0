#pragma once
// Graphics facts of the machine: an OpenGL context made off screen to read what the driver offers,
// the display cards the kernel drives (with their PCI names), and the display-device report that
// the Windows diagnostics tool writes with "/t", built from those cards.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/display/display.h"
#include "platform/probe/probe.h"

namespace graphics {

namespace fs = std::filesystem;

// ---- OpenGL -------------------------------------------------------------------------------------

// glGetString of GL_VENDOR, GL_RENDERER and GL_VERSION; nullopt where the driver gives none.
struct GlStrings {
  std::optional<std::string> vendor;
  std::optional<std::string> renderer;
  std::optional<std::string> version;
};

// An off-screen OpenGL context without attributes (the driver's default, compatibility profile),
// current on the thread that opened it. Use it and destroy it on that thread; the destructor
// releases and deletes the context and everything made for it.
class GlContext {
 public:
  virtual ~GlContext() = default;
  // The API the context came from: "GLX" or "EGL".
  virtual const char* Api() const = 0;
  // Contexts with a version and profile can be asked for (GLX_ARB_create_context, EGL 1.5 or
  // EGL_KHR_create_context).
  virtual bool HasCreateContextAttribs() const = 0;
  // Whether a core-profile context of that version can be created; it is deleted again at once.
  virtual bool TryCoreProfile(int major, int minor) = 0;
  virtual GlStrings Strings() const = 0;
};

// GLX on the X display of $DISPLAY when it opens and offers GLX: an unmapped 1x1 window
// "DummyWindow" of class "DummyWindowClass" with a double-buffered RGBA visual of 24 colour bits
// and, when offered, 32 depth bits. Otherwise headless EGL: the default display, else the Mesa
// surfaceless platform, else the first EGL device, each with a context that needs no surface where
// the display allows it and a 1x1 pbuffer otherwise. nullptr when no context can be made.
std::unique_ptr<GlContext> OpenGlContext();

struct CoreVersion {
  int major = 0;
  int minor = 0;
};

// The probe's limit: a context and a few core-profile tries take well under a second.
inline constexpr std::chrono::milliseconds kGlProbeLimit{5000};

// OpenGlContext with $DISPLAY set, made in a child process (display::RunInChild) within limit:
// what the context offered, read there, in a context object that only answers from that record
// (Api, HasCreateContextAttribs, Strings; TryCoreProfile for the versions of core_versions, tried
// there in that order up to the first that gave a context, false for any other). Without $DISPLAY
// the context is OpenGlContext's own, made on this thread (no X server to wait for). nullptr when
// no context could be made, the display did not answer in time or the connection broke; end
// (when given) says how the display probe went.
std::unique_ptr<GlContext> OpenGlContextBounded(const std::vector<CoreVersion>& core_versions,
                                                std::chrono::milliseconds limit = kGlProbeLimit,
                                                display::ProbeEnd* end = nullptr);

// ---- Display cards ------------------------------------------------------------------------------

struct DisplayCard {
  std::string node;             // "card0"
  uint16_t vendor_id = 0;       // PCI ids; 0 when the device is not on PCI
  uint16_t device_id = 0;
  std::string vendor_name;      // from pci.ids; "" when not listed
  std::string device_name;      // from pci.ids; "" when not listed
  std::string driver;           // kernel driver bound to the device ("i915"), "" when none
  std::string module;           // kernel module of that driver, "" when built in or unknown
  std::string driver_version;   // <sys>/module/<module>/version, else the kernel release
  std::optional<fs::file_time_type> driver_file_time;  // the module file, when it can be found
  std::optional<uint64_t> driver_file_size;
};

// Where the cards' facts come from. The defaults are the host's own.
struct CardSources {
  probe::HostRoots roots;                        // <sys>/class/drm, <sys>/module, <proc>/sys/kernel
  fs::path pci_ids = "/usr/share/misc/pci.ids";  // the PCI id list (Debian package pci.ids)
  fs::path modules_dir = "/lib/modules";         // <release>/modules.dep names the module files
};

// The card nodes <sys>/class/drm/card<N> (connectors "card<N>-..." and render nodes are not
// cards), in the order of N.
std::vector<DisplayCard> ListDisplayCards(const CardSources& sources);
// With the trees of probe::CurrentRoots() and the default lists.
std::vector<DisplayCard> ListDisplayCards();

// Vendor and device names of a PCI id pair from a pci.ids file; "" for what it does not list.
struct PciNames {
  std::string vendor;
  std::string device;
};
PciNames LookUpPciIds(const fs::path& pci_ids, uint16_t vendor_id, uint16_t device_id);

// The card's name as the report shows it: "<vendor name> <device name>", with "Device <dddd>" for
// a device pci.ids does not list, "Device <vvvv>:<dddd>" for an unlisted vendor, the driver's name
// for a card that is not on PCI.
std::string CardName(const DisplayCard& card);
// The maker: the pci.ids vendor name, else "Unknown".
std::string CardManufacturer(const DisplayCard& card);

// ---- The display-device report ------------------------------------------------------------------

// The text report in the Windows diagnostics tool's layout: a "System Information" section, a
// "Display Devices" section with one block per card ("Card name:", "Manufacturer:", "Vendor ID:",
// "Device ID:", "Driver Name:", "Driver Version:", "Driver Date/Size: <date>, <n> bytes" with
// "Unknown, 0 bytes" when the driver file is not known), and a "Sound Devices" section header.
// Lines end in CRLF.
void WriteDisplayReport(std::ostream& out, const std::vector<DisplayCard>& cards);

// Writes the report to `path` without following a link at that name: into a new file next to it,
// renamed over the name once complete. False when it cannot be written.
bool SaveDisplayReport(const fs::path& path, const std::vector<DisplayCard>& cards);

}  // namespace graphics
