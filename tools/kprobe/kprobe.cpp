// kprobe: prints what the machine probes find on this machine, as JSON: the processor and its
// virtualisation facts, architecture, memory, operating system, power and the drives of the
// system root's drive table ($KESTRIO_SYSROOT) with their facts and the drive choices.
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "common/utils/text.h"
#include "env/machine_probes.h"
#include "platform/probe/probe.h"
#include "platform/sysroot/sysroot.h"

namespace {

using nlohmann::json;

// Gathers the answers of the probe and env functions into one JSON object and prints it in a
// single write at the end. main first makes sure that the system root exists, since the drive
// answers depend on it, then fills one key after another; Cpu and Drives build the two larger
// parts. Optional answers pass through OrNull or a similar check, so an unknown value is printed
// as null and stays distinct from 0 or false.
template <typename T>
json OrNull(const std::optional<T>& v) {
  // Both arms are spelled as json because the conditional operator needs a common type.
  return v ? json(*v) : json(nullptr);
}

std::string Letter(char16_t c) { return std::string(1, static_cast<char>(c)); }

json Cpu() {
  const probe::CpuFacts f = probe::ReadCpu();
  // Starts at 0 so that the output is defined even if the call leaves it unset.
  int32_t vendor_code = 0;
  std::string model;
  env::GetCpuInfo(vendor_code, model);
  return {
      {"has_cpuid", f.has_cpuid},
      {"vendor", f.vendor},
      {"vendor_code", vendor_code},
      {"brand", f.brand},
      {"max_leaf", f.max_leaf},
      {"max_ext_leaf", f.max_ext_leaf},
      {"vmx", f.vmx},
      {"svm", f.svm},
      {"hypervisor_bit", f.hypervisor},
      {"virt_firmware_enabled", probe::VirtFirmwareEnabled()},
      {"slat_supported", probe::SlatSupported()},
      {"processors", probe::ProcessorCount()},
  };
}

json Drives() {
  // An explicit array, so a machine without drives prints [] and not null.
  json out = json::array();
  for (const auto& d : probe::ProbeDrives()) {
    // The env functions take the letter as char16_t, while the probe's record holds a narrower
    // type.
    const char16_t letter = static_cast<char16_t>(d.letter);
    out.push_back({
        {"letter", std::string(1, d.letter)},
        {"folder", d.folder.string()},
        {"type", probe::DriveTypeName(d.type)},
        {"fs", OrNull(d.fs_name)},
        {"ntfs_or_refs", env::IsNtfsOrRefs(letter)},
        {"usb", d.usb},
        {"disk", OrNull(d.disk_number)},
        {"block_device", d.block_device},
        {"trim_enabled", OrNull(d.disk.trim_enabled)},
        {"seek_penalty", OrNull(d.disk.seek_penalty)},
        {"rotation_rate", OrNull(d.disk.rotation_rate)},
        {"ssd", env::IsSolidState(d.disk)},
        {"free_bytes", OrNull(d.free_bytes)},
        {"total_bytes", OrNull(d.total_bytes)},
        {"writable", env::IsDriveWritable(letter)},
    });
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    std::fprintf(stderr, "usage: %s\n  prints the machine probes' answers as JSON (system root: $KESTRIO_SYSROOT)\n",
                 argv[0]);
    return 2;
  }
  std::string err;
  // Must come before the probes; a failure ends the run with code 1 and prints no JSON.
  if (!sysroot::EnsureRoot(&err)) {
    std::fprintf(stderr, "kprobe: %s\n", err.c_str());
    return 1;
  }

  // Starts as null and turns into an object at the first key. Keys are kept sorted, so the printed
  // order is not the order of these statements.
  json out;
  out["cpu"] = Cpu();
  out["vt_support"] = env::GetVtSupport();
  out["hyperv_state"] = env::GetHyperVState();
  out["vt_state"] = env::GetVtState();
  out["architecture"] = env::GetArchitecture();
  out["os"] = {{"version", env::GetOsVersion()}, {"name", probe::OsDisplayName()}, {"windows7", probe::IsWindows7()}};
  if (auto m = probe::Memory()) out["memory"] = {{"total_bytes", m->total_bytes}, {"available_bytes", m->available_bytes}};
  else out["memory"] = nullptr;
  out["base_board_vendor"] = env::GetBaseBoardVendor();

  env::PowerStatus p;
  env::GetPowerStatus(p);
  out["power"] = {{"ac_online", p.ac_online},         {"battery_saver", p.battery_saver},
                  {"battery_level", p.battery_level}, {"remaining_seconds", p.remaining_seconds},
                  {"ac_line_status", p.ac_line_status}, {"battery_present", p.battery_present}};
  json av = json::array();
  // JSON strings must be UTF-8, hence the conversion from wide text.
  for (const auto& n : env::QueryAntivirusNames()) av.push_back(utils::WideToUtf8(n));
  out["antivirus"] = av;
  out["security_flags"] = env::SumSecurityFlags(env::QueryAntivirusNames());

  out["drives"] = Drives();
  env::FixedDriveMap map;
  auto ssd = map.FindSsdDrive(true);
  out["ssd_choice"] = ssd ? json{{"letter", Letter(ssd->drive_letter)}, {"free_gib", ssd->free_gib}} : json(nullptr);
  json ssd_letters = json::array();
  for (char16_t c : map.ssd_letters()) ssd_letters.push_back(Letter(c));
  out["ssd_letters"] = ssd_letters;
  const auto data = env::PickDataDrive();
  out["data_drive"] = {{"letter", Letter(data.drive_letter)}, {"free_bytes", data.free_bytes}};

  // Invalid UTF-8 in a probed string is replaced with U+FFFD; the default handler would throw and
  // lose the whole report.
  const std::string text = out.dump(2, ' ', false, json::error_handler_t::replace);
  std::printf("%s\n", text.c_str());
  return 0;
}
