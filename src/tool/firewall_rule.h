#pragma once
// The installer's firewall allow rule for its own program ("Kestrio Installer", added during
// start-up, removed at shutdown), on the platform's rule store (platform/firewall). Neither
// operation reports a failure to its caller: a store that is unavailable leaves everything as it
// is, with one log line. Run on the main thread; the store itself is safe across processes.
#include <string_view>

// Makes the rule named name allow the program at path (Windows form): an existing rule gets the
// path and is enabled; when either change fails it is removed and made anew; without one, a new
// allow rule for all profiles is added. The rule records this run as its owner when this call adds
// or repairs it, or takes it over from an owner that has ended (a killed run). *changed (when
// given) tells whether this run now owns the rule, so that shutdown can leave a rule that another
// run owns, or one that records no owner.
void EnsureFirewallRule(std::u16string_view name, std::u16string_view path, bool* changed = nullptr);

// Removes the first rule of that name; a missing rule changes nothing.
void DeleteFirewallRule(std::u16string_view name);

// The same, only while the rule still allows the program at only_if_path (another installer may
// have taken the rule over for its own file since) and records this run as its owner, or none.
void DeleteFirewallRule(std::u16string_view name, std::u16string_view only_if_path);
