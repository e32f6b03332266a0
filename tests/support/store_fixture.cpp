#include "support/store_fixture.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/paths_config.h"
#include "platform/sysroot/sysroot.h"
#include "support/test_sysroot.h"

namespace kestrio::test {

namespace fs = std::filesystem;

fs::path InstallStoreFixture() {
  const fs::path dir = sysroot::ToNative(PathsConfig::Instance().ComponentDir(ComponentType::kStore));
  fs::create_directories(dir);
  const fs::path exe = dir / "KestrioStore.exe";
  fs::copy_file(FixturePath("KestrioStore.exe"), exe, fs::copy_options::overwrite_existing);
  fs::permissions(exe, fs::perms::owner_all);
  return exe;
}

std::vector<nlohmann::json> StoreStarts(const fs::path& store_exe) {
  std::vector<nlohmann::json> out;
  std::string text = ReadFile(store_exe.parent_path() / "store_argv.jsonl");
  // The last line may still be half written: from "{}\n{" only the first 3 characters remain. A
  // missing file reads as empty and gives no starts.
  text.resize(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);  // whole lines only
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

std::vector<nlohmann::json> WaitForStoreStarts(const fs::path& store_exe, size_t n) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    auto starts = StoreStarts(store_exe);
    // After the time-out this may return fewer than n starts, so callers must check the size.
    if (starts.size() >= n || std::chrono::steady_clock::now() >= end) return starts;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace kestrio::test
