#pragma once
// Helpers for tests that start processes: waiting for a file a child writes, and for a child to
// be gone (reaped, not a zombie).

#include <filesystem>
#include <string>

namespace kestrio::test {

// Polls until the file exists and is not empty, then returns its bytes ("" after timeout_ms).
std::string WaitForFileText(const std::filesystem::path& p, int timeout_ms = 10000);

// The state letter of /proc/<pid>/stat ('R', 'S', 'Z' ...), or 0 when there is no such process.
char ProcessState(int pid);

// Polls until /proc/<pid> is gone; false when the process is still there (e.g. a zombie) after
// timeout_ms.
bool WaitUntilGone(int pid, int timeout_ms = 10000);

}  // namespace kestrio::test
