// The install kill run: whether a silent install that is killed (SIGKILL) at a random moment is
// repaired by the next run. Each run installs the demo's three components (the store client, the
// box and the image: real 7z archives holding the Setup.exe fixture) from the loopback API server
// into a fresh system root, and is killed at a moment drawn evenly over the length of a clean run,
// so the kills spread over the download, the extraction, the setup programs, the registry records
// and the links. Right after the kill nothing may claim a finished install that is not there: a
// product "Version" (the install's last record) or an "Installed" state row means that every
// component tree is complete. Then the installer runs again, to its end, and must leave
//   exit code 0, every component tree equal to `7zz x` of its package (plus what its setup
//   writes), the registry equal to a clean run's (the "Env" probes and times aside), the same
//   links, the clean run's last state row, and no ".part" or temporary file.
// It prints how many runs recovered and, for each that did not, why and the last log line before
// the kill.
//   bench/bench_install_killrun [runs (default 200)] [seed]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/utils.h"
#include "common/utils/registry.h"
#include "platform/sysroot/sysroot.h"
#include "support/api_server.h"
#include "support/package_builder.h"
#include "support/peer_process.h"
#include "support/random_bytes.h"
#include "support/report_server.h"
#include "support/run_program.h"
#include "support/test_sysroot.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;
using kestrio::test::ApiServer;
using kestrio::test::PeerProcess;
using kestrio::test::ReadFile;
using kestrio::test::ReportServer;
using kestrio::test::TestSysroot;

constexpr int kRunMs = 120000;
const std::vector<std::string> kComponents = {"KestrioStore", "QuorBox", "QuorImage"};
const std::vector<std::string> kArgs = {"--engine-type", "1"};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// relative path -> bytes of every regular file under dir.
std::map<std::string, std::string> Tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec)) out[fs::relative(it->path(), dir).string()] = ReadFile(it->path());
  }
  return out;
}

fs::path ComponentFolder(const std::string& name) {
  return sysroot::ToNative(u"C:\\KestrioData\\Component\\" + utils::Utf8ToWide(name));
}

// What is wrong with an installed component tree ("" when it is complete): every file of the
// package with its bytes, and besides them only what the setup program writes.
std::string TreeFault(const std::string& name, const std::map<std::string, std::string>& want) {
  const auto have = Tree(ComponentFolder(name));
  for (const auto& [rel, bytes] : want) {
    auto it = have.find(rel);
    if (it == have.end()) return name + ": " + rel + " missing";
    if (it->second != bytes) return name + ": " + rel + " differs";
  }
  for (const auto& [rel, bytes] : have)
    if (!want.count(rel) && rel != "setup_argv.txt") return name + ": unexpected " + rel;
  if (!have.count("setup_argv.txt")) return name + ": its setup never ran";
  return "";
}

// The registry of the root as kreg exports it, without the machine probes ("Env", and the two
// that the start-up probe thread caches) and without values that hold times.
std::string RegistryExport() {
  std::string out;
  for (const char* key : {"HKLM\\SOFTWARE", "HKCU\\SOFTWARE"}) {
    auto r = kestrio::test::RunProgram(kestrio::test::BinPath("kreg"), {"export", key});
    std::stringstream ss(r.output);
    bool skip = false;
    for (std::string line; std::getline(ss, line);) {
      if (!line.empty() && line[0] == '[') skip = line.find("\\Env") != std::string::npos;
      if (skip) continue;
      static const std::regex time_value(R"(^"[^"]*(Time|time|Date|date|Fetch)[^"]*"=)");
      // The start-up probe thread caches these half a second into any run, install or not.
      static const std::regex probe_value(R"x(^"(HyperVState|VtState)"=)x");
      if (std::regex_search(line, time_value) || std::regex_search(line, probe_value)) continue;
      out += line + "\n";
    }
  }
  return out;
}

std::optional<std::string> ProductVersion() {
  const std::u16string missing(1, u'\0');
  const std::u16string v = utils::RegReadString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Zanthem\\Kestrio", u"Version", missing);
  if (v == missing) return std::nullopt;
  return utils::WideToUtf8(v);
}

std::string LastStateRow() {
  try {
    for (const auto& e : fs::recursive_directory_iterator(sysroot::Root())) {
      if (e.path().filename() != "install_states.db") continue;
      SQLite::Database d(e.path().string(), SQLite::OPEN_READWRITE);  // read-write: recovers a hot journal
      d.setBusyTimeout(5000);
      SQLite::Statement q(d, "SELECT install_state FROM install_states WHERE package_name = 'com.demo.app'");
      if (!q.executeStep()) return "";
      return json::parse(q.getColumn(0).getString())["status"];
    }
  } catch (const std::exception& e) {
    return std::string("unreadable: ") + e.what();
  }
  return "";
}

