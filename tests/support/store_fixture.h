#pragma once
// The store-client fixture (fixtures/KestrioStore.exe.cpp) installed into a test's system root,
// and the lock that every test holds while a process named "KestrioStore.exe" may run or must
// be absent: the program finds the store client by its name among all processes of the host, so
// such tests must not overlap, even in different test processes.

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrio::test {

class StoreFixtureLock {
 public:
  StoreFixtureLock();   // blocks until no other test holds it
  ~StoreFixtureLock();  // released also when the test process dies
  StoreFixtureLock(const StoreFixtureLock&) = delete;
  StoreFixtureLock& operator=(const StoreFixtureLock&) = delete;

 private:
  int fd_ = -1;
};

// Copies the fixture to "KestrioStore.exe" in the store-client component folder of the current
// system root (PathsConfig must be initialised) and returns its host path.
std::filesystem::path InstallStoreFixture();

// The starts recorded beside the installed fixture, in order: each {"argv": [...], "pid": N}.
std::vector<nlohmann::json> StoreStarts(const std::filesystem::path& store_exe);

// Waits until at least n starts are recorded (generous time-out); the starts then recorded.
std::vector<nlohmann::json> WaitForStoreStarts(const std::filesystem::path& store_exe, size_t n);

}  // namespace kestrio::test
