#pragma once
// Checks that rest on file permissions prove nothing under root, who passes every permission
// check. A test that makes such checks starts with KESTRIO_UNPRIVILEGED_ONLY(): run as root, it
// runs the same test again in a child process as the unprivileged user 65534 (setpriv, no
// groups) and takes that child's result; run as any other user it simply goes on. When the
// child cannot be started (no setpriv, or the test program out of that user's reach), the test
// is skipped and its output says why.

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace kestrio::test {

struct UnprivilegedRun {
  std::string skipped;  // why the child could not run ("" when it ran)
  int exit_code = -1;
  std::string output;   // the child's output, for the failure message
};

// Runs the current test again as uid/gid 65534 in a child process.
UnprivilegedRun RerunCurrentTestUnprivileged();

}  // namespace kestrio::test

#define KESTRIO_UNPRIVILEGED_ONLY()                                                                  \
  do {                                                                                              \
    if (::geteuid() == 0) {                                                                         \
      const ::kestrio::test::UnprivilegedRun kestrio_run_ = ::kestrio::test::RerunCurrentTestUnprivileged(); \
      if (!kestrio_run_.skipped.empty()) GTEST_SKIP() << kestrio_run_.skipped;                     \
      EXPECT_EQ(kestrio_run_.exit_code, 0) << "the test as uid 65534:\n" << kestrio_run_.output;    \
      return;                                                                                       \
    }                                                                                               \
  } while (0)
