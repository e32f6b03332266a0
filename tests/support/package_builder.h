#pragma once
// Component packages as the engine downloads them: a tree (with the Setup.exe fixture unless told
// otherwise) packed by 7-Zip and served by the loopback API server at /pkg/<name>.7z.

#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "support/api_server.h"

namespace kestrio::test {

struct BuiltPackage {
  std::string name;
  int type = 0;
  std::filesystem::path staging;  // the tree that was packed
  std::string bytes;              // the .7z file
  std::string url;
  std::string md5;
  std::string version = "5.1.0.100";

  // The package's entry of a component-list answer.
  nlohmann::json ComponentJson() const;
};

struct PackageSpec {
  std::map<std::string, std::string> files;  // relative path -> contents
  std::string behaviour;                     // setup_behaviour.txt, when not empty
  bool with_setup = true;
  std::filesystem::perms setup_perms = std::filesystem::perms(0755);
  bool store_only = false;                   // 7-Zip -mx0, for packages that must stay large
};

// Packs under `work`/staging and serves the result.
BuiltPackage BuildPackage(const std::filesystem::path& work, ApiServer& api, const std::string& name, int type,
                          const PackageSpec& spec);

// The store component's key files; its KestrioStore.exe is the fixture that records its starts.
std::map<std::string, std::string> StoreComponentFiles();

// A component-list answer naming these components.
void ServeComponentList(ApiServer& api, const std::vector<nlohmann::json>& components,
                        const std::string& version = "5.1.0.100");

// The installer with a channel block appended, written to `out`.
std::filesystem::path PackInstaller(const std::filesystem::path& out, const nlohmann::json& channel);

}  // namespace kestrio::test
