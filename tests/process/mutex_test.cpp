// Named mutexes: exclusive holding, namespaces and safe file names, release on the holder's
// death, and other users' lock files.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/process/process.h"
#include "platform/sysroot/sysroot.h"
#include "support/process_util.h"
#include "support/test_sysroot.h"

namespace {

namespace fs = std::filesystem;
using Status = process::NamedMutex::Status;
using kestrio::test::FixturePath;
using kestrio::test::TestSysroot;
using kestrio::test::WaitForFileText;

// The objects all live in one process, so exclusion has to work between NamedMutex objects and not
// merely between processes. A refused object is left unowned and can try again later, as b does
// after a releases.
TEST(NamedMutex, OneHolderAtATime) {
  TestSysroot root;
  process::NamedMutex a, b;
  EXPECT_EQ(a.TryCreate("Global\\KestrioInstaller.exe"), Status::kCreated);
  EXPECT_TRUE(a.owned());
  EXPECT_EQ(b.TryCreate("Global\\KestrioInstaller.exe"), Status::kAlreadyExists);
  EXPECT_FALSE(b.owned());
  // Another name, and the same name in the Local namespace, are other mutexes.
  process::NamedMutex c, d;
  EXPECT_EQ(c.TryCreate("Global\\KestrioInstaller.exe-2000"), Status::kCreated);
  EXPECT_EQ(d.TryCreate("Local\\KestrioInstaller.exe"), Status::kCreated);
  a.Release();
  EXPECT_EQ(b.TryCreate("Global\\KestrioInstaller.exe"), Status::kCreated);
  // Moving keeps the lock.
  process::NamedMutex e = std::move(b);
  EXPECT_TRUE(e.owned());
  // Had the move dropped the lock, or left it to die with b, this would be kCreated.
  EXPECT_EQ(a.TryCreate("Global\\KestrioInstaller.exe"), Status::kAlreadyExists);
}

TEST(NamedMutex, LockFilesAreSafeNamesInTheirNamespace) {
  TestSysroot root;
  const fs::path global = sysroot::ObjectDir("Global");
  const fs::path local = sysroot::ObjectDir("Local");
  EXPECT_NE(global, local);
  struct Case {
    const char* name;
    fs::path dir;
    const char* file;
  };
  // The namespace prefix is matched without regard to case, and a name without one goes to Local.
  // Characters that would change the path are written as % and two hex digits: "a/b\c" becomes
  // "a%2Fb%5Cc". The percent sign is encoded too, so a name that already contains "%2F" cannot
  // land on the file of one containing "/". Encoding the first dot turns ".." into "%2E.", which
  // no longer climbs to the parent folder, and an empty name gets "%00" so that it still has a
  // file.
  const Case cases[] = {
      {"Global\\KestrioInstaller.exe", global, "KestrioInstaller.exe.lock"},
      {"global\\x", global, "x.lock"},
      {"Local\\x", local, "x.lock"},
      {"x", local, "x.lock"},
      {"Global\\..", global, "%2E..lock"},
      {"Global\\a/b\\c", global, "a%2Fb%5Cc.lock"},
      {"Global\\", global, "%00.lock"},
      {"Global\\100%", global, "100%25.lock"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(process::NamedObjectPath(c.name, ".lock"), c.dir / c.file) << c.name;
  }
  // A long name stays a short file name and still tells names apart.
  std::string long_a = "Global\\" + std::string(300, 'a');
  std::string long_b = long_a + "b";
  auto pa = process::NamedObjectPath(long_a, ".lock");
  EXPECT_EQ(pa.parent_path(), global);
  // Linux file systems commonly limit a name to 255 bytes, which 300 letters plus ".lock" would
  // exceed.
  EXPECT_LT(pa.filename().string().size(), 200u);
  // The two names differ only in their last character, so plain truncation would map both to one
  // file and make unrelated mutexes block each other.
  EXPECT_NE(pa, process::NamedObjectPath(long_b, ".lock"));

  process::NamedMutex m;
  ASSERT_EQ(m.TryCreate("Global\\a/b\\..\\c"), Status::kCreated);
  struct stat st;
  ASSERT_EQ(::stat(process::NamedObjectPath("Global\\a/b\\..\\c", ".lock").c_str(), &st), 0);
  // Only the owner may open the lock file; group and others get no access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(NamedMutex, TwoRootsNeverMeet) {
  TestSysroot first;
  process::NamedMutex a;
  ASSERT_EQ(a.TryCreate("Global\\shared-name"), Status::kCreated);
  {
    // The newer root is the active one until this block ends, so the same name leads to a
    // different lock file. Being declared after it, b is destroyed first and lets go of its lock
    // while the root still exists. Afterwards the first root is active again, where a still holds
    // the name.
    TestSysroot second;
    process::NamedMutex b;
    EXPECT_EQ(b.TryCreate("Global\\shared-name"), Status::kCreated);
  }
  process::NamedMutex c;
  EXPECT_EQ(c.TryCreate("Global\\shared-name"), Status::kAlreadyExists);
}

TEST(NamedMutex, FreeTheMomentItsHolderIsKilled) {
  TestSysroot root;
  const fs::path out = root.path() / "helper.txt";
  ::setenv("HELPER_MUTEX", "killed-holder", 1);
  ::setenv("HELPER_OUT", out.c_str(), 1);
  ::setenv("HELPER_SLEEP_MS", "20000", 1);
  // The helper takes its instructions from the environment it inherits, so the variables must be
  // set before this call and can be cleared right after it.
  auto r = process::Start(sysroot::FromNative(FixturePath("LongNamedTestHelper.exe")), "", false);
  ::unsetenv("HELPER_MUTEX");
  ::unsetenv("HELPER_OUT");
  ::unsetenv("HELPER_SLEEP_MS");
  ASSERT_EQ(r.error, 0u);
  auto h = process::OpenProcess(r.pid);
  ASSERT_TRUE(h.valid());
  // Waiting for the helper's report avoids a race: trying sooner could take the mutex before the
  // helper does.
  ASSERT_EQ(WaitForFileText(out), "0");  // the helper holds it

  process::NamedMutex m;
  EXPECT_EQ(m.TryCreate("Global\\killed-holder"), Status::kAlreadyExists);
  ASSERT_TRUE(h.Terminate());
  // Killing is asynchronous, and the lock is only sure to be gone once the process has ended. The
  // 10 second limit is shorter than the helper's 20 second sleep.
  ASSERT_TRUE(h.WaitForExit(10000));
  EXPECT_EQ(m.TryCreate("Global\\killed-holder"), Status::kCreated);
}

TEST(NamedMutex, SymbolicLinkAtTheLockPathIsRefused) {
  TestSysroot root;
  const fs::path target = root.path() / "victim";
  kestrio::test::WriteFile(target, "keep");
  const fs::path lock = process::NamedObjectPath("Global\\linked", ".lock");
  fs::create_symlink(target, lock);
  process::NamedMutex m;
  // Following the link would lock, and perhaps alter, a file outside the lock folder, so the
  // attempt must fail and leave the target's text as it was.
  EXPECT_EQ(m.TryCreate("Global\\linked"), Status::kAccessDenied);
  EXPECT_EQ(kestrio::test::ReadFile(target), "keep");
}

// Needs root: the lock file is handed to another user.
TEST(NamedMutex, AnotherUsersLockFileIsRefusedWhileHeldAndReplacedWhenStale) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  TestSysroot root;
  const fs::path lock = process::NamedObjectPath("Global\\other-user", ".lock");
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::fchown(fd, 65534, 65534), 0);
  // An flock lock belongs to the open file, not to the process, so this descriptor conflicts with
  // the one the mutex opens even though both are in this test.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);  // "their" holder

  process::NamedMutex m;
  EXPECT_EQ(m.TryCreate("Global\\other-user"), Status::kAccessDenied);
  EXPECT_EQ(m.error(), process::kErrorAccessDenied);
  struct stat st;
  ASSERT_EQ(::stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);  // untouched while held

  ::close(fd);  // their holder ends; the file stays behind
  // Closing the only descriptor released the lock, so the leftover file no longer blocks anyone.
  // The path is examined anew because the file there must now belong to this user.
  EXPECT_EQ(m.TryCreate("Global\\other-user"), Status::kCreated);
  ASSERT_EQ(::stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  process::NamedMutex again;
  // Shows that the lock sits on the file now found at the path; a lock on a file no longer there
  // would let a second holder in.
  EXPECT_EQ(again.TryCreate("Global\\other-user"), Status::kAlreadyExists);
}

}  // namespace
