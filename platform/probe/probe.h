#pragma once
// Facts about the machine, in the terms the installer asks for them: the processor (CPUID), the
// architecture and operating system, memory, the drives of the system root's drive table, the
// power supply, registered security products, and short tool runs with a time limit.
//
// Every fact can be fixed for a test: machine.json keys (listed at each function) or fixture
// /sys, /proc, /dev and /etc trees (HostRoots, passed in or set process-wide). Facts that nothing
// fixes are measured on the host.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace probe {

namespace fs = std::filesystem;

// ---- Host trees ---------------------------------------------------------------------------------

struct HostRoots {
  fs::path sys = "/sys";
  fs::path proc = "/proc";
  fs::path dev = "/dev";
  fs::path etc = "/etc";
};

// The trees the no-argument probes read: those of SetHostRoots; else machine.json "host_roots"
// ({"sys": ..., "proc": ..., "dev": ..., "etc": ...}, each optional, relative paths against the
// system root); else the host's own.
HostRoots CurrentRoots();
// Fixes the trees for the whole process; nullopt goes back to the default.
void SetHostRoots(std::optional<HostRoots> roots);

// ---- Processor ----------------------------------------------------------------------------------

struct CpuidRegs {
  uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

// One CPUID leaf (sub-leaf 0) per call. nullopt: the instruction or the leaf is not available.
class CpuidSource {
 public:
  virtual ~CpuidSource() = default;
  virtual std::optional<CpuidRegs> Query(uint32_t leaf) const = 0;
};

// The processor's own CPUID; on a processor without it every leaf is nullopt.
const CpuidSource& HostCpuid();

// A fixed table of leaves (tests, machine.json). A leaf not in the table is nullopt.
class CpuidTable : public CpuidSource {
 public:
  CpuidTable& Set(uint32_t leaf, CpuidRegs regs);
  // Leaf 0 with the vendor text (12 bytes) and the highest basic leaf.
  CpuidTable& SetVendor(std::string_view vendor, uint32_t max_leaf);
  // Leaves 0x80000002-4 with the brand text (at most 48 bytes; no NUL when it fills them) and
  // leaf 0x80000000 reporting at least 0x80000004.
  CpuidTable& SetBrand(std::string_view brand);
  std::optional<CpuidRegs> Query(uint32_t leaf) const override;

