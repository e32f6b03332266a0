#pragma once
// Fixture /sys, /proc, /dev and /etc trees for the machine probes, built inside a test's system
// root, and a guard that points the probes at them for the life of the guard.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "platform/probe/probe.h"

namespace kestrio::test {

class HostTree {
 public:
  // Creates <base>/sys, proc, dev and etc (empty).
  explicit HostTree(const std::filesystem::path& base);

  probe::HostRoots roots() const { return roots_; }

  // A file under one of the trees, e.g. Write("sys/class/power_supply/AC/online", "1\n").
  void Write(std::string_view rel, std::string_view text) const;
  // A symbolic link at `rel` pointing to `target` (written as given, relative or absolute).
  void Link(std::string_view rel, std::string_view target) const;

  // A whole disk at sys/<device_path>/block/<name> with sys/block/<name> linking to it; `attrs`
  // holds files relative to the disk folder ("queue/rotational" -> "0").
  // Returns the disk folder relative to sys ("devices/.../block/sdb").
  std::string AddDisk(std::string_view device_path, std::string_view name,
                      const std::map<std::string, std::string>& attrs) const;
  // A partition folder <disk>/<part> with its "partition" file.
  std::string AddPartition(const std::string& disk_rel, std::string_view part) const;
  // sys/dev/block/<major:minor of the folder's device> -> the given folder relative to sys, so the
  // probes find that disk or partition behind `folder`.
  void MapFolder(const std::filesystem::path& folder, const std::string& sys_rel) const;
  // sys/class/power_supply/<name>/<file> for each entry.
  void AddPowerSupply(std::string_view name, const std::map<std::string, std::string>& files) const;

 private:
  probe::HostRoots roots_;
  std::filesystem::path base_;
};

// Points the no-argument probes at `roots` until destroyed.
class ScopedHostRoots {
 public:
  explicit ScopedHostRoots(const probe::HostRoots& roots) { probe::SetHostRoots(roots); }
  ~ScopedHostRoots() { probe::SetHostRoots(std::nullopt); }
  ScopedHostRoots(const ScopedHostRoots&) = delete;
  ScopedHostRoots& operator=(const ScopedHostRoots&) = delete;
};

}  // namespace kestrio::test