// Links (.lnk) and leftovers (".part", resume indexes, temporary files) under the root.
std::set<std::string> FilesMatching(const std::regex& pattern) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(sysroot::Root(), ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (std::regex_search(name, pattern)) out.insert(fs::relative(it->path(), sysroot::Root()).string());
  }
  return out;
}
const std::regex kLink(R"(\.lnk$)");
const std::regex kLeftover(R"((\.part|\.idx|\.tmp|\.7z\.[A-Za-z0-9]{6})$)");

std::string LogPath() {
  return sysroot::ToNative(*sysroot::SpecialFolder(sysroot::Folder::Temp) + "Zanthem\\Kestrio\\kestrio_install.log")
      .string();
}

std::string LastLogLine() {
  std::string text = ReadFile(LogPath());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  const size_t nl = text.rfind('\n');
  return nl == std::string::npos ? text : text.substr(nl + 1);
}

std::vector<pid_t> SetupPids(const fs::path& setup_log) {
  std::vector<pid_t> out;
  std::stringstream ss(ReadFile(setup_log));
  std::string name;
  pid_t pid = 0;
  while (ss >> name >> pid) out.push_back(pid);
  return out;
}

// The lines of `a` that `b` lacks, and the other way round, at most a few.
std::string LineDiff(const std::string& a, const std::string& b) {
  auto lines = [](const std::string& t) {
    std::multiset<std::string> out;
    std::stringstream ss(t);
    for (std::string l; std::getline(ss, l);) out.insert(l);
    return out;
  };
  const auto la = lines(a), lb = lines(b);
  std::vector<std::string> only_a, only_b;
  std::set_difference(la.begin(), la.end(), lb.begin(), lb.end(), std::back_inserter(only_a));
  std::set_difference(lb.begin(), lb.end(), la.begin(), la.end(), std::back_inserter(only_b));
  std::string out;
  for (size_t i = 0; i < only_a.size() && i < 4; ++i) out += "\n        + " + only_a[i];
  for (size_t i = 0; i < only_b.size() && i < 4; ++i) out += "\n        - " + only_b[i];
  return out;
}

bool Alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// One fresh system root, served by the two loopback servers.
struct Machine {
  TestSysroot root;
  Machine(ApiServer& api, ReportServer& reports) {
    root.SetMachine("elevated", false);
    api.Configure(root);
    reports.Configure(root);
  }
};

