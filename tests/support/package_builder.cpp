/*
 * Packs a staged tree with 7-Zip and publishes the archive on the API server, so that the size,
 * URL and MD5 in a component list describe exactly the bytes served. BuildPackage's result yields
 * its list entry through ComponentJson, and ServeComponentList wraps such entries into the reply.
 * PackInstaller stands apart and only runs the packing tool. A tool that exits with an error fails
 * the test through EXPECT_EQ but does not stop the function.
 */
#include "support/package_builder.h"

#include <gtest/gtest.h>

#include "common/utils/codec.h"
#include "support/run_program.h"
#include "support/test_sysroot.h"

namespace kestrio::test {

namespace fs = std::filesystem;

nlohmann::json BuiltPackage::ComponentJson() const {
  return {{"size", bytes.size()}, {"type", type}, {"name", name}, {"url", url}, {"md5", md5}, {"version", version}};
}

BuiltPackage BuildPackage(const fs::path& work, ApiServer& api, const std::string& name, int type,
                          const PackageSpec& spec) {
  BuiltPackage p;
  p.name = name;
  p.type = type;
  p.staging = work / "staging" / name;
  fs::create_directories(p.staging);
  for (const auto& [rel, bytes] : spec.files) WriteFile(p.staging / rel, bytes);
  if (!spec.behaviour.empty()) WriteFile(p.staging / "setup_behaviour.txt", spec.behaviour);
  if (spec.with_setup) {
    // Comes after spec.files, so the fixture replaces a Setup.exe given there.
    fs::copy_file(FixturePath("Setup.exe"), p.staging / "Setup.exe", fs::copy_options::overwrite_existing);
    fs::permissions(p.staging / "Setup.exe", spec.setup_perms);
  }
  // The archive lies beside the staged tree, not in it, and so cannot pack itself.
  const fs::path out = work / "staging" / (name + ".7z");
  std::vector<std::string> args = {"a", "-t7z", "-bd", "-bso0"};
  if (spec.store_only) args.push_back("-mx0");
  args.push_back(out.string());
  // The pattern takes the tree's contents, so paths in the archive start at the package root:
  // Setup.exe, not name/Setup.exe.
  args.push_back((p.staging / "*").string());
  auto r = RunProgram("/usr/bin/7zz", args);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  p.bytes = ReadFile(out);
  p.url = api.Url("/pkg/" + name + ".7z");
  p.md5 = utils::TextMd5(p.bytes);
  api.AddFile("/pkg/" + name + ".7z", p.bytes);
  return p;
}

std::map<std::string, std::string> StoreComponentFiles() {
  return {{"KestrioLauncher.exe", "launcher"}, {"Uninstall.exe", "uninstaller"},
          {"KestrioStore.exe", ReadFile(FixturePath("KestrioStore.exe"))}, {"Kestrio.exe", "engine"},
          {"resources/icon/apk.ico", "icon"}};
}

void ServeComponentList(ApiServer& api, const std::vector<nlohmann::json>& components, const std::string& version) {
  nlohmann::json reply = {{"code", 0}, {"msg", "ok"},
                          {"data", {{"version", version}, {"exp_id", "e42"}, {"components", components}}}};
  api.SetReply(ApiServer::kComponentList, ApiServer::Reply(200, reply.dump()));
}

fs::path PackInstaller(const fs::path& out, const nlohmann::json& channel) {
  fs::create_directories(out.parent_path());
  auto pack = RunProgram(BinPath("kestrio-pack"), {"--in", BinPath("KestrioInstaller.exe").string(), "--out",
                                                   out.string(), "--json", channel.dump(), "--pad", "13"});
  EXPECT_EQ(pack.exit_code, 0) << pack.output;
  return out;
}

}  // namespace kestrio::test
