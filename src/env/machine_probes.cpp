/*
 * Turns raw facts from the probe layer into the codes, texts and drive choices of the env
 * namespace. Several answers are split into a query and a rule that works on given facts alone, as
 * with GetVtSupport and VtSupportOf or GetPowerStatus and ApplyPowerStatus. Virtualisation support
 * and hypervisor presence are asked once per process and kept in atomics, where -1 means both not
 * asked yet and unknown; GetVtState joins them with the firmware setting. Drive tests go through
 * Drive(), which calls ProbeDrive again for each test, so one choice over several drives rests on
 * several readings, not on one snapshot.
 */
#include "env/machine_probes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "common/logger.h"
#include "common/utils/fd_io.h"
#include "common/utils/text.h"

namespace env {

// ---- Text helpers -------------------------------------------------------------------------------

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out(text);
  // An empty pattern is found at every position, also after each replacement, so the loop below
  // would not end.
  if (from.empty()) return out;
  size_t pos = 0;
  while ((pos = out.find(from, pos)) != std::string::npos) {
    out.replace(pos, from.size(), to);
    // Skipping the inserted text lets a replacement contain the pattern ("a" to "aa") without
    // looping. Text before pos is not searched again: erasing "ab" from "aabb" leaves "ab".
    pos += to.size();
  }
  return out;
}

std::string EraseAll(std::string_view text, std::string_view piece) { return ReplaceAll(text, piece, {}); }

namespace {

// Works on a copy and without the locale, so the result is the same on every machine; units
// outside 'A'-'Z', such as accented or Chinese letters, stay as they are.
template <typename Ch>
std::basic_string<Ch> AsciiLower(std::basic_string_view<Ch> s) {
  std::basic_string<Ch> out(s);
  for (auto& c : out)
    if (c >= Ch('A') && c <= Ch('Z')) c = static_cast<Ch>(c - Ch('A') + Ch('a'));
  return out;
}

template <typename Ch>
bool ContainsFolded(std::basic_string_view<Ch> haystack, std::basic_string_view<Ch> needle) {
  if (needle.empty()) return true;
  return AsciiLower(haystack).find(AsciiLower(needle)) != std::basic_string<Ch>::npos;
}

}  // namespace

bool ContainsIgnoreCase(std::u16string_view haystack, std::u16string_view needle) {
  return ContainsFolded(haystack, needle);
}

bool ContainsIgnoreCase(std::u16string_view haystack, const char16_t* needle) {
  // A string_view must not be built from a null pointer, so null becomes the empty needle, which
  // is found in every text.
  return ContainsFolded(haystack, needle ? std::u16string_view(needle) : std::u16string_view());
}

bool ContainsIgnoreCase(std::string_view haystack, std::string_view needle) {
  return ContainsFolded(haystack, needle);
}

// ---- Tool runs ----------------------------------------------------------------------------------

std::string RunCommandCapture(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  probe::CaptureResult run = probe::RunCapture(argv, limit);
  // Reads the size before the next line moves the output away. The empty check keeps argv[0] from
  // being read when there is no program name.
  if (run.cut) KLOG("RunCommandCapture: output of {} cut at {} bytes", argv.empty() ? "" : argv[0], run.output.size());
  return std::move(run.output);
}

std::string RunCommandCapture(const std::vector<std::string>& argv) {
  return RunCommandCapture(argv, kCommandTimeLimit);
}

// ---- Processor, system --------------------------------------------------------------------------

void GetCpuInfo(const probe::CpuidSource& cpuid, int32_t& vendor, std::string& model) {
  const probe::CpuFacts f = probe::DecodeCpu(cpuid);
  if (!f.brand.empty()) model = f.brand;
  // The vendor text counts only when CPUID exists and has at least leaf 1, so this test must stay
  // ahead of the comparisons. The brand above is handled apart from it: a missing one leaves the
  // caller's model untouched.
  if (!f.has_cpuid || f.max_leaf < 1) vendor = kCpuVendorNone;
  else if (f.vendor == "GenuineIntel") vendor = kCpuVendorIntel;
  else if (f.vendor == "AuthenticAMD") vendor = kCpuVendorAmd;
  else vendor = kCpuVendorOther;
}

void GetCpuInfo(int32_t& vendor, std::string& model) { GetCpuInfo(*probe::CurrentCpuid(), vendor, model); }

