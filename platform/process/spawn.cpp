// Starting programs from argv (posix_spawn, no shell), waiting for them, and reaping the ones that
// are not waited for.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/process/process.h"
#include "platform/process/spawn_internal.h"
#include "platform/process/thread.h"
#include "platform/sysroot/sysroot.h"

// Turns a Windows-style start request into a Linux child process and reports failures as Windows
// error codes. Open sorts its target: programs go through Start and StartArgv to SpawnClean, while
// URLs and documents go to OpenWithDesktop, which hands them to a desktop opener. When root acts
// for another user, the opener takes a separate fork path, because the ids must change before
// exec. A child started here is either waited for at once or given to the reaper, not both, since
// its pid may be reused once it is collected.
extern char** environ;

namespace process {

namespace fs = std::filesystem;

// Takes errno values as well as the codes that posix_spawn returns directly. OpenWithDesktop
// depends on ENOENT and ENOTDIR keeping their own results, as it reads both as a missing opener.
uint32_t ErrnoToWindowsError(int err) {
  switch (err) {
    case 0: return kErrorSuccess;
    case ENOENT: return kErrorFileNotFound;
    case ENOTDIR: return kErrorPathNotFound;
    case EACCES:
    case EPERM:
    case EISDIR: return kErrorAccessDenied;
    case EMFILE:
    case ENFILE: return kErrorTooManyOpenFiles;
    case ENOMEM:
    case EAGAIN: return kErrorNotEnoughMemory;
    case E2BIG: return kErrorBadEnvironment;
    case EROFS: return kErrorWriteProtect;
    case ETXTBSY:
    case EBUSY: return kErrorSharingViolation;
    case EEXIST: return kErrorFileExists;
    case EINVAL: return kErrorInvalidParameter;
    case ENOSPC:
    case EDQUOT: return kErrorDiskFull;
    case ENOEXEC:
    case ELIBBAD: return kErrorBadExeFormat;
    case ENAMETOOLONG:
    case ELOOP: return kErrorFilenameExcedRange;
    default: return kErrorGenFailure;
  }
}

namespace {

// Collects the children nobody waits for, so none stays a zombie. One thread for the whole
// process: it polls a pidfd per child (a 100 ms WNOHANG sweep where pidfds are missing). The
// object is never destroyed, because its thread runs until the process ends.
class Reaper {
 public:
  static Reaper& Get() {
    static Reaper* r = new Reaper;
    return *r;
  }

  // Queues the pid, then wakes the thread. The push must come before the write: a thread woken
  // first could find the list empty and go back to sleep with the child unreaped.
  void Adopt(pid_t pid) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      incoming_.push_back(pid);
    }
    if (!running_) {
      // Without its thread the reaper still sweeps on every adoption.
      Sweep();
      return;
    }
    uint64_t one = 1;
    ssize_t w = ::write(efd_, &one, sizeof one);
    (void)w;
  }

 private:
  Reaper() {
    efd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (efd_ < 0) return;
    try {
      StartThread([this] { Loop(); }).detach();
      running_ = true;
    } catch (...) {
      running_ = false;
    }
  }

  // Reaps those of pids that have ended (or are not ours to wait for) and drops them.
  static void ReapEnded(std::vector<pid_t>& pids) {
    for (size_t k = 0; k < pids.size();) {
      pid_t r = ::waitpid(pids[k], nullptr, WNOHANG);
      if (r == 0) {
        ++k;
      } else {
        pids.erase(pids.begin() + static_cast<long>(k));
      }
    }
  }

  void Sweep() {
    std::lock_guard<std::mutex> lk(mu_);
    ReapEnded(incoming_);
  }

