#pragma once
// What spawn.cpp and child.cpp share: the clean signal state of every child, and the reaper of
// children nobody waits for.
#include <spawn.h>
#include <sys/types.h>

namespace process::detail {

// Sets up attr so that the child starts with an empty signal mask and default handling of every
// signal (the caller's thread may block or ignore signals that the child must see), together with
// extra_flags (POSIX_SPAWN_SETPGROUP, ...). 0, or the error of the posix_spawnattr call.
int SetCleanSignals(posix_spawnattr_t* attr, short extra_flags);

// Hands a child that nobody will wait for to the background reaper.
void AdoptChild(pid_t pid);

}  // namespace process::detail
