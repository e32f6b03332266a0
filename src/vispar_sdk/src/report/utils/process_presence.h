#pragma once
// Process presence: which live processes have announced themselves under a name. It plays the part
// of a named mutex that every process opens and keeps until it exits, where "already exists" tells
// a process that another one of its kind is running.
//
// A lock file "<name>.presence" in the system root's object folder carries an open-file-description
// lock: each present process holds a shared lock for its lifetime. A newcomer that gets the
// exclusive lock is alone, runs its first-process work while still holding it (so that nobody
// joins half-way) and then turns the lock into a shared one without releasing it. Locks go away
// with the process that held them, so a crashed process never counts as present.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace utils {

enum class Presence {
  kFirst,   // no other live process had joined; the first-process work has run
  kJoined,  // another live process (or this one, earlier) had joined already
  kFailed,  // the lock file could not be used
};

// Joins the presence of name ("Global" or "Local" namespace of the system root). The name becomes
// part of a file name: characters other than letters, digits, "-", "_" and "." are replaced.
// on_first may be empty. A process that is doing its first-process work is waited for at most
// max_wait; after that the caller goes on as kJoined without holding the presence.
Presence JoinPresence(std::string_view ns, std::string_view name,
                      const std::function<void()>& on_first,
                      std::chrono::milliseconds max_wait = std::chrono::seconds(5));

// When this process has joined name and no other live process holds it, runs on_last (still
// holding the presence, so nobody joins meanwhile) and returns true. Meant for the process's exit.
bool LeavePresenceIfLast(std::string_view ns, std::string_view name,
                         const std::function<void()>& on_last);

}  // namespace utils