  void Loop() {
    // fds and pids run in parallel: slot 0 is the eventfd with a dummy pid, and a child's pidfd
    // and pid share one index, so both vectors must grow and shrink together.
    std::vector<pollfd> fds{{efd_, POLLIN, 0}};
    std::vector<pid_t> pids{0};
    std::vector<pid_t> swept;  // children without a pidfd
    for (;;) {
      // Nothing signals the end of a child in swept, so while there are some the thread wakes
      // every 100 ms to try them.
      int rc = ::poll(fds.data(), fds.size(), swept.empty() ? -1 : 100);
      // EINTR falls through: the revents were zeroed in the previous pass, so no old event is
      // handled twice.
      if (rc < 0 && errno != EINTR) {
        ::usleep(100 * 1000);
        continue;
      }
      if (fds[0].revents & POLLIN) {
        uint64_t v;
        // A read resets the counter to 0 and the next one fails with EAGAIN, ending the loop.
        // Draining must precede the swap: a pid queued in between raises a new wake-up, which a
        // later drain could swallow.
        while (::read(efd_, &v, sizeof v) > 0) {
        }
        std::vector<pid_t> fresh;
        {
          std::lock_guard<std::mutex> lk(mu_);
          fresh.swap(incoming_);
        }
        for (pid_t p : fresh) {
          // A child that has ended but was not waited for keeps its pid reserved, so p cannot have
          // come to mean another process by now.
          int fd = static_cast<int>(::syscall(SYS_pidfd_open, p, 0));
          if (fd >= 0) {
            fds.push_back({fd, POLLIN, 0});
            pids.push_back(p);
          } else {
            swept.push_back(p);
          }
        }
      }
      for (size_t k = 1; k < fds.size();) {
        if (fds[k].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
          while (::waitpid(pids[k], nullptr, 0) < 0 && errno == EINTR) {
          }
          ::close(fds[k].fd);
          fds.erase(fds.begin() + static_cast<long>(k));
          pids.erase(pids.begin() + static_cast<long>(k));
        } else {
          fds[k].revents = 0;
          ++k;
        }
      }
      fds[0].revents = 0;
      ReapEnded(swept);
    }
  }

  std::mutex mu_;
  std::vector<pid_t> incoming_;
  int efd_ = -1;
  bool running_ = false;
};

}  // namespace

namespace detail {

// The first non-zero rc skips the remaining steps, so both spawn objects are destroyed at one
// common exit. The posix_spawn functions return the error number instead of setting errno, so rc
// is what the caller has to map.
int SpawnClean(pid_t* pid, const std::string& file, const std::vector<std::string>& args, bool own_group,
               const std::function<int(posix_spawn_file_actions_t*)>& add_actions) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  if (int rc = posix_spawn_file_actions_init(&fa)) return rc;
  if (int rc = posix_spawnattr_init(&attr)) {
    posix_spawn_file_actions_destroy(&fa);
    return rc;
  }
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  int rc = add_actions ? add_actions(&fa) : 0;
  if (!rc) rc = posix_spawnattr_setsigmask(&attr, &none);
  if (!rc) rc = posix_spawnattr_setsigdefault(&attr, &all);
  if (!rc && own_group) {
    rc = posix_spawnattr_setpgroup(&attr, 0);
    flags = static_cast<short>(flags | POSIX_SPAWN_SETPGROUP);
  }
  if (!rc) rc = posix_spawnattr_setflags(&attr, flags);
  if (!rc) rc = posix_spawnp(pid, file.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  return rc;
}

void AdoptChild(pid_t pid) { Reaper::Get().Adopt(pid); }

}  // namespace detail

namespace {

bool HasSeparatorOrDrive(std::string_view s) {
  return s.find('\\') != std::string_view::npos || s.find('/') != std::string_view::npos ||
         (s.size() >= 2 && s[1] == ':');
}

// Folds A-Z in s alone, so suffix must be given in lower case.
bool EndsWithNoCase(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  for (size_t k = 0; k < suffix.size(); ++k) {
    char a = s[s.size() - suffix.size() + k];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != suffix[k]) return false;
  }
  return true;
}

// Exit code 3 gives 3, and death by signal 9 gives 128 + 9 = 137, as shells report it. A wait that
// fails for a reason other than EINTR gives 0.
uint32_t WaitExitCode(pid_t pid) {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return 0;
  }
  if (WIFEXITED(status)) return static_cast<uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return 128u + static_cast<uint32_t>(WTERMSIG(status));
  return 0;
}

// The folder change is a file action, carried out in the child before exec, so this process keeps
// its own working directory. exit_code is filled in only with wait; otherwise the pid belongs to
// the reaper and must not be waited for elsewhere.
StartResult StartArgv(const std::string& file, std::vector<std::string> args, bool wait,
                      const std::string& chdir_to) {
  StartResult res;
  pid_t pid = 0;
  int rc = detail::SpawnClean(&pid, file, args, false, [&](posix_spawn_file_actions_t* fa) {
    return chdir_to.empty() ? 0 : posix_spawn_file_actions_addchdir_np(fa, chdir_to.c_str());
  });
  if (rc != 0) {
    res.error = ErrnoToWindowsError(rc);
    return res;
  }
  res.pid = pid;
  if (wait) {
    res.exit_code = WaitExitCode(pid);
  } else {
    detail::AdoptChild(pid);
  }
  return res;
}

// Host folder for the child, or an error code when it is not a folder.
uint32_t NativeWorkingDir(std::string_view working_dir, std::string* out) {
  // Cleared first, so an error or an empty working_dir leaves *out empty, which StartArgv takes as
  // no folder change.
  out->clear();
  if (working_dir.empty()) return 0;
  fs::path p = sysroot::ToNative(working_dir);
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return errno == ENOENT ? kErrorDirectory : ErrnoToWindowsError(errno);
  if (!S_ISDIR(st.st_mode)) return kErrorDirectory;
  *out = p.string();
  return 0;
}

