/*
 * Writes fixture files and links below base_. Write and Link take paths relative to base_, so
 * theirs begin with "sys/" or another tree, while the disk methods pass around paths relative to
 * sys. What AddDisk returns goes into AddPartition, and the result of either can go into
 * MapFolder.
 */
#include "support/host_tree.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <stdexcept>

#include "support/test_sysroot.h"

namespace fs = std::filesystem;

namespace kestrio::test {

HostTree::HostTree(const fs::path& base) : base_(base) {
  roots_.sys = base / "sys";
  roots_.proc = base / "proc";
  roots_.dev = base / "dev";
  roots_.etc = base / "etc";
  for (const auto& p : {roots_.sys, roots_.proc, roots_.dev, roots_.etc}) fs::create_directories(p);
}

void HostTree::Write(std::string_view rel, std::string_view text) const { WriteFile(base_ / rel, text); }

void HostTree::Link(std::string_view rel, std::string_view target) const {
  fs::path p = base_ / rel;
  fs::create_directories(p.parent_path());
  std::error_code ec;
  // create_symlink throws when the path exists, so an earlier link is removed first; this lets a
  // repeated call replace it.
  fs::remove(p, ec);
  fs::create_symlink(fs::path(target), p);
}

std::string HostTree::AddDisk(std::string_view device_path, std::string_view name,
                              const std::map<std::string, std::string>& attrs) const {
  std::string rel = std::string(device_path) + "/block/" + std::string(name);
  fs::create_directories(roots_.sys / rel);
  for (const auto& [file, text] : attrs) WriteFile(roots_.sys / rel / file, text + "\n");
  // The link sits in sys/block, so one step up is sys: for "devices/x" and "sdb" it reads
  // ../devices/x/block/sdb.
  Link("sys/block/" + std::string(name), "../" + rel);
  return rel;
}

std::string HostTree::AddPartition(const std::string& disk_rel, std::string_view part) const {
  std::string rel = disk_rel + "/" + std::string(part);
  WriteFile(roots_.sys / rel / "partition", "1\n");
  return rel;
}

void HostTree::MapFolder(const fs::path& folder, const std::string& sys_rel) const {
  fs::create_directories(folder);
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + folder.string());
  // The numbers are those of the real file system that holds the folder, for example 8:1. Folders
  // on the same file system share one entry, and the last call wins.
  const std::string majmin = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  Link("sys/dev/block/" + majmin, "../../" + sys_rel);
}

void HostTree::AddPowerSupply(std::string_view name, const std::map<std::string, std::string>& files) const {
  fs::path dir = roots_.sys / "class" / "power_supply" / std::string(name);
  fs::create_directories(dir);
  // The newline is added here, so callers pass bare values.
  for (const auto& [file, text] : files) WriteFile(dir / file, text + "\n");
}

}  // namespace kestrio::test
