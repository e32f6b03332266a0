/*
 * Polls the file system every 5 ms until a condition holds or time runs out.
 */
#include "support/process_util.h"

#include <chrono>
#include <string>
#include <thread>

#include "support/test_sysroot.h"

namespace kestrio::test {

namespace {
template <typename F>
bool PollUntil(int timeout_ms, F done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Tested before the clock, so a time-out of 0 still checks once.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}
}  // namespace

std::string WaitForFileText(const std::filesystem::path& p, int timeout_ms) {
  std::string text;
  PollUntil(timeout_ms, [&] {
    text = ReadFile(p);
    return !text.empty();
  });
  return text;
}

char ProcessState(int pid) {
  std::string s = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The program name may hold ')' itself, so the last one counts: "7 (a) b) S 1" gives 'S'.
  size_t close = s.rfind(')');
  if (close == std::string::npos || close + 2 >= s.size()) return 0;
  return s[close + 2];
}

bool WaitUntilGone(int pid, int timeout_ms) {
  return PollUntil(timeout_ms, [&] { return ProcessState(pid) == 0; });
}

}  // namespace kestrio::test
