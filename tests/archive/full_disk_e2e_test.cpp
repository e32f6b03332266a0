// The packed installer, silent, when the disk is too small for a component: under a file size
// limit (prlimit, with SIGXFSZ ignored), which makes writes fail part-way as a full disk does
// without mounting anything; and on a small tmpfs over the data folder (root only), which the
// archive's declared sizes do not fit. Each run must fail with the archive kit's failure, claim
// nothing, and a later run with room must finish.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <filesystem>
#include <cstring>
#include <string>

#include "common/utils/registry.h"
#include "platform/sysroot/sysroot.h"
#include "support/packed_run_test.h"
#include "support/run_program.h"

namespace kestrio::test {
namespace {

namespace fs = std::filesystem;

constexpr int kRunMs = 120000;  // generous for sanitizer builds on a loaded machine

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The component folder the install stage extracts into ("...\Component\<name>").
fs::path FindComponentFolder(const fs::path& root, const std::string& name) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.filename() == name && p.parent_path().filename() == "Component" && it->is_directory()) return p;
  }
  return {};
}

// Runs program in a mount namespace of its own with a tmpfs of `size` over `folder`; its exit
// code, or -1 when no such namespace can be made here (not root).
int RunOnSmallTmpfs(const fs::path& program, const fs::path& folder, const std::string& size, int timeout_ms) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", folder.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) {
      _exit(200);
    }
    const int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    const std::string path = program.string();
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    execv(argv[0], argv);
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return 128 + SIGKILL;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!WIFEXITED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status) == 200 ? -1 : WEXITSTATUS(status);
}

class FullDiskRunTest : public PackedRunTest {
 protected:
  FullDiskRunTest() { channel_install_mode_ = 2; }

  // The store component with a big file: 40 MiB of zeros pack into a few KiB.
  std::string ServeBigStoreComponent() {
    std::string big = std::string(40 << 20, '\0') + "end";
    auto files = StoreComponentFiles();
    files["box.bin"] = big;
    ServeList({Package("KestrioStore", 1, files, "store 5.1.0.100")});
    return big;
  }

  static bool Installed() {
    return !utils::RegReadString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Zanthem\\Kestrio", u"Version", u"").empty();
  }

  // A run without limits installs the component whole.
  void ExpectALaterRunInstalls(const fs::path& exe, const std::string& big) {
    auto again = RunProgram(exe, {}, kRunMs);
    ASSERT_EQ(again.exit_code, 0) << again.output << Log();
    EXPECT_TRUE(Installed());
    const fs::path installed = FindComponentFolder(root_.path(), "KestrioStore");
    ASSERT_FALSE(installed.empty());
    EXPECT_EQ(fs::file_size(installed / "box.bin"), big.size());
    EXPECT_EQ(ReadFile(installed / "box.bin").substr(big.size() - 3), "end");
  }
};

TEST_F(FullDiskRunTest, AFailedWriteDuringExtractionEndsWith5ClaimsNothingAndALaterRunFinishes) {
  // The limit lets the fixture Setup.exe (a sanitizer build is about 17 MiB) and every other file
  // of the run through, but not the big one.
  const std::string big = ServeBigStoreComponent();
  const fs::path exe = Packed(Channel({{"pullup_type", 0}}));

  const sighandler_t old = signal(SIGXFSZ, SIG_IGN);  // kept ignored across exec by the child
  auto run = RunProgram("/usr/bin/prlimit", {"--fsize=" + std::to_string(32 << 20), "--", exe.string()}, kRunMs);
  signal(SIGXFSZ, old);
  const std::string log = Log();
  EXPECT_EQ(run.exit_code, 5) << run.output << log;
  // Three attempts, each with the system's errno and message.
  EXPECT_EQ(Count(log, "extract file fail, error code: " + std::to_string(EFBIG) + ", error message: Write failed: " +
                           std::strerror(EFBIG)),
            3u)
      << log;
  EXPECT_EQ(log.find("extract file success"), std::string::npos) << log;
  // Nothing claims an install, and no file cut short stays.
  EXPECT_FALSE(Installed());
  const auto errors = EventsNamed("dt_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].Param("error_code"), "5");
  const fs::path folder = FindComponentFolder(root_.path(), "KestrioStore");
  if (!folder.empty()) {
    EXPECT_FALSE(fs::exists(folder / "box.bin"));
  }

  ExpectALaterRunInstalls(exe, big);
}

// A full tmpfs takes every write up to its size, then fails them, and padding the file to its
// size still works there: the file ends in zeros where its data did not fit. The entries'
// declared sizes are checked against the free space before anything is written.
TEST_F(FullDiskRunTest, ADataFolderTooSmallForThePackageEndsWith5BeforeWritingAndALaterRunFinishes) {
  const std::string big = ServeBigStoreComponent();
  const fs::path exe = Packed(Channel({{"pullup_type", 0}}));
  const fs::path data = sysroot::ToNative(u"C:\\KestrioData");
  fs::create_directories(data);

  // Room for the download and the setup program, not for the big file.
  const int code = RunOnSmallTmpfs(exe, data, "40m", kRunMs);
  if (code == -1) GTEST_SKIP() << "no private tmpfs here (root only)";
  const std::string log = Log();
  EXPECT_EQ(code, 5) << log;
  EXPECT_EQ(Count(log, "extract file fail, error code: " + std::to_string(ENOSPC) + ", error message: not enough room"),
            3u)
      << log;
  EXPECT_EQ(log.find("extract file success"), std::string::npos) << log;
  EXPECT_FALSE(Installed());

  ExpectALaterRunInstalls(exe, big);
  EXPECT_EQ(FindComponentFolder(root_.path(), "KestrioStore").parent_path().parent_path(), data);
}

}  // namespace
}  // namespace kestrio::test
