// The collection against files that another process changes while it collects: a folder swapped
// for a link to an outside folder during the walk (the source sub-folders, the engine's version
// folders and the setup folders), a log that keeps growing, and logs too large to take (sparse).
#include "common/feedback/diagnosis.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/logger.h"
#include "common/paths_config.h"
#include "platform/sysroot/sysroot.h"
#include "support/test_sysroot.h"

namespace fs = std::filesystem;
using kestrio::test::ReadFile;
using kestrio::test::TestSysroot;
using kestrio::test::WriteFile;

namespace {

fs::path N(const std::u16string& win) { return sysroot::ToNative(win); }

// Exchanges a and b (both names stay, their contents trade places) as fast as it can until it goes.
class Swapper {
 public:
  Swapper(const fs::path& a, const fs::path& b) : thread_([this, a, b] {
    while (!stop_.load(std::memory_order_relaxed)) {
      ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
      started_.store(true);
    }
  }) {
    while (!started_.load()) std::this_thread::yield();
  }
  ~Swapper() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false}, started_{false};
  std::thread thread_;
};

bool AnyFileHolds(const fs::path& folder, const std::string& text) {
  for (const auto& e : fs::directory_iterator(folder)) {
    if (ReadFile(e.path()).find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// A real folder among the sources trades places with a link to an outside folder, again and
// again, while the step collects: nothing of the outside folder may reach the collection.
TEST(DiagnosisWalk, AFolderSwappedForALinkNeverLeadsOutside) {
  TestSysroot root;
  PathsConfig& paths = PathsConfig::Instance();
  paths.Init(u"Kestrio");
  const std::string secret = "outside every source";
  const fs::path outside = root.path() / "outside";
  // The outside folder has logs both at its top and in a "logs" folder, so that it is a catch
  // wherever the swapped folder sits.
  for (int i = 0; i < 20; ++i) {
    const std::string name = "out" + std::to_string(i) + ".log";
    WriteFile(outside / name, secret);
    WriteFile(outside / "logs" / name, secret);
  }
  const fs::path box_logs = N(paths.ComponentDir(ComponentType::kBox)) / "logs";
  const fs::path store_root = N(paths.ComponentRootDir(ComponentType::kStore));
  const fs::path component = N(paths.DataPath()) / "Component";
  struct Case {
    const char* what;
    fs::path real;  // a real folder of the sources; "alt" next to it is the link
    std::function<void(const fs::path&)> collect;
  };
  const Case cases[] = {
      {"a sub-folder of a log folder", box_logs / "sub",
       [&](const fs::path& out) { diagnosis::CollectLogs("[quor]", box_logs, out); }},
      {"a version folder of the engine", store_root / "5.1.2.3",
       [&](const fs::path& out) { diagnosis::CollectEngineLogs(store_root, out); }},
      {"a setup folder", component / "Zorplay", [&](const fs::path& out) { diagnosis::CollectSetupLogs(out); }},
  };
  constexpr int kTries = 400;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(c.real / "in.log", "inside");
    WriteFile(c.real / "logs" / "in.log", "inside");
    const fs::path link = c.real.parent_path() / "alt";
    fs::create_directory_symlink(outside, link);
    int leaked = 0, collected = 0;
    {
      const Swapper swapper(c.real, link);
      for (int i = 0; i < kTries; ++i) {
        const fs::path out = root.path() / "out";
        fs::create_directory(out);
        c.collect(out);
        if (!fs::is_empty(out)) ++collected;
        if (AnyFileHolds(out, secret)) ++leaked;
        fs::remove_all(out);
      }
    }
    EXPECT_EQ(leaked, 0) << "an outside file was collected in " << leaked << " of " << kTries << " tries";
    EXPECT_GT(collected, 0) << "the real folder was never collected either";
  }
}

// A log that grows as fast as it is copied: the copy ends, with the file as it was when opened.
TEST(DiagnosisCopy, AGrowingLogIsCopiedAsItWasWhenOpened) {
  TestSysroot root;
  const fs::path source = root.path() / "src" / "grow.log";
  const fs::path out = root.path() / "out";
  fs::create_directories(out);
  const std::string first(16 << 20, 'a');  // long enough for the writer to start during the copy
  WriteFile(source, first);
  const fs::path copy = out / "[t]grow.log";
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // Starts once the copy exists (the source is open by then) and keeps 4 MiB ahead of it, up
    // to 256 MiB in all.
    const int fd = ::open(source.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    const std::string more(1 << 20, 'b');
    std::error_code ec;
    while (!done && !fs::exists(copy, ec)) std::this_thread::yield();
    for (int written = 0; !done && written < 256;) {
      const auto copied = fs::file_size(copy, ec);
      const auto size = fs::file_size(source, ec);
      if (!ec && size - copied < (4u << 20)) {
        if (::write(fd, more.data(), more.size()) != static_cast<ssize_t>(more.size())) break;
        ++written;
      } else {
        std::this_thread::yield();
      }
    }
    ::close(fd);
  });
  diagnosis::CopyLogFile("[t]", out, source);
  done = true;
  writer.join();
  EXPECT_EQ(fs::file_size(copy), first.size());
  EXPECT_TRUE(ReadFile(copy) == first) << "the copy is not the log as it was opened";
}

// Logs over the cap are left out with a log line, however little of them is on the disk.
TEST(DiagnosisCopy, ALogOverTheLimitIsLeftOutWithALogLine) {
  TestSysroot root;
  PathsConfig::Instance().Init(u"Kestrio");
  Logger::Instance().Init("kestrio_install");
  const fs::path out = root.path() / "out";
  fs::create_directories(out);
  struct Case {
    const char* name;
    uint64_t size;
    bool taken;
  };
  const Case cases[] = {
      {"at_limit.log", diagnosis::kMaxLogFileBytes, true},
      {"over_limit.log", diagnosis::kMaxLogFileBytes + 1, false},
      {"sparse_2g.log", 2ull << 30, false},
  };
  for (const Case& c : cases) {
    const fs::path p = root.path() / "src" / c.name;
    fs::create_directories(p.parent_path());
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(c.size)), 0);
    ::close(fd);
  }
  diagnosis::CollectLogs("[t]", root.path() / "src", out);
  const std::u16string log = Logger::Instance().path();
  Logger::Instance().Uninit();
  const std::string lines = ReadFile(N(log));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path copy = out / (std::string("[t]") + c.name);
    std::error_code ec;
    EXPECT_EQ(fs::exists(copy), c.taken);
    if (c.taken) {
      EXPECT_EQ(fs::file_size(copy, ec), c.size);
    }
    const std::string line = std::string("diagnosis: [t]") + c.name + " not collected, " + std::to_string(c.size) +
                             " bytes is over the limit of " + std::to_string(diagnosis::kMaxLogFileBytes);
    EXPECT_EQ(lines.find(line) != std::string::npos, !c.taken) << lines;
  }
}
