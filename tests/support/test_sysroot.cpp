/*
 * Gives a test its own temporary system root by pointing process-wide environment variables at it,
 * and restores them at the end. The JSON writers store whole files under that root and then reload
 * the sysroot settings, while the single-key setters read, change and rewrite a file. Because the
 * environment is shared, nested objects must be destroyed in reverse order of creation.
 */
#include "support/test_sysroot.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/sysroot/sysroot.h"

namespace fs = std::filesystem;

namespace kestrio::test {

TestSysroot::TestSysroot() {
  // The flag tells an unset variable from an empty one, and the value is copied because setenv
  // below may invalidate the pointer.
  if (const char* v = std::getenv("KESTRIO_SYSROOT")) {
    had_old_root_ = true;
    old_root_ = v;
  }
  if (const char* v = std::getenv("KESTRIO_SETTINGS")) {
    had_old_settings_ = true;
    old_settings_ = v;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/kestrio-test-XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("cannot create a test system root");
  root_ = tmpl;
  ::setenv("KESTRIO_SYSROOT", root_.c_str(), 1);
  ::unsetenv("KESTRIO_SETTINGS");
  // Must follow the environment changes, since the reload is meant to pick them up.
  sysroot::Reload();
}

TestSysroot::~TestSysroot() {
  std::error_code ec;
  fs::remove_all(root_, ec);
  if (had_old_root_) ::setenv("KESTRIO_SYSROOT", old_root_.c_str(), 1); else ::unsetenv("KESTRIO_SYSROOT");
  if (had_old_settings_) ::setenv("KESTRIO_SETTINGS", old_settings_.c_str(), 1);
  sysroot::Reload();
}

// Replaces the whole file, so keys missing from j are lost.
void TestSysroot::WriteJson(const std::string& name, const nlohmann::json& j) {
  WriteFile(root_ / name, j.dump(2));
  sysroot::Reload();
}

nlohmann::json TestSysroot::ReadJson(const std::string& name) const {
  std::string s = ReadFile(root_ / name);
  if (s.empty()) return nlohmann::json::object();
  // With exceptions off, bad JSON yields a discarded value, which is no object; it and an array
  // such as [1] both read as {}.
  auto j = nlohmann::json::parse(s, nullptr, false);
  return j.is_object() ? j : nlohmann::json::object();
}

void TestSysroot::WriteMachine(const nlohmann::json& j) { WriteJson("machine.json", j); }
void TestSysroot::WriteDrives(const nlohmann::json& j) { WriteJson("drives.json", j); }
void TestSysroot::WriteSettings(const nlohmann::json& j) { WriteJson("settings.json", j); }

// Other keys survive: {"a":1} with key "b" and value 2 becomes {"a":1,"b":2}. A null value is
// stored as null and does not remove the key.
void TestSysroot::SetMachine(const std::string& key, const nlohmann::json& value) {
  auto j = ReadJson("machine.json");
  j[key] = value;
  WriteMachine(j);
}

void TestSysroot::SetSetting(const std::string& key, const nlohmann::json& value) {
  auto j = ReadJson("settings.json");
  j[key] = value;
  WriteSettings(j);
}

fs::path TestSysroot::Native(std::string_view win) const { return sysroot::ToNative(win); }

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // A file that cannot be opened looks the same as an empty one.
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const fs::path& p, std::string_view bytes) {
  std::error_code ec;
  // A bare file name has no parent, so there is no folder to create.
  if (p.has_parent_path()) fs::create_directories(p.parent_path(), ec);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

fs::path FixturePath(std::string_view name) { return fs::path(KESTRIO_FIXTURE_DIR) / std::string(name); }

fs::path BinPath(std::string_view name) { return fs::path(KESTRIO_BIN_DIR) / std::string(name); }

}  // namespace kestrio::test