std::string NativeProgram(std::string_view program) {
  // A bare name stays a name, so posix_spawnp looks it up in PATH.
  if (!HasSeparatorOrDrive(program)) return std::string(program);
  return sysroot::ToNative(program).string();
}

}  // namespace

StartResult Start(std::string_view program, std::string_view command_line, bool wait,
                  std::string_view working_dir) {
  StartResult res;
  if (program.empty()) {
    res.error = kErrorFileNotFound;
    return res;
  }
  std::string wd;
  if (uint32_t e = NativeWorkingDir(working_dir, &wd)) {
    res.error = e;
    return res;
  }
  std::string file = NativeProgram(program);
  // argv[0] is the translated name that is started; the split arguments follow it, so command_line
  // must not repeat the program.
  std::vector<std::string> args{file};
  for (auto& a : SplitCommandLine(command_line)) args.push_back(std::move(a));
  return StartArgv(file, std::move(args), wait, wd);
}

namespace {

// The user who started the program through sudo or pkexec, when it runs as root.
std::optional<uid_t> InvokingUser() {
  if (::geteuid() != 0) return std::nullopt;
  for (const char* var : {"PKEXEC_UID", "SUDO_UID"}) {
    const char* v = std::getenv(var);
    if (!v || !*v) continue;
    char* end = nullptr;
    errno = 0;
    unsigned long uid = std::strtoul(v, &end, 10);
    // Nothing may follow the digits: 1000 passes, 1000x fails. 0 is root itself, and 4294967295 is
    // (uid_t)-1, not a user. A rejected value moves on to the next variable.
    if (errno == 0 && end && *end == '\0' && uid != 0 && uid < 0xFFFFFFFFul) return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}

// PATH lookup for a bare name (the child must not search after it changed user).
std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t pos = 0;
  // The <= lets a trailing colon give one last empty entry, which means the current directory.
  while (pos <= dirs.size()) {
    size_t colon = dirs.find(':', pos);
    if (colon == std::string::npos) colon = dirs.size();
    std::string dir = dirs.substr(pos, colon - pos);
    pos = colon + 1;
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// Starts argv as another user (not waited for): the desktop of a program run as root belongs to
// the user who started it, and a browser must not run as root.
// In a forked child before exec (async-signal-safe): every signal back to its default action,
// so the program starts as if from a shell, whatever handlers the installer set.
void DefaultSignalsInChild() {
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
  }
}

// The parent's half of a fork-and-exec whose child reports a failure before or at exec on the
// report pipe: restores the signal mask and reads that pipe. False with res.error set when the
// fork failed or the child reported (it is reaped); true with res.pid when the program runs.
bool AwaitExec(pid_t pid, int fork_errno, const sigset_t& old_mask, int report[2], StartResult& res) {
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    res.error = ErrnoToWindowsError(fork_errno);
    return false;
  }
  int child_err = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_err, sizeof child_err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_err)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    res.error = ErrnoToWindowsError(child_err);
    return false;
  }
  res.pid = pid;
  return true;
}

StartResult StartAsUser(uid_t uid, const std::vector<std::string>& args) {
  StartResult res;
  const std::string program = FindProgram(args[0]);
  if (program.empty()) {
    res.error = kErrorFileNotFound;
    return res;
  }
  std::vector<char> pw_buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, pw_buf.data(), pw_buf.size(), &found) != 0 || !found) {
    res.error = kErrorAccessDenied;
    return res;
  }
  const gid_t gid = pw.pw_gid;
  int ngroups = 64;
  std::vector<gid_t> groups(static_cast<size_t>(ngroups));
  if (::getgrouplist(pw.pw_name, gid, groups.data(), &ngroups) < 0) {
    groups.resize(static_cast<size_t>(ngroups));
    if (::getgrouplist(pw.pw_name, gid, groups.data(), &ngroups) < 0) ngroups = 0;
  }
  groups.resize(static_cast<size_t>(ngroups > 0 ? ngroups : 0));
  // The user's own names for HOME, USER and LOGNAME; everything else (the display, the session
  // bus) as this process has it.
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    if (kv.rfind("HOME=", 0) == 0 || kv.rfind("USER=", 0) == 0 || kv.rfind("LOGNAME=", 0) == 0) continue;
    env.emplace_back(kv);
  }
  env.push_back(std::string("HOME=") + pw.pw_dir);
  env.push_back(std::string("USER=") + pw.pw_name);
  env.push_back(std::string("LOGNAME=") + pw.pw_name);
  std::vector<char*> envp, argv;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args_copy = args;
  for (auto& a : args_copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  int report[2];  // the child's exec error, if any
  if (::pipe2(report, O_CLOEXEC) != 0) {
    res.error = ErrnoToWindowsError(errno);
    return res;
  }
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::close(report[0]);
    DefaultSignalsInChild();
    sigset_t none;
    sigemptyset(&none);
    int err = 0;
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0 ||
        ::setuid(0) == 0) {
      err = errno ? errno : EPERM;
    } else {
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(program.c_str(), argv.data(), envp.data());
      err = errno;
    }
    ssize_t w = ::write(report[1], &err, sizeof err);
    (void)w;
    ::_exit(127);
  }
  if (!AwaitExec(pid, errno, old, report, res)) return res;
  detail::AdoptChild(pid);
  return res;
}

}  // namespace

