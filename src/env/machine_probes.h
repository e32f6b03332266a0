#pragma once
// Machine probes: small answers about the computer for the environment record, the start-up and
// status reports, the install-drive choice, the folder check, the diagnosis log and the feedback
// page. Each probe is a free function that answers instead of failing ("" or the documented
// default for a text, -1 for an unknown state, false for a drive test, 0 for a missing stored
// value). Nothing here logs.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/probe/probe.h"

namespace env {

// ---- Text helpers -------------------------------------------------------------------------------

// A copy of `text` with every `from` replaced by `to`; the search goes on right after each
// inserted text. An empty `from` changes nothing.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to);
// ReplaceAll with an empty replacement.
std::string EraseAll(std::string_view text, std::string_view piece);

// Substring test that folds ASCII 'A'-'Z' only; an empty needle is in every text.
bool ContainsIgnoreCase(std::u16string_view haystack, std::u16string_view needle);
bool ContainsIgnoreCase(std::u16string_view haystack, const char16_t* needle);  // nullptr: empty
bool ContainsIgnoreCase(std::string_view haystack, std::string_view needle);

// ---- Tool runs ----------------------------------------------------------------------------------

// How long a probe's tool may run before it is killed: such tools are known to hang, and a probe
// runs under a once-guard that every later caller waits on.
inline constexpr std::chrono::milliseconds kCommandTimeLimit{20000};

// Standard output and error of a tool started from argv (no shell, no window, stdin empty); ""
// when it cannot be started. A tool still running after the limit is killed and what it wrote
// until then is returned.
std::string RunCommandCapture(const std::vector<std::string>& argv);
std::string RunCommandCapture(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// ---- Processor, system --------------------------------------------------------------------------

// `CpuVendor` codes of GetCpuInfo.
inline constexpr int32_t kCpuVendorNone = 0;   // the processor reports no CPUID leaves
inline constexpr int32_t kCpuVendorIntel = 1;  // GenuineIntel
inline constexpr int32_t kCpuVendorAmd = 2;    // AuthenticAMD
inline constexpr int32_t kCpuVendorOther = 3;

// The vendor code and the brand string; `model` is left as it was when the processor gives no
// brand.
void GetCpuInfo(int32_t& vendor, std::string& model);
void GetCpuInfo(const probe::CpuidSource& cpuid, int32_t& vendor, std::string& model);

// "x86", "ARM", "IA64", "x64", "ARM64" or "Unknown".
std::string GetArchitecture();
std::string ArchitectureName(uint16_t processor_architecture);

// "major.minor.build" of the system (the build's low 16 bits); "" when unknown.
std::string GetOsVersion();

// 1 the processor has VT-x (Intel) or AMD-V (AMD), 0 it has not, -1 another vendor. Once per
// process.
int32_t GetVtSupport();
int32_t VtSupportOf(const probe::CpuFacts& cpu);

// 1 a hypervisor is present, 0 none, -1 unknown. Once per process; -1 is kept when the answer
// says neither.
int32_t GetHyperVState();
// The once-guarded body: asks the system's HypervisorPresent and parses the answer.
int32_t QueryHyperVState();
// "FALSE" anywhere gives 0, else "TRUE" anywhere gives 1, else -1 (both case-sensitive).
int32_t ParseHypervisorOutput(std::string_view output);

// 1 hardware virtualisation usable, 0 not, -1 unknown.
int32_t GetVtState();
int32_t VtStateOf(int32_t hyperv_state, int32_t vt_support, bool firmware_enabled);

// The base-board maker as the system's tool prints it, with every CR, LF, blank and the column
// heading "Manufacturer" erased; also kept in a process-wide string.
std::string GetBaseBoardVendor();

// ---- Drives -------------------------------------------------------------------------------------
// Drive letters are UTF-16 code units 'A' to 'Z'.

// The volume sits on a USB bus; false when the drive cannot be opened.
bool IsUsbDrive(char16_t letter);
// A file can be created and written in the drive's root. The check file is created new (never
// through a link, never over an existing file) and removed again.
bool IsDriveWritable(char16_t letter);
// File-system name of the volume; nullopt when the volume cannot be asked.
std::optional<std::u16string> GetVolumeFsName(char16_t letter);
// The volume's file system is NTFS or ReFS (any case), or one of this platform's file systems that
// play their role (probe::IsNtfsRoleFs). False for a letter outside 'A'-'Z' (upper case only).
bool IsNtfsOrRefs(char16_t letter);

struct DataDriveChoice {
  uint64_t free_bytes = 0;     // free bytes available to the caller
  char16_t drive_letter = u'C';
};
// The best fixed drive for data: C to Z, fixed, NTFS or ReFS, not USB, writable, with its free
// space known; the most free bytes wins and among equal values the later letter. {0, 'C'} when no
// drive qualifies.
DataDriveChoice PickDataDrive();

struct SsdDriveChoice {
  char16_t drive_letter = 0;
  uint64_t free_gib = 0;       // whole GiB free
};

// The solid-state rule over a disk's three answers: start from the TRIM answer (yes when there is
// none); a seek penalty or a rotation rate of 2 or more says no.
bool IsSolidState(const probe::DiskFacts& disk);

// Physical disk number -> the fixed-drive letters on it, in letter order; and the solid-state
// letters FindSsdDrive found. A local object of its caller; nothing is kept.
class FixedDriveMap {
 public:
  FixedDriveMap();

  // The solid-state drive with the most whole GiB free: per disk its letter with the most GiB
  // (strictly more replaces), overall strictly more than the choice so far (ties keep the earlier
  // disk); with `require_fit` the letter must not be on USB and must be NTFS or ReFS. Every
  // solid-state disk's letters go to ssd_letters(), chosen or not.
  std::optional<SsdDriveChoice> FindSsdDrive(bool require_fit);

  const std::map<uint32_t, std::vector<char16_t>>& disk_map() const { return disk_map_; }
  const std::vector<char16_t>& ssd_letters() const { return ssd_letters_; }

 private:
  std::map<uint32_t, std::vector<char16_t>> disk_map_;
  std::vector<char16_t> ssd_letters_;
};

// ---- Stored answers -----------------------------------------------------------------------------

// Writes REG_QWORD "VDIImageDiscType" under the product key (HKLM): 1 when the Android-image
// component's folder lies on a solid-state drive, else 0. Creates that folder when missing.
void ComputeVdiImageDiscType();
// The stored value (cached once present), else 0. The first call of the process starts
// ComputeVdiImageDiscType on a detached thread.
int32_t GetVdiImageDiscType();

// Product name -> flag, searched in this order (the order decides when one display name holds
// two product names).
inline constexpr std::array<std::pair<std::u16string_view, int32_t>, 5> SecurityProductFlags = {{
    {u"瑞星", 1000},
    {u"金山", 100},
    {u"Guardex", 1},
    {u"360", 10},
    {u"火绒", 10000},
}};

// Display names of the registered antivirus products.
std::vector<std::u16string> QueryAntivirusNames();
// Sum of the flags of the products named: per display name the first table row it contains
// (case-sensitive), each flag counted once.
int32_t SumSecurityFlags(const std::vector<std::u16string>& display_names);
// Writes the sum for QueryAntivirusNames as REG_QWORD "SecuritySoftwareType" (HKLM product key).
void ComputeSecuritySoftwareType();
// The stored value (cached once present), else 0. In a process whose file name contains
// "KestrioStore" (any ASCII case) the first call starts ComputeSecuritySoftwareType on a
// detached thread; other processes only read.
int32_t GetSecuritySoftwareType();

// ---- Power --------------------------------------------------------------------------------------

// Fields in order; the caller sets the defaults shown before the call.
struct PowerStatus {
  bool ac_online = true;            // mains power (also when the line status is unknown)
  bool battery_saver = false;
  double battery_level = 1.0;       // 0.0 to 1.0
  double remaining_seconds = 0.0;   // battery left, or to full charge; -1.0 unknown
  int32_t ac_line_status = 255;     // 0 offline, 1 online, 255 unknown
  int32_t power_strategy = 0;       // never written by the probe
  bool battery_present = false;
};
void GetPowerStatus(PowerStatus& status);
// The mapping of a system power record (nullopt: the system call failed) onto `status`.
void ApplyPowerStatus(const std::optional<probe::SystemPowerStatus>& system, PowerStatus& status);

}  // namespace env
