#pragma once
// The store-client fixture (fixtures/KestrioStore.exe.cpp) installed into a test's system root.
// The program finds the store client by its name among the processes of its own system root
// only, so tests with store clients of their own run side by side.

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrio::test {

// Copies the fixture to "KestrioStore.exe" in the store-client component folder of the current
// system root (PathsConfig must be initialised) and returns its host path.
std::filesystem::path InstallStoreFixture();

// The starts recorded beside the installed fixture, in order: each {"argv": [...], "pid": N}.
std::vector<nlohmann::json> StoreStarts(const std::filesystem::path& store_exe);

// Waits until at least n starts are recorded (generous time-out); the starts then recorded.
std::vector<nlohmann::json> WaitForStoreStarts(const std::filesystem::path& store_exe, size_t n);

}  // namespace kestrio::test