std::string ArchitectureName(uint16_t processor_architecture) {
  switch (processor_architecture) {
    case probe::kArchX86: return "x86";
    case probe::kArchArm: return "ARM";
    case probe::kArchIa64: return "IA64";
    case probe::kArchX64: return "x64";
    case probe::kArchArm64: return "ARM64";
    default: return "Unknown";
  }
}

std::string GetArchitecture() { return ArchitectureName(probe::NativeArchitecture()); }

std::string GetOsVersion() {
  auto v = probe::SystemVersion();
  if (!v) return {};
  // Only the low 16 bits are the build number: 0xF0004A65 gives 0x4A65, printed as 19045.
  return fmt::format("{}.{}.{}", v->major, v->minor, v->build & 0xFFFFu);
}

namespace {
std::once_flag g_vt_support_once;
std::atomic<int32_t> g_vt_support{-1};
std::once_flag g_hyperv_once;
std::atomic<int32_t> g_hyperv_state{-1};
std::mutex g_board_mu;
std::string* g_board_vendor = new std::string();  // never destroyed: read from any thread until exit
}  // namespace

int32_t VtSupportOf(const probe::CpuFacts& cpu) {
  if (cpu.vendor == "GenuineIntel") return cpu.vmx ? 1 : 0;
  if (cpu.vendor == "AuthenticAMD") return cpu.svm ? 1 : 0;
  return -1;
}

// Callers that arrive during the first probe wait in call_once and then read its result. An
// unknown vendor stores -1, and that answer is not asked for again.
int32_t GetVtSupport() {
  std::call_once(g_vt_support_once, [] { g_vt_support.store(VtSupportOf(probe::ReadCpu())); });
  return g_vt_support.load();
}

int32_t ParseHypervisorOutput(std::string_view output) {
  if (output.find("FALSE") != std::string_view::npos) return 0;
  if (output.find("TRUE") != std::string_view::npos) return 1;
  return -1;
}

int32_t QueryHyperVState() {
  // The system's own answer to "wmic path Win32_ComputerSystem get HypervisorPresent"; no tool is
  // run for it on this platform.
  return ParseHypervisorOutput(probe::WmicGet("Win32_ComputerSystem", "HypervisorPresent"));
}

int32_t GetHyperVState() {
  std::call_once(g_hyperv_once, [] {
    // An unknown answer needs no store, since the atomic already starts at -1; the once flag is
    // used up all the same, so there is no second query.
    const int32_t v = QueryHyperVState();
    if (v != -1) g_hyperv_state.store(v);
  });
  return g_hyperv_state.load();
}

// A running hypervisor outranks the other two inputs: (1, -1, false) gives 1. Without one, an
// unknown processor gives -1, and a capable processor with the firmware switch off gives 0.
int32_t VtStateOf(int32_t hyperv_state, int32_t vt_support, bool firmware_enabled) {
  if (hyperv_state == 1) return 1;
  if (vt_support == -1) return -1;
  if (vt_support == 1 && firmware_enabled) return 1;
  return 0;
}

int32_t GetVtState() {
  if (GetHyperVState() == 1) return 1;
  const int32_t support = GetVtSupport();
  if (support == -1) return -1;
  // Passes 0 because state 1 has returned above; an unknown hypervisor state (-1) is thereby
  // treated like none. The && asks the firmware only when the processor has the feature.
  return VtStateOf(0, support, support == 1 && probe::VirtFirmwareEnabled());
}

std::string GetBaseBoardVendor() {
  std::string out = probe::WmicGet("BaseBoard", "Manufacturer");
  // Blanks inside the name go too: a heading line followed by "Acme Boards" ends as "AcmeBoards".
  // The heading is erased wherever it stands, not just at the start.
  for (std::string_view piece : {"\r", "\n", " ", "Manufacturer"}) out = EraseAll(out, piece);
  // The query is finished before the lock is taken, so the lock covers just the copy into the
  // shared string.
  std::lock_guard<std::mutex> lk(g_board_mu);
  *g_board_vendor = out;
  return out;
}

// ---- Drives -------------------------------------------------------------------------------------

