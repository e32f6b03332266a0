// What the packed installer says to the person in front of it: one closing line on a terminal
// (run here on a pseudo-terminal), nothing on a pipe, a note on stderr when its log cannot be
// written, and the usage or the version without touching the system root or the network.

#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/packed_run_test.h"
#include "support/run_program.h"

namespace kestrio::test {
namespace {

namespace fs = std::filesystem;

constexpr int kRunMs = 120000;  // generous for sanitizer builds on a loaded machine

// Runs the program with its stdin, stdout and stderr on a new pseudo-terminal; the output is
// what the terminal showed, with the terminal's carriage returns removed.
ProgramResult RunOnTerminal(const fs::path& program, const std::vector<std::string>& args, int timeout_ms) {
  ProgramResult r;
  std::vector<std::string> argv_s{program.string()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (pid < 0) return r;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  bool ended = false;
  char buf[4096];
  for (;;) {
    if (std::chrono::steady_clock::now() > deadline) {
      r.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd p{master, POLLIN, 0};
    const int n = ::poll(&p, 1, 100);
    if (n > 0) {
      const ssize_t got = ::read(master, buf, sizeof buf);
      if (got <= 0) break;  // EIO: every holder of the terminal has closed it
      r.output.append(buf, static_cast<size_t>(got));
      continue;
    }
    // Quiet for a moment: done once the program has ended (a child it started may keep the
    // terminal open).
    if (ended) break;
    ended = ::waitpid(pid, &status, WNOHANG) == pid;
  }
  ::close(master);
  if (!ended) ::waitpid(pid, &status, 0);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::erase(r.output, '\r');
  return r;
}

// The lines of `output` that start with the program's name.
std::vector<std::string> ProgramLines(const std::string& output) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(start, end - start);
    if (line.rfind("KestrioInstaller.exe:", 0) == 0) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

class TerminalTest : public PackedRunTest {
 protected:
  TerminalTest() { channel_install_mode_ = 2; }

  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool list_fails;
    int exit_code;
    std::string outcome;
  };
  void ExpectClosingLines(const std::vector<Case>& cases);

  std::string LogPath() const {
    return sysroot::ToNative(*sysroot::SpecialFolder(sysroot::Folder::Temp) + "Zanthem\\Kestrio\\kestrio_install.log")
        .string();
  }
};

// Runs each case on a terminal in turn, in the same system root.
void TerminalTest::ExpectClosingLines(const std::vector<Case>& cases) {
  const fs::path exe = Packed(Channel());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.list_fails) {
      api_.SetReply(ApiServer::kComponentList, ApiServer::Reply(500, "down"));
    } else {
      ServeList({StorePackage()});
    }
    auto args = c.args;
    args.insert(args.end(), {"--disable-self-update", "1"});
    const auto run = RunOnTerminal(exe, args, kRunMs);
    ASSERT_FALSE(run.timed_out) << run.output;
    EXPECT_EQ(run.exit_code, c.exit_code) << run.output << Log();
    EXPECT_EQ(ProgramLines(run.output),
              std::vector<std::string>{"KestrioInstaller.exe: " + c.outcome + "; log: " + LogPath()})
        << run.output;
  }
}

TEST_F(TerminalTest, AFailedRunSaysSoOnTheTerminal) {
  ExpectClosingLines({
      {"component list refused", {}, true, 1, "failed (exit 1, component list not fetched)"},
      // An install-only run finds no cached list.
      {"install only, no list", {"--install-action", "2"}, false, 1, "failed (exit 1, component list not fetched)"},
  });
}

TEST_F(TerminalTest, AnInstallAndARunAfterItSaySoOnTheTerminal) {
  ExpectClosingLines({
      {"whole install", {}, false, 0, "installed (exit 0)"},
      {"engine now installed", {}, false, 0, "nothing to install (exit 0, the engine is already installed)"},
  });
}

TEST_F(TerminalTest, APipeGetsNoClosingLine) {
  api_.SetReply(ApiServer::kComponentList, ApiServer::Reply(500, "down"));
  const auto run = RunProgram(Packed(Channel()), {"--disable-self-update", "1"}, kRunMs);
  EXPECT_EQ(run.exit_code, 1) << run.output;
  EXPECT_EQ(run.output.find("KestrioInstaller.exe"), std::string::npos) << run.output;
}

TEST_F(TerminalTest, ALogThatCannotBeWrittenIsReportedOnStderr) {
  api_.SetReply(ApiServer::kComponentList, ApiServer::Reply(500, "down"));
  // A folder where the log file belongs: the log cannot be opened, as on a root turned read-only.
  fs::create_directories(LogPath());
  const fs::path exe = Packed(Channel());
  const auto tty = RunOnTerminal(exe, {"--disable-self-update", "1"}, kRunMs);
  EXPECT_EQ(tty.exit_code, 1) << tty.output;
  EXPECT_EQ(ProgramLines(tty.output),
            std::vector<std::string>{"KestrioInstaller.exe: failed (exit 1, component list not fetched); log not "
                                     "written (Is a directory): " + LogPath()})
      << tty.output;
  const auto pipe = RunProgram(exe, {"--disable-self-update", "1"}, kRunMs);
  EXPECT_EQ(ProgramLines(pipe.output),
            std::vector<std::string>{"KestrioInstaller.exe: log not written (Is a directory): " + LogPath()})
      << pipe.output;
}

// The usage and the version are printed and the program ends with 0 before it creates the
// system root or asks any server; an argument that only looks like them is ignored as before.
TEST_F(TerminalTest, HelpAndVersionTouchNothing) {
  api_.SetReply(ApiServer::kComponentList, ApiServer::Reply(500, "down"));
  const fs::path exe = Packed(Channel());
  // The settings (the loopback servers) come from a file outside the root the runs use.
  env_.Set("KESTRIO_SETTINGS", (root_.path() / "settings.json").string());
  const char* const kOptions[] = {
      "force-channel", "pullup-type", "mode", "show-install-tips", "disable-self-update", "full-install",
      "auto-start-market", "client-type", "create-desktop-link", "create-start-menu-link", "show-tray-icon",
      "app-id", "app-install-mode", "pseudo-protocol", "download-directory", "engine-type", "install-action",
      "install-ui", "sdk-product", "from-source"};
  struct Case {
    std::vector<std::string> args;
    std::string shows;  // "" for a real run
  };
  const std::vector<Case> cases = {
      {{"--help"}, "Usage: KestrioInstaller.exe"},
      {{"-h"}, "Usage: KestrioInstaller.exe"},
      {{"/?"}, "Usage: KestrioInstaller.exe"},
      {{"--mode", "2", "--help"}, "Usage: KestrioInstaller.exe"},
      {{"--version"}, "KestrioInstaller.exe 1.0.0.0\n"},
      {{"--helpme"}, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    const fs::path fresh = root_.path() / ("fresh" + std::to_string(n++));
    env_.Set("KESTRIO_SYSROOT", fresh.string());
    api_.ClearRequests();
    const auto run = RunProgram(exe, c.args, kRunMs);
    if (c.shows.empty()) {
      // The control: an unknown option is ignored, so this run is a real one.
      EXPECT_EQ(run.exit_code, 1) << run.output;
      EXPECT_TRUE(fs::exists(fresh / "registry.db"));
      EXPECT_GT(api_.Requests().size(), 0u);
      continue;
    }
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find(c.shows), std::string::npos) << run.output;
    EXPECT_FALSE(fs::exists(fresh)) << run.output;
    EXPECT_TRUE(api_.Requests().empty());
    if (c.shows.starts_with("Usage")) {
      for (const char* o : kOptions) EXPECT_NE(run.output.find(std::string("--") + o + " "), std::string::npos) << o;
      EXPECT_NE(run.output.find("KESTRIO_SYSROOT"), std::string::npos);
      EXPECT_NE(run.output.find("kestrio_install.log"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace kestrio::test
