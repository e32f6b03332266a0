/*
 * Runs the built kprobe program as a child process and compares the JSON it prints with facts
 * gathered separately. The first test reads /proc/cpuinfo, uname and statvfs itself, so its
 * expectations follow the machine it runs on. The second fills the test root with an invented
 * drive table and machine description and checks the choices derived from them. In both, the
 * TestSysroot must exist before RunKprobe starts the child, because the report is expected to
 * reflect that root.
 */
#include <sys/statvfs.h>
#include <sys/utsname.h>

#include <gtest/gtest.h>

#include <fstream>

#include "platform/probe/probe.h"
#include "support/test_sysroot.h"

namespace {

using kestrio::test::BinPath;
using kestrio::test::TestSysroot;
using nlohmann::json;
constexpr uint64_t kGiB = 1ull << 30;

// Uses EXPECT rather than ASSERT because gtest's fatal checks need a void function. Parsing has
// exceptions turned off, so bad output comes back as a discarded value and the raw text is printed
// with the failure.
json RunKprobe() {
  auto r = probe::RunCapture({BinPath("kprobe").string()}, std::chrono::seconds(30));
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  json j = json::parse(r.output, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << r.output;
  return j;
}

// Returns the first line that starts with key, cut after the colon and stripped of leading spaces.
// This is a prefix match, so "model" would also accept a "model name" line. No match gives an
// empty string.
std::string CpuinfoValue(const std::string& key) {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) != 0) continue;
    auto v = line.substr(line.find(':') + 1);
    while (!v.empty() && v.front() == ' ') v.erase(v.begin());
    return v;
  }
  return {};
}

TEST(Kprobe, DumpsThisMachine) {
  TestSysroot root;
  const json j = RunKprobe();
  // Reading a missing key from a const json is undefined, so a failed run has to stop here.
  ASSERT_TRUE(j.is_object());
#if defined(__x86_64__)
  EXPECT_EQ(j["cpu"]["vendor"], CpuinfoValue("vendor_id"));
  EXPECT_EQ(j["architecture"], "x64");
#endif
  // Without a "flags" line the value is empty, the search finds nothing and this becomes false.
  const bool hypervisor = CpuinfoValue("flags").find("hypervisor") != std::string::npos;
  EXPECT_EQ(j["cpu"]["hypervisor_bit"], hypervisor);
  EXPECT_EQ(j["hyperv_state"], hypervisor ? 1 : 0);
  utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  const auto v = probe::ParseOsVersion(u.release);
  EXPECT_EQ(j["os"]["version"], std::to_string(v->major) + "." + std::to_string(v->minor) + "." + std::to_string(v->build));
  EXPECT_EQ(j["os"]["windows7"], false);
  EXPECT_GT(j["memory"]["total_bytes"].get<uint64_t>(), 0u);

  ASSERT_EQ(j["drives"].size(), 1u);
  const json& c = j["drives"][0];
  EXPECT_EQ(c["letter"], "C");
  EXPECT_EQ(c["folder"], (root.path() / "drive_c").string());
  EXPECT_EQ(c["writable"], true);
  struct statvfs sv {};
  ASSERT_EQ(::statvfs((root.path() / "drive_c").c_str(), &sv), 0);
  // Free space can move between the child's reading and this one, hence the 512 MiB tolerance.
  EXPECT_NEAR(c["free_bytes"].get<double>(), static_cast<double>(sv.f_bavail) * sv.f_frsize, 512.0 * 1024 * 1024);
}

TEST(Kprobe, DumpsTheDriveTableChoices) {
  TestSysroot root;
  for (const char* d : {"drive_c", "drive_d", "drive_e"}) std::filesystem::create_directories(root.path() / d);
  root.WriteDrives({
      {"C", {{"path", "drive_c"}, {"fs", "NTFS"}, {"fixed", true}, {"usb", false}, {"ssd", false}, {"disk", 0},
             {"free_bytes", 100 * kGiB}}},
      {"D", {{"path", "drive_d"}, {"fs", "NTFS"}, {"fixed", true}, {"usb", false}, {"ssd", true}, {"disk", 1},
             {"free_bytes", 21 * kGiB}}},
      {"E", {{"path", "drive_e"}, {"fs", "NTFS"}, {"fixed", true}, {"usb", true}, {"ssd", true}, {"disk", 2},
             {"free_bytes", 500 * kGiB}}},
  });
  root.WriteMachine({{"hyperv", false}, {"cpu", {{"vendor", "GenuineIntel"}, {"vmx", true}}}, {"virt_firmware_enabled", true}});
  const json j = RunKprobe();
  EXPECT_EQ(j["drives"].size(), 3u);
  // D is expected although E is also an SSD with far more room (500 GiB against 21); E is the USB
  // one. The inner parentheses keep the macro from splitting at the commas.
  EXPECT_EQ(j["ssd_choice"], (json{{"letter", "D"}, {"free_gib", 21}}));
  EXPECT_EQ(j["ssd_letters"], (json{"D", "E"}));
  EXPECT_EQ(j["data_drive"], (json{{"letter", "C"}, {"free_bytes", 100 * kGiB}}));
  EXPECT_EQ(j["vt_support"], 1);
  EXPECT_EQ(j["hyperv_state"], 0);
  EXPECT_EQ(j["vt_state"], 1);
}

}  // namespace
