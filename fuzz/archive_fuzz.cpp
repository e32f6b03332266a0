// A package as the archive kit lists and extracts it: the bytes as a 7z file, unpacked into a private
// folder that is emptied after each input. Files are held to 64 MiB here so that an archive
// that declares little and inflates to much cannot fill the disk while the fuzzer runs.
#include <signal.h>
#include <sys/resource.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/archive/archive.h"

namespace {

struct Setup {
  std::string dir;
  std::string archive;
  std::string out;
  std::optional<archive::ArchiveKit> kit;
  Setup() {
    dir = fuzz::PrivateRoot() + "/archive";
    std::filesystem::create_directories(dir);
    archive = dir + "/package.7z";
    out = dir + "/out";
    const std::string descriptor = dir + "/engine.txt";
    const auto bytes = archive::EngineDescriptor();
    fuzz::WriteFile(descriptor, bytes.data(), bytes.size());
    kit = archive::ArchiveKit::Load(descriptor);
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{64u << 20, 64u << 20};
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
};

}  // namespace

// libarchive's 7z reader allocates whatever size a header declares before it finds the data
// short; outside the sanitizer such an allocation either stays untouched or fails with ENOMEM
// (an extraction failure). Let it fail here too instead of aborting.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  if (!fuzz::WriteFile(setup.archive, data, size)) return 0;
  try {
    (void)setup.kit->List7z(setup.archive);
  } catch (const archive::ArchiveError&) {
  }
  try {
    setup.kit->Extract7z(setup.archive, setup.out);
  } catch (const archive::ArchiveError&) {
  }
  std::error_code ec;
  std::filesystem::remove_all(setup.out, ec);
  return 0;
}
