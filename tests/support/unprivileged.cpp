#include "support/unprivileged.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "support/run_program.h"

namespace fs = std::filesystem;

namespace kestrio::test {

namespace {

constexpr const char* kSetpriv = "/usr/bin/setpriv";
constexpr uid_t kNobody = 65534;

// Whether a user with no rights of owner or group can run the program: every folder on the way
// searchable by others, the file executable by others.
bool ReachableByOthers(const fs::path& program) {
  struct stat st;
  if (::stat(program.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
  for (fs::path p = program.parent_path(); !p.empty(); p = p.parent_path()) {
    if (::stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
    if (p == p.root_path()) break;
  }
  return true;
}

}  // namespace

UnprivilegedRun RerunCurrentTestUnprivileged() {
  UnprivilegedRun run;
  const std::string why = "skipped: the run is root, so permissions are not enforced, and ";
  if (::access(kSetpriv, X_OK) != 0) {
    run.skipped = why + "setpriv is missing to run it as uid 65534";
    return run;
  }
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !ReachableByOthers(self)) {
    run.skipped = why + "uid 65534 cannot reach " + self.string();
    return run;
  }
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(info->test_suite_name()) + "." + info->name();

  // A temporary folder of that user's own, for the child's system roots.
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/kestrio-unprivileged-XXXXXX";
  if (!::mkdtemp(dir.data()) || ::chown(dir.c_str(), kNobody, kNobody) != 0) {
    run.skipped = why + "no folder could be made for uid 65534";
    return run;
  }
  ProgramResult r = RunProgram(kSetpriv,
                               {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/env",
                                "TMPDIR=" + dir, "HOME=" + dir, self.string(), "--gtest_filter=" + filter},
                               120000);
  fs::remove_all(dir, ec);
  run.exit_code = r.exit_code;
  run.output = r.output;
  // A child that ran no test at all would pass in silence.
  if (r.output.find("[  PASSED  ] 1 test") == std::string::npos && run.exit_code == 0) run.exit_code = -2;
  return run;
}

}  // namespace kestrio::test
