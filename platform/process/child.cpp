// Tools started from argv with their standard streams redirected: pipes, /dev/null or the
// caller's descriptors, an optional process group of their own, and a bounded wait that kills.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "platform/process/process.h"
#include "platform/process/spawn_internal.h"

namespace process {

namespace {

using Clock = std::chrono::steady_clock;

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The child's ends of its pipes, closed in this process once the child holds them.
struct ChildEnds {
  int fd[3] = {-1, -1, -1};
  ~ChildEnds() {
    for (int& f : fd) CloseFd(f);
  }
};

// Connects the child's descriptor target (0, 1 or 2) as s says; theirs is its end of a kPipe.
int AddStream(posix_spawn_file_actions_t* fa, int target, const ChildStream& s, int theirs) {
  switch (s.kind) {
    case ChildStream::Kind::kNull:
      return posix_spawn_file_actions_addopen(fa, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    case ChildStream::Kind::kPipe:
      return posix_spawn_file_actions_adddup2(fa, theirs, target);
    case ChildStream::Kind::kFd:
      return posix_spawn_file_actions_adddup2(fa, s.fd, target);
    case ChildStream::Kind::kAsStdout:
      return target == 2 ? posix_spawn_file_actions_adddup2(fa, 1, 2) : EINVAL;
  }
  return EINVAL;
}

int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

}  // namespace

int ChildEnd::exit_code() const {
  if (killed || !reaped || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

Child::~Child() { Reset(); }

Child::Child(Child&& o) noexcept
    : pid_(o.pid_), in_(o.in_), out_(o.out_), err_(o.err_), pidfd_(o.pidfd_), reaped_(o.reaped_), end_(o.end_) {
  o.pid_ = 0;
  o.in_ = o.out_ = o.err_ = o.pidfd_ = -1;
  o.reaped_ = false;
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    Reset();
    pid_ = o.pid_;
    in_ = o.in_;
    out_ = o.out_;
    err_ = o.err_;
    pidfd_ = o.pidfd_;
    reaped_ = o.reaped_;
    end_ = o.end_;
    o.pid_ = 0;
    o.in_ = o.out_ = o.err_ = o.pidfd_ = -1;
    o.reaped_ = false;
  }
  return *this;
}

void Child::Reset() {
  CloseFd(in_);
  CloseFd(out_);
  CloseFd(err_);
  CloseFd(pidfd_);
  if (pid_ > 0 && !reaped_) detail::AdoptChild(pid_);
  pid_ = 0;
  reaped_ = false;
  end_ = {};
}

void Child::CloseStdin() { CloseFd(in_); }

std::optional<ChildEnd> Child::TryWait() {
  if (pid_ <= 0 || reaped_) return end_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return std::nullopt;
  // Any other failure means it is no longer ours to wait for (reaped elsewhere): ended, status lost.
  reaped_ = true;
  end_.reaped = r == pid_;
  end_.status = r == pid_ ? status : 0;
  return end_;
}

ChildEnd Child::Kill(bool group) {
  // Once reaped its pid may belong to another process: no signal then.
  if (pid_ <= 0 || reaped_) return end_;
  if (group) ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  reaped_ = true;
  end_.reaped = r == pid_;
  end_.killed = true;
  end_.status = r == pid_ ? status : 0;
  return end_;
}

ChildEnd Child::Wait(std::chrono::milliseconds limit, bool kill_group) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (auto end = TryWait()) return *end;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Kill(kill_group);
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(20)));
    }
  }
}

int StartChild(const std::vector<std::string>& argv, const ChildOptions& options, Child* child) {
  *child = Child();
  if (argv.empty()) return EINVAL;
  Child made;
  ChildEnds theirs;
  const ChildStream* streams[3] = {&options.in, &options.out, &options.err};
  int* ours[3] = {&made.in_, &made.out_, &made.err_};
  for (int k = 0; k < 3; ++k) {
    if (streams[k]->kind != ChildStream::Kind::kPipe) continue;
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return errno;
    // The child reads its stdin end and writes the others.
    *ours[k] = k == 0 ? p[1] : p[0];
    theirs.fd[k] = k == 0 ? p[0] : p[1];
  }

  pid_t pid = 0;
  const int rc = detail::SpawnClean(&pid, argv[0], argv, options.own_group, [&](posix_spawn_file_actions_t* fa) {
    int err = 0;
    for (int k = 0; k < 3 && !err; ++k) err = AddStream(fa, k, *streams[k], theirs.fd[k]);
    if (!err && options.close_other_fds) err = posix_spawn_file_actions_addclosefrom_np(fa, 3);
    return err;
  });
  if (rc != 0) return rc;
  made.pid_ = pid;
  made.pidfd_ = PidfdOpen(pid);
  *child = std::move(made);
  return 0;
}

}  // namespace process
