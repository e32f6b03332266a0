#pragma once
// A fresh system root for one test: made on construction, selected through KESTRIO_SYSROOT (which
// child processes inherit), removed with everything in it on destruction.

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrio::test {

class TestSysroot {
 public:
  TestSysroot();
  ~TestSysroot();
  TestSysroot(const TestSysroot&) = delete;
  TestSysroot& operator=(const TestSysroot&) = delete;

  const std::filesystem::path& path() const { return root_; }

  // Write the root's optional files and make the program see them at once.
  void WriteMachine(const nlohmann::json& j);
  void WriteDrives(const nlohmann::json& j);
  void WriteSettings(const nlohmann::json& j);
  // Merges keys into machine.json / settings.json (creating them as needed).
  void SetMachine(const std::string& key, const nlohmann::json& value);
  void SetSetting(const std::string& key, const nlohmann::json& value);

  // Host path of a Windows-form text in this root.
  std::filesystem::path Native(std::string_view win) const;

 private:
  void WriteJson(const std::string& name, const nlohmann::json& j);
  nlohmann::json ReadJson(const std::string& name) const;

  std::filesystem::path root_;
  std::string old_root_;
  bool had_old_root_ = false;
  std::string old_settings_;
  bool had_old_settings_ = false;
};

// Reads a whole file as bytes ("" when it cannot be read).
std::string ReadFile(const std::filesystem::path& p);
// Writes bytes to a file, creating parent folders.
void WriteFile(const std::filesystem::path& p, std::string_view bytes);
// Path of a fixture program built from tests/support/fixtures/<name>.cpp.
std::filesystem::path FixturePath(std::string_view name);
// Path of a program of the project (bin/<name>), e.g. "KestrioInstaller.exe" or "kreg".
std::filesystem::path BinPath(std::string_view name);

}  // namespace kestrio::test