struct Reference {
  std::string registry;
  std::set<std::string> links;
  std::string state;
};

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 200;
  const unsigned seed = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : std::random_device{}();
  for (const char* v : {"https_proxy", "http_proxy", "HTTPS_PROXY", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(v);

  ApiServer api;
  ReportServer reports;
  api.SetReply(ApiServer::kUpdatePolicy,
               ApiServer::Reply(200, R"({"msg":"SUCCESS","data":{"need_update":0,"policy_id":1,"supply_id":1,"download_url":""}})"));
  // The packages, the installer and the references live in a work root of their own.
  Machine work(api, reports);
  const fs::path dir = work.root.path();
  std::vector<json> list;
  std::map<std::string, std::map<std::string, std::string>> want;
  {
    using kestrio::test::BuildPackage;
    using kestrio::test::RandomBytes;
    std::vector<kestrio::test::BuiltPackage> built;
    built.push_back(BuildPackage(dir, api, "KestrioStore", 1,
                                 {.files = kestrio::test::StoreComponentFiles(), .behaviour = "store 5.1.0.100"}));
    built.push_back(BuildPackage(dir, api, "QuorBox", 2,
                                 {.files = {{"box.img", RandomBytes(12 << 20, 11)}, {"drivers/vt.sys", "vt"}}, .behaviour = ""}));
    built.push_back(BuildPackage(dir, api, "QuorImage", 3,
                                 {.files = {{"system.img", RandomBytes(8 << 20, 12)}, {"vendor/build.prop", "ro=1"}}, .behaviour = ""}));
    for (const auto& b : built) {
      list.push_back(b.ComponentJson());
      const fs::path out = dir / "ref" / b.name;
      auto x = kestrio::test::RunProgram("/usr/bin/7zz", {"x", "-bd", "-bso0", "-y", "-o" + out.string(),
                                                          (dir / "staging" / (b.name + ".7z")).string()});
      if (x.exit_code != 0) {
        std::fprintf(stderr, "7zz x failed: %s\n", x.output.c_str());
        return 1;
      }
      want[b.name] = Tree(out);
    }
  }
  kestrio::test::ServeComponentList(api, list);
  // Paced, so the download is a good part of the run (each package is fetched in slices).
  for (const auto& name : kComponents) api.SetFaults("/pkg/" + name + ".7z", {.rate_limit = 8 << 20});
  const fs::path exe = kestrio::test::PackInstaller(
      dir / "dist" / "KestrioInstaller.exe",
      {{"channel_id", 2999}, {"app_id", "com.demo.app"}, {"install_mode", 2}, {"pullup_type", 0},
       {"create_desktop_link", 1}, {"create_start_menu_link", 1}});

  // A clean run: how long a run takes, and what it leaves.
  Reference ref;
  Clock::duration clean{};
  {
    Machine m(api, reports);
    const auto t0 = Clock::now();
    auto r = kestrio::test::RunProgram(exe, kArgs, kRunMs);
    clean = Clock::now() - t0;
    if (r.exit_code != 0) {
      std::fprintf(stderr, "the clean run failed (%d): %s\n%s\n", r.exit_code, r.output.c_str(), ReadFile(LogPath()).c_str());
      return 1;
    }
    for (const auto& name : kComponents) {
      const std::string fault = TreeFault(name, want[name]);
      if (!fault.empty()) {
        std::fprintf(stderr, "the clean run's tree: %s\n", fault.c_str());
        return 1;
      }
    }
    ref.registry = RegistryExport();
    ref.links = FilesMatching(kLink);
    ref.state = LastStateRow();
  }
  std::printf("clean run: %.0f ms, last state \"%s\", %zu links; %d kill runs, seed %u\n", Ms(clean), ref.state.c_str(),
              ref.links.size(), runs, seed);

  std::mt19937 rng(seed);
  std::uniform_int_distribution<int64_t> at_us(0, std::chrono::duration_cast<std::chrono::microseconds>(clean).count());
  int recovered = 0, setups_outlived = 0;
  std::map<std::string, int> by_step;  // last log line's text (without its prefix) -> failures
  for (int i = 0; i < runs; ++i) {
    Machine m(api, reports);
    const fs::path setup_log = m.root.path() / "setup.log";
    const auto kill_after = std::chrono::microseconds(at_us(rng));
    std::vector<std::string> faults;
    std::string last_line;
    bool ended_before = false;
    {
      PeerProcess first(exe, kArgs, {"KESTRIO_SETUP_LOG=" + setup_log.string()});
      std::this_thread::sleep_for(kill_after);
      ended_before = first.Wait(0).has_value();
      first.Kill(SIGKILL);
      first.Wait(kRunMs);
    }
    last_line = ended_before ? "(the run had ended before the kill)" : LastLogLine();
    // A setup program ends with the installer, though not in the same instant: give it a moment.
    for (pid_t pid : SetupPids(setup_log)) {
      const auto until = Clock::now() + 500ms;
      while (Alive(pid) && Clock::now() < until) std::this_thread::sleep_for(5ms);
      setups_outlived += Alive(pid);
    }

    // Right after the kill: no claim without the install behind it.
    const std::optional<std::string> version = ProductVersion();
    if (version) {
      for (const auto& name : kComponents) {
        const std::string fault = TreeFault(name, want[name]);
        if (!fault.empty()) faults.push_back("after the kill, Version " + *version + " but " + fault);
      }
    }
    if (LastStateRow() == "Installed") {
      for (const auto& name : kComponents) {
        const std::string fault = TreeFault(name, want[name]);
        if (!fault.empty()) faults.push_back("after the kill, \"Installed\" but " + fault);
      }
    }

    // The next run repairs it.
    auto again = kestrio::test::RunProgram(exe, kArgs, kRunMs);
    if (again.exit_code != 0) faults.push_back("second run exit " + std::to_string(again.exit_code));
    for (const auto& name : kComponents) {
      const std::string fault = TreeFault(name, want[name]);
      if (!fault.empty()) faults.push_back(fault);
    }
    if (const std::string reg = RegistryExport(); reg != ref.registry)
      faults.push_back("registry differs from the clean run's:" + LineDiff(reg, ref.registry));
    if (FilesMatching(kLink) != ref.links) faults.push_back("links differ from the clean run's");
    if (const std::string s = LastStateRow(); s != ref.state) faults.push_back("last state \"" + s + "\"");
    for (const auto& f : FilesMatching(kLeftover)) faults.push_back("left: " + f);

    for (pid_t pid : SetupPids(setup_log))
      if (Alive(pid)) ::kill(pid, SIGKILL);
    if (faults.empty()) {
      ++recovered;
      continue;
    }
    std::printf("run %d (killed at %.0f ms) not recovered:\n", i, Ms(kill_after));
    for (const auto& f : faults) std::printf("    %s\n", f.c_str());
    std::printf("    last log line before the kill: %s\n", last_line.c_str());
    const size_t at = last_line.find("]: ");
    ++by_step[at == std::string::npos ? last_line : last_line.substr(at + 3)];
    std::fflush(stdout);
  }
  std::printf("recovered %d of %d runs (setup programs that outlived the killed installer: %d)\n", recovered, runs,
              setups_outlived);
  for (const auto& [step, n] : by_step) std::printf("    %d not recovered after: %s\n", n, step.c_str());
  return recovered == runs ? 0 : 1;
}