StartResult StartTiedAndWait(std::string_view program, std::string_view command_line,
                             std::string_view working_dir) {
  StartResult res;
  if (program.empty()) {
    res.error = kErrorFileNotFound;
    return res;
  }
  std::string wd;
  if (uint32_t e = NativeWorkingDir(working_dir, &wd)) {
    res.error = e;
    return res;
  }
  std::vector<std::string> args{NativeProgram(program)};
  for (auto& a : SplitCommandLine(command_line)) args.push_back(std::move(a));
  const std::string file = FindProgram(args[0]);
  if (file.empty()) {
    res.error = kErrorFileNotFound;
    return res;
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int report[2];  // the child's error before or at exec, if any
  if (::pipe2(report, O_CLOEXEC) != 0) {
    res.error = ErrnoToWindowsError(errno);
    return res;
  }
  const pid_t parent = ::getpid();
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::close(report[0]);
    DefaultSignalsInChild();
    int err = 0;
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
      err = errno;
    } else if (::getppid() != parent) {
      ::_exit(128 + SIGKILL);  // the installer died before the signal was armed
    } else if (!wd.empty() && ::chdir(wd.c_str()) != 0) {
      err = errno;
    } else {
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(file.c_str(), argv.data(), environ);
      err = errno;
    }
    ssize_t w = ::write(report[1], &err, sizeof err);
    (void)w;
    ::_exit(127);
  }
  if (!AwaitExec(pid, errno, old, report, res)) return res;
  res.exit_code = WaitExitCode(pid);
  return res;
}

// Success means that the opener started, not that it could show the target, as its exit code goes
// to the reaper unseen.
uint32_t OpenWithDesktop(std::string_view url_or_path) {
  if (url_or_path.empty()) return kErrorFileNotFound;
  std::string opener = sysroot::Setting("url_opener");
  if (opener.empty()) opener = "xdg-open";
  std::vector<std::string> args{opener, std::string(url_or_path)};
  const std::optional<uid_t> user = InvokingUser();
  StartResult r = user ? StartAsUser(*user, args) : StartArgv(opener, std::move(args), false, {});
  if (r.error == kErrorFileNotFound || r.error == kErrorPathNotFound) return kErrorNoAssociation;
  return r.error;
}

// For a URL or a document the result carries just the error: pid and exit_code keep their
// defaults, and parameters and wait play no part.
StartResult Open(std::string_view target, std::string_view parameters, bool wait,
                 std::string_view working_dir) {
  StartResult res;
  if (target.empty()) {
    res.error = kErrorFileNotFound;
    return res;
  }
  if (IsUrl(target)) {
    res.error = OpenWithDesktop(target);
    return res;
  }
  if (!HasSeparatorOrDrive(target)) return Start(target, parameters, wait, working_dir);

  fs::path native = sysroot::ToNative(target);
  if (native.is_relative() && !working_dir.empty()) native = sysroot::ToNative(working_dir) / native;
  struct stat st;
  if (::stat(native.c_str(), &st) != 0) {
    res.error = ErrnoToWindowsError(errno);
    return res;
  }
  // Any of the three execute bits is enough, even one that does not apply to this user; a refusal
  // then comes from the spawn.
  const bool program = S_ISREG(st.st_mode) &&
                       (EndsWithNoCase(target, ".exe") || EndsWithNoCase(target, ".com") ||
                        (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)));
  if (!program) {
    std::error_code ec;
    // An absolute path starts with '/', so the opener cannot read it as an option.
    fs::path abs = fs::absolute(native, ec);
    res.error = OpenWithDesktop((ec ? native : abs).string());
    return res;
  }
  return Start(target, parameters, wait, working_dir);
}

}  // namespace process
