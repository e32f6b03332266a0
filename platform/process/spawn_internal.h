#pragma once
// What spawn.cpp and child.cpp share: the start of a child with a clean signal state, and the
// reaper of children nobody waits for.
#include <spawn.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace process::detail {

// posix_spawnp of file (looked up in PATH when it has no '/') with args and this environment.
// The child starts with an empty signal mask and default handling of every signal (the caller's
// thread may block or ignore signals that the child must see), with own_group in a process group
// of its own; add_actions (may be empty) adds the file actions and returns 0 or their error.
// 0 with *pid set, or the error.
int SpawnClean(pid_t* pid, const std::string& file, const std::vector<std::string>& args, bool own_group,
               const std::function<int(posix_spawn_file_actions_t*)>& add_actions);

// Hands a child that nobody will wait for to the background reaper.
void AdoptChild(pid_t pid);

}  // namespace process::detail
