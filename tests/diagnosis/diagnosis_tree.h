#pragma once
// A fixture machine for the diagnosis collection: every source of the collection with names that
// must be taken and names that must not, a link to a file outside, a linked folder, an unreadable
// folder, and the extra files (one small, one of exactly 50 MiB, one link).
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "common/paths_config.h"
#include "common/utils/folders.h"
#include "platform/sysroot/sysroot.h"
#include "support/test_sysroot.h"

namespace diagnosis_test {

namespace fs = std::filesystem;

struct DiagnosisTree {
  std::set<std::string> taken;        // names the collection folder must hold (besides its own files)
  std::vector<std::u16string> extra;  // extra files to offer
  std::string secret;                 // the content of the file the links point at
  fs::path temp;                      // the product's temporary folder (host path)
};

inline fs::path N(const std::u16string& win) { return sysroot::ToNative(win); }

inline void Put(const fs::path& p, const std::string& text) { kestrio::test::WriteFile(p, text); }

inline DiagnosisTree BuildDiagnosisTree(kestrio::test::TestSysroot& root) {
  PathsConfig& paths = PathsConfig::Instance();
  paths.Init(u"Kestrio");
  DiagnosisTree t;
  t.secret = "secret outside every source";
  const fs::path outside = root.path() / "outside";
  Put(outside / "shadow.log", t.secret);
  Put(outside / "dir" / "logs" / "x.log", t.secret);

  // Setup logs: every real folder below Component, at any depth.
  const fs::path component = N(paths.DataPath()) / "Component";
  Put(component / "Zorplay" / "logs" / "setup.log", "s");
  Put(component / "Zorplay" / "logs" / "notes.txt", "n");
  Put(component / "Zorplay" / "deep" / "logs" / "inner.log", "i");
  fs::create_directory_symlink(outside / "dir", component / "Linked");
  Put(component / "Locked" / "logs" / "locked.log", "l");
  ::chmod((component / "Locked").c_str(), 0);
  t.taken.insert({"[setup-Zorplay]setup.log", "[setup-deep]inner.log"});
  // Root reads through any mode: an unreadable folder stays unreadable only for other users.
  if (::geteuid() == 0) t.taken.insert("[setup-Locked]locked.log");

  // Engine logs: version-named folders under the store client's root.
  const fs::path store_root = N(paths.ComponentRootDir(ComponentType::kStore));
  Put(store_root / "5.1.2.3" / "logs" / "main.log", "m");
  Put(store_root / "5.1.2.3" / "logs" / "UPPER.LOG", "u");
  Put(store_root / "5.1.2.3" / "logs" / "tombstone_01", "t");
  Put(store_root / "5.1.2.3" / "logs" / "sub" / "logcatd.2", "c");
  fs::create_symlink(outside / "shadow.log", store_root / "5.1.2.3" / "logs" / "planted.log");
  Put(store_root / "5.1.2" / "logs" / "old.log", "o");
  Put(store_root / "v5.1.2.3" / "logs" / "v.log", "v");
  t.taken.insert({"[kestrio-5.1.2.3]main.log", "[kestrio-5.1.2.3]tombstone_01", "[kestrio-5.1.2.3]logcatd.2"});

  Put(N(paths.ComponentDir(ComponentType::kBox)) / "logs" / "box.xlog", "b");
  Put(N(paths.ComponentDir(ComponentType::kImage)) / "logs" / "img.log", "g");
  Put(N(paths.DataAppDir()) / "logs" / "app.log", "a");
  t.taken.insert({"[quor]box.xlog", "[image]img.log", "[evk]app.log"});

  t.temp = N(paths.TempSubDir(TempDirKind::kRoot));
  const std::pair<const char*, const char*> temp_logs[] = {
      {"[temp-uninstall]", "uninstall.log"},     {"[temp-launcher]", "launcher.log"},
      {"[temp-install]", "kestrio_install.log"}, {"[temp-dxdiag]", "KestrioStore_dxdiag.log"},
      {"[temp-PC_PDR_SDK]", "PC_PDR_SDK.log"},   {"[temp-vfs]", "KestrioVfs.exe.log"},
  };
  for (const auto& [tag, name] : temp_logs) {
    Put(t.temp / name, name);
    t.taken.insert(std::string(tag) + name);
  }
  Put(t.temp / "other.log", "not a source");

  const fs::path user_temp = N(utils::GetTempFolder());
  Put(user_temp / "AndroidEmulator" / "render.log", "r");
  Put(N(paths.DataPath()) / "qlix_data" / "log" / "q.log", "q");
  Put(user_temp / "drel_cgsdk" / "sub" / "c.log", "c");
  t.taken.insert({"[render]render.log", "[qlix]q.log", "[cloud_sdk]c.log"});

  Put(root.path() / "extra" / "small.txt", "small");
  {
    std::ofstream big(root.path() / "extra" / "big.bin", std::ios::binary);
    big.seekp(52428800 - 1);
    big.put('x');
  }
  fs::create_symlink(outside / "shadow.log", root.path() / "extra" / "linked.txt");
  t.extra = {sysroot::FromNativeW(root.path() / "extra" / "small.txt"), sysroot::FromNativeW(root.path() / "extra" / "big.bin"),
             sysroot::FromNativeW(root.path() / "extra" / "linked.txt"), sysroot::FromNativeW(root.path() / "extra" / "none")};
  return t;
}

// Gives the unreadable folder its mode back, so that the system root can be removed.
inline void UnlockDiagnosisTree() {
  const fs::path locked = N(PathsConfig::Instance().DataPath()) / "Component" / "Locked";
  ::chmod(locked.c_str(), 0700);
}

}  // namespace diagnosis_test
