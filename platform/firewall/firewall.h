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
// Test seam: machine.json {"firewall": {"refuse": ["set_application", "set_enabled", "remove",
// "add"]}} makes the named operations fail, as a policy that denies a change does.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace firewall {

inline constexpr int32_t kAllProfiles = 0x7FFFFFFF;  // NET_FW_PROFILE2_ALL

struct Rule {
  std::string name;         // UTF-8
  std::string application;  // the program's path, Windows form, UTF-8
  bool enabled = true;
  std::string action = "allow";
  std::string direction = "in";
  std::string protocol = "any";
  int32_t profiles = kAllProfiles;
};

class Policy {
 public:
  // The store of the current system root, or nullopt when it is unavailable: firewall.json (or
  // its lock) cannot be opened or is not a rule store. An unreadable store is never overwritten.
  static std::optional<Policy> Open();

  std::optional<Rule> Find(std::string_view name) const;
  std::vector<Rule> Rules() const;

  // Each is false when the store is unavailable, the rule is not there (first three), or the
  // change cannot be written.
  bool SetApplication(std::string_view name, std::string_view application);
  bool SetEnabled(std::string_view name, bool enabled);
  // With only_if_application, removes the rule only while its program path is that one (checked
  // under the same lock).
  bool Remove(std::string_view name, std::optional<std::string_view> only_if_application = std::nullopt);
  bool Add(const Rule& rule);

 private:
  Policy() = default;
};

}  // namespace firewall