namespace {

// Accepts both cases and refuses other units before the cast to char, which would otherwise cut a
// 16-bit unit down to a different character.
std::optional<probe::DriveFacts> Drive(char16_t letter) {
  if (!((letter >= u'A' && letter <= u'Z') || (letter >= u'a' && letter <= u'z'))) return std::nullopt;
  return probe::ProbeDrive(static_cast<char>(letter));
}

bool EqualsIgnoreCase(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() && AsciiLower(a) == AsciiLower(b);
}

// The check file: the engine's product name and a credit line, 56 characters and their NUL.
constexpr char16_t kCheckText[] = u"Kestrio App Engine. Zanthem Technology, all rights kept.";
// 57 units of 2 bytes each. The size is what IsDriveWritable writes, so a changed text must change
// this number too.
static_assert(sizeof kCheckText == 114);

}  // namespace

bool IsUsbDrive(char16_t letter) {
  auto f = Drive(letter);
  return f && f->usb;
}

bool IsDriveWritable(char16_t letter) {
  auto f = Drive(letter);
  if (!f) return false;
  struct stat st {};
  // A folder without any write permission plays the read-only attribute.
  if (::stat(f->folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 0222) == 0) return false;
  // The name is fixed, but what is there already is never touched: an existing file (or a link
  // someone planted under that name) makes the check use a name of its own.
  std::filesystem::path file;
  int fd = -1;
  // Attempt 0 uses the fixed name, attempts 1 to 7 names with the process id. Only EEXIST leads to
  // another try; an error such as a read-only file system ends the check at once.
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    const std::string name = attempt == 0 ? std::string("kestrio_temp.txt")
                                          : fmt::format("kestrio_temp_{}_{}.txt", ::getpid(), attempt);
    file = f->folder / name;
    fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  bool ok = utils::WriteAll(fd, reinterpret_cast<const char*>(kCheckText), sizeof kCheckText);
  // A delayed write error may be reported only by close, so its result counts as well. The file is
  // unlinked in either case.
  if (::close(fd) != 0) ok = false;
  ::unlink(file.c_str());
  return ok;
}

std::optional<std::u16string> GetVolumeFsName(char16_t letter) {
  auto f = Drive(letter);
  if (!f || !f->fs_name) return std::nullopt;
  return utils::Utf8ToWide(*f->fs_name);
}

// Lower-case letters are refused here although Drive() takes them, so callers must pass 'A' to
// 'Z'.
bool IsNtfsOrRefs(char16_t letter) {
  if (letter < u'A' || letter > u'Z') return false;
  auto name = GetVolumeFsName(letter);
  if (!name) return false;
  return EqualsIgnoreCase(*name, u"NTFS") || EqualsIgnoreCase(*name, u"ReFS") ||
         probe::IsNtfsRoleFs(utils::WideToUtf8(*name));
}

DataDriveChoice PickDataDrive() {
  DataDriveChoice choice;
  const uint32_t present = probe::LogicalDrives();
  // Bit 0 is A, so the walk starts at bit 2, drive C, and leaves out A and B.
  for (int i = 2; i < 26; ++i) {
    if (!(present & (1u << i))) continue;
    const char16_t letter = static_cast<char16_t>(u'A' + i);
    auto f = Drive(letter);
    if (!f || f->type != probe::DriveType::Fixed) continue;
    if (!IsNtfsOrRefs(letter) || IsUsbDrive(letter) || !IsDriveWritable(letter)) continue;
    // Tests whether the free space is known, not whether it is zero.
    if (!f->free_bytes) continue;
    // With >= the later letter wins a tie: D and E with 50 GiB each give E.
    if (*f->free_bytes >= choice.free_bytes) {
      choice.free_bytes = *f->free_bytes;
      choice.drive_letter = letter;
    }
  }
  return choice;
}

// Missing answers never speak against the disk: with all three absent the result is true. One bad
// answer is enough for false, even when TRIM is enabled.
bool IsSolidState(const probe::DiskFacts& disk) {
  bool ssd = disk.trim_enabled.value_or(true);
  if (disk.seek_penalty.value_or(false)) ssd = false;
  if (disk.rotation_rate && *disk.rotation_rate >= 2) ssd = false;
  return ssd;
}

// Walking the bits from A upwards puts each disk's letters in order. Drives without a known disk
// number are left out, as they could not be tied to a physical disk.
FixedDriveMap::FixedDriveMap() {
  const uint32_t present = probe::LogicalDrives();
  for (int i = 0; i < 26; ++i) {
    if (!(present & (1u << i))) continue;
    const char16_t letter = static_cast<char16_t>(u'A' + i);
    auto f = Drive(letter);
    if (!f || f->type != probe::DriveType::Fixed || !f->disk_number) continue;
    disk_map_[*f->disk_number].push_back(letter);
  }
}

