#pragma once
// The firewall rule store: the part of a firewall policy the installer uses (named allow rules
// for programs), kept as firewall.json in the system root.
//
// Linux has no per-program firewall rule, so nothing filters traffic by these records; the store
// keeps what the rule would be (name, program path in Windows form, allow, direction, profiles,
// enabled) so that the program's rule handling runs and can be checked as it would on Windows.
//
// Every operation is one read-modify-write under an exclusive flock on "firewall.lock" beside the
// store, ending in an atomic replace (temporary file, fsync, rename), so concurrent processes lose
// no change and a reader never sees half a file. Rule names need not be unique, as in the Windows
// policy: lookups and removals take the first rule of that name. Safe from any thread.
//
// A rule may record the run that owns it (the process id and its start time, "owner_pid" and
// "owner_start_time"), so that a later run can tell a rule whose owner was killed from one that a
// live run still needs. Older readers ignore the two fields and keep them on their changes.
//
// Test seam: machine.json {"firewall": {"refuse": ["set_application", "set_enabled", "remove",
// "add"]}} makes the named operations fail, as a policy that denies a change does.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace firewall {

inline constexpr int32_t kAllProfiles = 0x7FFFFFFF;  // NET_FW_PROFILE2_ALL

// A process, named so that a reused process id is not mistaken for it.
struct Owner {
  int64_t pid = 0;
  uint64_t start_time = 0;  // clock ticks after boot, as /proc/<pid>/stat gives it
  bool operator==(const Owner&) const = default;
};

// The current process.
Owner CurrentRun();
// Whether that process still runs: the id is in use by a process of that start time that has not
// ended (a zombie has ended).
bool Running(const Owner& owner);

struct Rule {
  std::string name;         // UTF-8
  std::string application;  // the program's path, Windows form, UTF-8
  bool enabled = true;
  std::string action = "allow";
  std::string direction = "in";
  std::string protocol = "any";
  int32_t profiles = kAllProfiles;
  std::optional<Owner> owner;  // none: a rule that records no owner
};

class Policy {
 public:
  // The store of the current system root, or nullopt when it is unavailable: firewall.json (or
  // its lock) cannot be opened or is not a rule store. An unreadable store is never overwritten.
  static std::optional<Policy> Open();

  std::optional<Rule> Find(std::string_view name) const;
  std::vector<Rule> Rules() const;

  // Each is false when the store is unavailable, the rule is not there (first four), or the
  // change cannot be written. With owner, the first two also record it, in the same write.
  bool SetApplication(std::string_view name, std::string_view application, std::optional<Owner> owner = std::nullopt);
  bool SetEnabled(std::string_view name, bool enabled, std::optional<Owner> owner = std::nullopt);
  // Makes by the owner of the first rule of that name when the owner it records no longer runs.
  // Also false when the rule records no owner or its owner still runs (checked under the lock, so
  // of two runs that find the same dead owner only one takes over).
  bool TakeOver(std::string_view name, const Owner& by);
  // With only_if_application, removes the rule only while its program path is that one; with
  // only_if_owner, only while it records that owner or none (a rule written by an older run).
  // Both are checked under the same lock.
  bool Remove(std::string_view name, std::optional<std::string_view> only_if_application = std::nullopt,
              std::optional<Owner> only_if_owner = std::nullopt);
  bool Add(const Rule& rule);

 private:
  Policy() = default;
};

}  // namespace firewall