 private:
  std::map<uint32_t, CpuidRegs> leaves_;
};

// A table from machine.json "cpu": {"vendor": "GenuineIntel", "brand": "...", "max_leaf": 22,
// "max_ext_leaf": 2147483656, "vmx": true, "svm": false, "hypervisor": false}. Every key is
// optional; without "vendor" leaf 0 reports no leaves.
CpuidTable CpuidFromJson(const nlohmann::json& cpu);

// machine.json "cpu" when present, else the host's CPUID.
std::shared_ptr<const CpuidSource> CurrentCpuid();

struct CpuFacts {
  bool has_cpuid = false;      // leaf 0 answered
  uint32_t max_leaf = 0;       // leaf 0 EAX: the highest basic leaf
  uint32_t max_ext_leaf = 0;   // leaf 0x80000000 EAX when it names an extended leaf, else 0
  std::string vendor;          // the 12 bytes of leaf 0 (EBX, EDX, ECX), up to a NUL
  std::string brand;           // leaves 0x80000002-4 up to their first NUL; "" when not reported
  bool vmx = false;            // leaf 1 ECX bit 5 (VT-x)
  bool hypervisor = false;     // leaf 1 ECX bit 31 (running under a hypervisor)
  bool svm = false;            // leaf 0x80000001 ECX bit 2 (AMD-V)
};

// Decodes the facts, reading a leaf only when the processor reports it (a leaf beyond the highest
// one returns another leaf's data on real processors).
CpuFacts DecodeCpu(const CpuidSource& src);
// DecodeCpu of CurrentCpuid().
CpuFacts ReadCpu();

// Virtualisation switched on by the firmware and made available by the system (the role of
// PF_VIRT_FIRMWARE_ENABLED): machine.json "virt_firmware_enabled"; else the "vmx" or "svm" flag in
// <proc>/cpuinfo (the kernel drops "vmx" when the firmware locks VT-x off) and <dev>/kvm present
// (the kvm modules refuse to load when the firmware disables the extension).
bool VirtFirmwareEnabled();
bool VirtFirmwareEnabled(const HostRoots& roots);

// Second-level address translation (the role of PF_SECOND_LEVEL_ADDRESS_TRANSLATION): machine.json
// "slat_supported"; else the "ept" (Intel) or "npt" (AMD) flag in <proc>/cpuinfo, on its "flags"
// or "vmx flags" lines.
bool SlatSupported();
bool SlatSupported(const HostRoots& roots);

// A hypervisor is present (the role of Win32_ComputerSystem.HypervisorPresent): machine.json
// "hyperv", else the CPUID hypervisor bit.
bool HypervisorPresent();

// Maker of the base board: machine.json "board_vendor", else <sys>/class/dmi/id/board_vendor;
// nullopt when neither is known.
std::optional<std::string> BoardVendor();
std::optional<std::string> BoardVendor(const HostRoots& roots);

// What the Windows tool "wmic <class> get <property>" prints, as "<property>\r\n<value>\r\n", for
// the properties this machine can answer: ("Win32_ComputerSystem", "HypervisorPresent") gives
// TRUE or FALSE; ("BaseBoard", "Manufacturer") the board maker. Anything else, or a value that is
// not known, gives "" (as a failed run would).
std::string WmicGet(std::string_view wmi_class, std::string_view property);

// Logical processors: machine.json "processors"; else the "processor" lines of <proc>/cpuinfo;
// else sysconf. At least 1.
unsigned ProcessorCount();
unsigned ProcessorCount(const HostRoots& roots);

// ---- Architecture and operating system ------------------------------------------------------------

// Windows processor-architecture codes (the role of GetNativeSystemInfo).
inline constexpr uint16_t kArchX86 = 0, kArchArm = 5, kArchIa64 = 6, kArchX64 = 9, kArchArm64 = 12,
                          kArchUnknown = 0xFFFF;

// The code of a uname(2) machine name: x86_64/amd64 9, i386-i686 0, aarch64/arm64 12, arm* 5,
// ia64 6, anything else unknown.
uint16_t ArchitectureOfMachine(std::string_view machine);
// machine.json "arch" (a machine name such as "aarch64"), else uname(2).
uint16_t NativeArchitecture();

struct OsVersion {
  uint32_t major = 0, minor = 0, build = 0;
};
// "10.0.19045" or a kernel release "6.1.0-18-amd64": the leading numbers (missing ones are 0).
// nullopt when the text does not start with a number.
std::optional<OsVersion> ParseOsVersion(std::string_view text);
// The system's version numbers: machine.json "os_version", else the kernel release of uname(2).
std::optional<OsVersion> SystemVersion();

// The system's display name: machine.json "os_name"; else PRETTY_NAME (else NAME) of
// <etc>/os-release; else "Linux".
std::string OsDisplayName();
std::string OsDisplayName(const HostRoots& roots);

// machine.json "windows7"; false everywhere else (a kernel version is never a Windows version).
bool IsWindows7();

struct MemoryStatus {
  uint64_t total_bytes = 0;
  uint64_t available_bytes = 0;
};
// machine.json "memory_total_bytes" and "memory_available_bytes" (both needed); else MemTotal and
// MemAvailable of <proc>/meminfo. nullopt when neither gives a total.
std::optional<MemoryStatus> Memory();
std::optional<MemoryStatus> Memory(const HostRoots& roots);

// ---- Drives -------------------------------------------------------------------------------------

// The Windows drive types (the role of GetDriveTypeW).
enum class DriveType { Unknown = 0, NoRootDir = 1, Removable = 2, Fixed = 3, Remote = 4, CdRom = 5, RamDisk = 6 };
const char* DriveTypeName(DriveType t);

// The solid-state queries of one physical disk; nullopt where a query has no answer.
struct DiskFacts {
  std::optional<bool> trim_enabled;        // the role of StorageDeviceTrimProperty
  std::optional<bool> seek_penalty;        // the role of StorageDeviceSeekPenaltyProperty
  std::optional<uint16_t> rotation_rate;   // ATA IDENTIFY word 217 (1: not rotating)
};

// One drive of the system root's drive table. A fact that drives.json gives is taken as it
// stands; the others are measured on the drive's host folder: type and file system through
// statfs (and the mount table), free space through statvfs, the disk behind the folder through
// <sys>/dev/block/<major:minor> (a partition's parent; device-mapper and md follow their first
// slave), USB when that disk's device path runs through a USB port.
struct DriveFacts {
  char letter = 'C';
  fs::path folder;
  DriveType type = DriveType::Unknown;
  std::optional<std::string> fs_name;     // "NTFS", "ext4", ...
  bool usb = false;
  std::optional<uint32_t> disk_number;    // physical disk: drives.json "disk", else the index of
                                          // the disk in the sorted <sys>/block listing
  std::optional<uint64_t> free_bytes;     // available to the caller
  std::optional<uint64_t> total_bytes;
  std::string block_device;               // the disk's name in <sys>/block ("vda"), "" if none
  DiskFacts disk;                         // solid-state answers of that disk (drives.json "ssd":
                                          // true -> TRIM on, no seek penalty; false -> seek penalty)
};

// The drives of the table whose host folder exists, in letter order (Z:, the host root, is not a
// table drive and never listed).
std::vector<DriveFacts> ProbeDrives();
std::vector<DriveFacts> ProbeDrives(const HostRoots& roots);
// One drive (letter in either case); nullopt when it is not in the table or its folder is missing.
std::optional<DriveFacts> ProbeDrive(char letter);
std::optional<DriveFacts> ProbeDrive(char letter, const HostRoots& roots);
// Bit i set for each drive 'A' + i that ProbeDrives lists (the role of GetLogicalDrives).
uint32_t LogicalDrives();

// The solid-state answers of physical disk `number`, from the drives on it: the first that
// drives.json marks "ssd", else the measured disk behind the first drive that has one. nullopt
// when no drive is on that disk or none can be asked (the disk cannot be opened).
std::optional<DiskFacts> ProbePhysicalDisk(uint32_t number);
std::optional<DiskFacts> ProbePhysicalDisk(uint32_t number, const HostRoots& roots);

// The measured solid-state answers of a disk folder in sysfs (<sys>/block/<name>): TRIM from
// queue/discard_max_bytes, seek penalty from queue/rotational, the rotation rate from the ATA
// IDENTIFY data of <dev>/<name> (readable by root on ATA disks only).
DiskFacts MeasureDisk(const fs::path& sys_disk_dir, const fs::path& dev_node);

// File-system names that play NTFS's role here: "NTFS" and "ReFS" (any case), and the local
// file systems of this platform that keep owners, permissions and large files (ext2/3/4, xfs,
// btrfs, f2fs, zfs, bcachefs, jfs, nilfs2, the kernel's ntfs drivers, and overlay, the root of a
// container). FAT, exFAT, RAM, optical and network file systems do not.
bool IsNtfsRoleFs(std::string_view name);

// The name of a statfs f_type ("ext4", "xfs", "tmpfs", ...); "" when unknown.
std::string FsNameOfMagic(uint64_t magic);

// ---- Power --------------------------------------------------------------------------------------

// The shape of the Windows SYSTEM_POWER_STATUS record.
struct SystemPowerStatus {
  uint8_t ac_line_status = 255;          // 0 offline, 1 online, 255 unknown
  uint8_t battery_flag = 255;            // 1 high, 2 low, 4 critical, 8 charging, 128 no battery
  uint8_t battery_life_percent = 255;    // 0-100, 255 unknown
  uint8_t system_status_flag = 0;        // 1: battery saver on
  uint32_t battery_life_time = 0xFFFFFFFF;       // seconds left on battery, 0xFFFFFFFF unknown
  uint32_t battery_full_life_time = 0xFFFFFFFF;  // seconds to full charge, 0xFFFFFFFF unknown
};
inline constexpr uint32_t kPowerTimeUnknown = 0xFFFFFFFF;

// From <sys>/class/power_supply ("Mains"/"USB" adaptors, "Battery" entries with capacity, status,
// time_to_empty_now/time_to_full_now or energy/charge over power/current) and the battery saver
// from <sys>/firmware/acpi/platform_profile ("low-power"). A machine without adaptors and
// batteries answers as a desktop: line online, no battery, percent unknown. nullopt when the
// power-supply folder cannot be read (the call fails).
std::optional<SystemPowerStatus> QuerySystemPowerStatus();
std::optional<SystemPowerStatus> QuerySystemPowerStatus(const HostRoots& roots);

// ---- Security products --------------------------------------------------------------------------

// Display names of the registered antivirus products: machine.json "antivirus" (an array of
// texts). This platform keeps no such register, so it is empty otherwise.
std::vector<std::string> AntivirusNames();

// ---- Tool runs ----------------------------------------------------------------------------------

struct CaptureResult {
  bool started = false;     // the program could be started
  bool timed_out = false;   // the time limit passed and the program was killed
  int exit_code = -1;       // exit status, or -1 when killed by a signal
  std::string output;       // standard output and error, each read chunk cut at its first NUL
  bool cut = false;         // more than kCaptureMaxBytes came; the program was killed at the cap
};

// The most output a tool run keeps. Probe answers are a few lines; more is a runaway tool.
inline constexpr size_t kCaptureMaxBytes = 4u << 20;

// Runs argv[0] (searched in PATH when it has no '/') with argv, never through a shell; stdin is
// /dev/null, stdout and stderr go to one pipe. Every 50 ms at most it looks at the process and
// reads what the pipe holds in chunks of at most 1023 bytes, each kept up to its first NUL; after
// the process ends the pipe is drained once more. When `limit` passes first, the program and its
// process group are killed and what was read is returned. Output past kCaptureMaxBytes is not
// read: the program and its group are killed at once and the first kCaptureMaxBytes are
// returned with `cut` set. Returns within about `limit` + 50 ms even when a descendant keeps the
// pipe open.
CaptureResult RunCapture(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// ---- Services and kernel drivers ------------------------------------------------------------------
// The role of the Windows service control manager, token privileges and driver devices. This
// platform loads no driver for the installer, so the manager exists only as far as machine.json
// describes it:
//   {"service_manager": {"drivers": {"cpuinfo_signed.sys": {"device": "\\\\.\\InfoDriver",
//        "control_code": 2236416, "input": 1262834516, "answer": 8192}}}}
// Without "service_manager" the manager cannot be opened. Service entries live in the system
// root's registry where Windows keeps them (HKLM\SYSTEM\CurrentControlSet\Services\<name>:
// DisplayName, Type, Start, ErrorControl, ImagePath), so an entry left by one process is seen by
// the next; which services run is known to this process only.

inline constexpr uint32_t kServiceKernelDriver = 0x00000001;
inline constexpr uint32_t kServiceDemandStart = 0x00000003;
inline constexpr uint32_t kServiceErrorIgnore = 0x00000000;

// Windows error codes of the service and device calls.
inline constexpr uint32_t kErrorInvalidFunction = 1;
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorCallNotImplemented = 120;
inline constexpr uint32_t kErrorBadExeFormat = 193;
inline constexpr uint32_t kErrorServiceAlreadyRunning = 1056;
inline constexpr uint32_t kErrorServiceDoesNotExist = 1060;
inline constexpr uint32_t kErrorServiceNotActive = 1062;
inline constexpr uint32_t kErrorServiceExists = 1073;

struct ServiceConfig {
  std::string display_name;
  uint32_t type = kServiceKernelDriver;
  uint32_t start = kServiceDemandStart;
  uint32_t error_control = kServiceErrorIgnore;
  std::string binary_path;  // Windows form
};

// Opening the manager with all access: 0; kErrorCallNotImplemented without "service_manager";
// kErrorAccessDenied when the process is not elevated (process::IsElevated).
uint32_t OpenServiceManager();
// Every call below first answers as OpenServiceManager when the manager cannot be opened.
// Creating: 0, kErrorServiceExists, or kErrorAccessDenied when the entry cannot be written.
uint32_t CreateService(std::string_view name, const ServiceConfig& config);
// 0 when the service exists, else kErrorServiceDoesNotExist.
uint32_t OpenService(std::string_view name);
// A kernel driver starts when its binary file exists and machine.json lists its file name:
// 0; kErrorServiceAlreadyRunning; kErrorServiceDoesNotExist; kErrorFileNotFound (no binary);
// kErrorBadExeFormat (a binary this machine cannot load).
uint32_t StartService(std::string_view name);
// SERVICE_CONTROL_STOP: 0 when it was running, else kErrorServiceNotActive (or
// kErrorServiceDoesNotExist).
uint32_t StopService(std::string_view name);
// Removes the entry (a running service stops with it): 0 or kErrorServiceDoesNotExist.
uint32_t DeleteService(std::string_view name);

// A device of a running driver, opened.
struct DeviceHandle {
  std::string driver;  // the driver's file name, as machine.json lists it
};
// Opens "\\.\<name>": a running kernel-driver service whose driver offers that device; else
// kErrorFileNotFound.
uint32_t OpenDevice(std::string_view name, DeviceHandle* out);
// One control request with a 4-byte input and output: the driver's "answer" when the code is its
// "control_code" (else kErrorInvalidFunction) and the input its "input" (else
// kErrorInvalidParameter); kErrorFileNotFound when the driver stopped meanwhile.
uint32_t DeviceControl(const DeviceHandle& device, uint32_t control_code, uint32_t input, uint32_t* output);

// Token privileges of this process ("SeDebugPrivilege", ...): switched on and off, nothing
// more (the platform checks no privilege). False for a name that is not a privilege's.
bool AdjustPrivilege(std::string_view name, bool enable);
bool PrivilegeEnabled(std::string_view name);

}  // namespace probe