std::optional<SsdDriveChoice> FixedDriveMap::FindSsdDrive(bool require_fit) {
  std::optional<SsdDriveChoice> choice;
  uint64_t chosen_gib = 0;
  for (const auto& [disk, letters] : disk_map_) {
    auto facts = probe::ProbePhysicalDisk(disk);
    if (!facts || !IsSolidState(*facts)) continue;
    // Done before any test of free space or fit, because the list must hold the letters of
    // solid-state disks that are not chosen. It appends, so a second call on the same object adds
    // the letters again.
    ssd_letters_.insert(ssd_letters_.end(), letters.begin(), letters.end());
    std::optional<char16_t> best;
    uint64_t best_gib = 0;
    for (char16_t letter : letters) {
      auto f = Drive(letter);
      if (!f || !f->free_bytes) continue;
      // Shifting by 30 rounds down to whole GiB, and the comparisons use that value: 40.2 and 40.9
      // GiB are a tie, which the earlier letter keeps.
      const uint64_t gib = *f->free_bytes >> 30;
      if (!best || gib > best_gib) {
        best = letter;
        best_gib = gib;
      }
    }
    // chosen_gib starts at 0, so a disk whose best letter has less than 1 GiB free is never
    // chosen. Disks come in rising number, which settles ties for the lower one.
    if (!best || best_gib <= chosen_gib) continue;
    if (require_fit && (IsUsbDrive(*best) || !IsNtfsOrRefs(*best))) continue;
    choice = SsdDriveChoice{*best, best_gib};
    chosen_gib = best_gib;
  }
  return choice;
}

// ---- Security products --------------------------------------------------------------------------

std::vector<std::u16string> QueryAntivirusNames() {
  std::vector<std::u16string> out;
  for (const auto& name : probe::AntivirusNames())
    if (!name.empty()) out.push_back(utils::Utf8ToWide(name));
  return out;
}

// The flags are distinct powers of ten, so the decimal digits of the sum show which products were
// found: flags 10 and 10000 give 10010, however many display names mention them.
int32_t SumSecurityFlags(const std::vector<std::u16string>& display_names) {
  int32_t sum = 0;
  std::vector<int32_t> counted;
  for (const auto& name : display_names) {
    for (const auto& [product, flag] : SecurityProductFlags) {
      if (name.find(product) == std::u16string::npos) continue;
      if (std::find(counted.begin(), counted.end(), flag) == counted.end()) {
        sum += flag;
        counted.push_back(flag);
      }
      // Leaves the table after the first product found, even if its flag was already counted, so
      // one display name stands for one product.
      break;
    }
  }
  return sum;
}

// ---- Power --------------------------------------------------------------------------------------

void ApplyPowerStatus(const std::optional<probe::SystemPowerStatus>& system, PowerStatus& status) {
  // Sets just these four fields; the line status, the battery presence and the power strategy keep
  // what the caller put in.
  if (!system) {
    status.ac_online = true;
    status.battery_saver = false;
    status.battery_level = 1.0;
    status.remaining_seconds = 0.0;
    return;
  }
  const auto& s = *system;
  // 255 means an unknown charge and is shown as full; 50 gives 0.5.
  status.battery_level = s.battery_life_percent == 255 ? 1.0 : s.battery_life_percent / 100.0;
  status.battery_saver = s.system_status_flag != 0;
  status.ac_line_status = s.ac_line_status;
  status.ac_online = s.ac_line_status != 0;
  // Bit 0x80 means no system battery. An unknown flag of 255 has that bit set as well, so it also
  // reads as not present.
  status.battery_present = (s.battery_flag & 0x80) == 0;
  std::optional<uint32_t> time;
  // On battery the time left is used; otherwise the time to full charge, and only below a full
  // level. A full or unknown charge on mains thus leaves the time empty, giving 0.0 and not the
  // -1.0 of an unknown time.
  if (s.ac_line_status == 0) time = s.battery_life_time;
  else if (status.battery_level != 1.0) time = s.battery_full_life_time;
  if (!time) status.remaining_seconds = 0.0;
  else status.remaining_seconds = *time == probe::kPowerTimeUnknown ? -1.0 : static_cast<double>(*time);
}

void GetPowerStatus(PowerStatus& status) { ApplyPowerStatus(probe::QuerySystemPowerStatus(), status); }

}  // namespace env
