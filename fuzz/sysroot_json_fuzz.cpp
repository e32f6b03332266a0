// The JSON files of the system root as the program reads them at start-up: the first byte picks
// machine.json, drives.json, settings.json or firewall.json; the rest is the file.
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/firewall/firewall.h"
#include "platform/sysroot/sysroot.h"

namespace {
constexpr const char* kFiles[] = {"machine.json", "drives.json", "settings.json", "firewall.json"};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string& root = fuzz::PrivateRoot();
  const std::string file = root + "/" + kFiles[data[0] % 4];
  if (!fuzz::WriteFile(file, data + 1, size - 1)) return 0;
  sysroot::Reload();
  (void)sysroot::Machine();
  (void)sysroot::Drives();
  (void)sysroot::Settings();
  (void)sysroot::MachineStrings("unknown_folders");
  if (data[0] % 4 == 3) {
    if (auto policy = firewall::Policy::Open()) (void)policy->Rules();
  }
  std::remove(file.c_str());
  return 0;
}
