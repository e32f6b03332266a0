// POSIX shared-memory backend of the channel kit. The layout and the locking rules are described
// in segment.h.

#include "platform/channel/channel.h"

#include <fcntl.h>
#include <signal.h>
#include <linux/futex.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <thread>

#include <openssl/evp.h>

#include "platform/channel/segment.h"
#include "platform/process/process.h"
#include "platform/sysroot/sysroot.h"

namespace channel {

namespace detail {

std::string SegmentName(std::string_view tag, Namespace ns, std::string_view name) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string enc;
  enc.reserve(name.size());
  for (unsigned char c : name) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
        c == '_' || c == '-') {
      enc.push_back(static_cast<char>(c));
    } else {
      enc.push_back('%');
      enc.push_back(kHex[c >> 4]);
      enc.push_back(kHex[c & 15]);
    }
  }
  // File names in /dev/shm are limited to 255 bytes; the prefix takes at most about 50.
  if (enc.size() > 200) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(name.data(), name.size(), md, &len, EVP_sha256(), nullptr);
    enc = "~";
    for (unsigned int i = 0; i < len; ++i) {
      enc.push_back(kHex[md[i] >> 4]);
      enc.push_back(kHex[md[i] & 15]);
    }
  }
  std::string out = "/kestrio.";
  out += tag;
  out += ns == Namespace::Global ? ".G." : ".L" + std::to_string(::geteuid()) + ".";
  out += enc;
  return out;
}

std::string SegmentName(Namespace ns, std::string_view name) { return SegmentName(sysroot::NamespaceTag(), ns, name); }

std::string SegmentPath(const std::string& segment_name) { return "/dev/shm" + segment_name; }

}  // namespace detail

using namespace detail;

namespace {

using Clock = std::chrono::steady_clock;
// A lock that is free takes microseconds; this bounds the wait behind a peer that hangs.
constexpr auto kLockFloor = std::chrono::milliseconds(250);
// Bound for connecting while peers set up or remove the segment.
constexpr auto kAttachWait = std::chrono::milliseconds(500);

void FutexWait(std::atomic<uint32_t>* word, uint32_t expected, Clock::duration rel) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(rel).count();
  if (ns <= 0) return;
  timespec ts;
  ts.tv_sec = static_cast<time_t>(ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  // Shared (not private) futex: the waiters are in other processes.
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT, expected, &ts, nullptr, 0);
}

void FutexWakeAll(std::atomic<uint32_t>* word) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

enum class Lock { Ok, Busy };

// Whether the process that holds a lock has ended (a zombie counts as ended: it holds nothing).
bool HolderGone(uint32_t pid) {
  if (pid == 0) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return errno == ESRCH;
  char path[40];
  std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  char buf[512];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  // "pid (name) S ...": the state follows the last ')'.
  const char* close = std::strrchr(buf, ')');
  return close && close[1] == ' ' && (close[2] == 'Z' || close[2] == 'X');
}

// Takes the header lock by the deadline. Called under a SIGBUS guard (it touches the mapping).
Lock LockHeader(Header* h, uint32_t self, Clock::time_point deadline) {
  uint32_t v = 0;
  if (h->lock.compare_exchange_strong(v, self, std::memory_order_acquire, std::memory_order_relaxed)) return Lock::Ok;
  for (;;) {
    // Once others may wait, whoever takes the lock keeps the waiters bit, so that its release
    // wakes the next one.
    const uint32_t holder = v & ~kLockWaiters;
    if (v == 0 || (holder != self && HolderGone(holder))) {
      // A holder that died inside a critical section left the header usable: a record is
      // published by moving write_pos last, and every operation checks the positions first.
      if (h->lock.compare_exchange_strong(v, self | kLockWaiters, std::memory_order_acquire,
                                          std::memory_order_relaxed))
        return Lock::Ok;
      continue;
    }
    if ((v & kLockWaiters) == 0) {
      if (!h->lock.compare_exchange_strong(v, v | kLockWaiters, std::memory_order_relaxed)) continue;
      v |= kLockWaiters;
    }
    const auto now = Clock::now();
    if (now >= deadline) return Lock::Busy;
    // In slices, so that a holder that died is noticed soon.
    FutexWait(&h->lock, v, std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(10)));
    v = h->lock.load(std::memory_order_relaxed);
  }
}

void Unlock(Header* h) {
  if (h->lock.exchange(0, std::memory_order_release) & kLockWaiters)
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&h->lock), FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

uint8_t* Ring(Header* h) { return reinterpret_cast<uint8_t*>(h) + kHeaderBytes; }

void CopyOut(Header* h, uint64_t pos, void* dst, std::size_t n) {
  const std::size_t off = static_cast<std::size_t>(pos & (kRingBytes - 1));
  const std::size_t first = std::min(n, kRingBytes - off);
  std::memcpy(dst, Ring(h) + off, first);
  std::memcpy(static_cast<uint8_t*>(dst) + first, Ring(h), n - first);
}

void CopyIn(Header* h, uint64_t pos, const void* src, std::size_t n) {
  const std::size_t off = static_cast<std::size_t>(pos & (kRingBytes - 1));
  const std::size_t first = std::min(n, kRingBytes - off);
  std::memcpy(Ring(h) + off, src, first);
  std::memcpy(Ring(h), static_cast<const uint8_t*>(src) + first, n - first);
}

// The record at pos, when it is whole and lies before write_pos.
bool ReadRecordHead(Header* h, uint64_t pos, RecordHead* rh) {
  uint64_t write = h->write_pos;
  if (pos >= write || write - pos < sizeof(RecordHead)) return false;
  CopyOut(h, pos, rh, sizeof(RecordHead));
  if (rh->check != (rh->size ^ kRecordMark) || rh->size > kMaxMessageBytes) return false;
  return RecordBytes(rh->size) <= write - pos;
}

// Brings positions that another process damaged back into range (caller holds the lock).
void CheckPositions(Header* h) {
  // Honest positions never get near this (it takes 2^62 bytes sent); past it they could wrap.
  constexpr uint64_t kPositionLimit = uint64_t{1} << 62;
  if (h->write_pos > kPositionLimit) {
    h->write_pos = h->oldest_pos = 0;
    for (Slot& s : h->slots) s.read_pos = 0;
  }
  if (h->oldest_pos > h->write_pos || h->write_pos - h->oldest_pos > kRingBytes) h->oldest_pos = h->write_pos;
}

void ClampReader(Header* h, Slot& s) {
  if (s.read_pos > h->write_pos) s.read_pos = h->write_pos;
  if (s.read_pos < h->oldest_pos) s.read_pos = h->oldest_pos;
}

struct flock SlotLock(int slot, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(kSegmentBytes) + slot;
  fl.l_len = 1;
  fl.l_pid = 0;
  return fl;
}

// A receiver slot is alive while some open file description holds its lock byte.
bool SlotAlive(int fd, int slot) {
  struct flock fl = SlotLock(slot, F_WRLCK);
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return true;  // cannot tell: keep it
  return fl.l_type != F_UNLCK;
}

bool TryOwnSlot(int fd, int slot) {
  struct flock fl = SlotLock(slot, F_WRLCK);
  return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

void ReleaseSlot(int fd, int slot) {
  struct flock fl = SlotLock(slot, F_UNLCK);
  ::fcntl(fd, F_OFD_SETLK, &fl);
}

bool FlockUntil(int fd, int op, Clock::time_point deadline) {
  auto pause = std::chrono::microseconds(20);
  for (;;) {
    if (::flock(fd, op | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return false;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(2000));
  }
}

// The descriptor still names the object under the segment's name (it was not removed meanwhile).
bool StillNamed(int fd, const std::string& path, struct stat* st) {
  struct stat named;
  if (::fstat(fd, st) != 0 || ::stat(path.c_str(), &named) != 0) return false;
  return st->st_dev == named.st_dev && st->st_ino == named.st_ino;
}

// "" when the segment is this user's own, private one.
std::string OwnerProblem(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return "channel segment is not a shared-memory object";
  if (st.st_uid != ::geteuid())
    return "channel segment belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  if ((st.st_mode & 07777) != 0600) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "channel segment has mode %04o, not 0600", static_cast<unsigned>(st.st_mode & 07777));
    return buf;
  }
  return "";
}

bool HeaderValid(const Header* h) {
  return h->ready.load(std::memory_order_acquire) == 1 && h->magic == kMagic && h->version == kVersion &&
         h->header_bytes == kHeaderBytes && h->ring_bytes == kRingBytes && h->max_message == kMaxMessageBytes &&
         h->slot_count == kMaxReceivers;
}

void InitHeader(Header* h) {
  std::memset(static_cast<void*>(h), 0, sizeof(Header));
  h->magic = kMagic;
  h->version = kVersion;
  h->header_bytes = kHeaderBytes;
  h->ring_bytes = kRingBytes;
  h->max_message = kMaxMessageBytes;
  h->slot_count = kMaxReceivers;
  h->ready.store(1, std::memory_order_release);
}

// HeaderValid and InitHeader under the guard: the size was checked, but a peer may shrink the
// segment right after.
bool GuardedValid(Header* h, bool* valid) {
  auto check = [&] { *valid = HeaderValid(h); };
  return process::RunGuarded(check);
}

bool GuardedInit(Header* h) {
  auto init = [&] { InitHeader(h); };
  return process::RunGuarded(init);
}

Header* Map(int fd) {
  void* p = ::mmap(nullptr, kSegmentBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : static_cast<Header*>(p);
}

void Unmap(Header* h) {
  if (h) ::munmap(h, kSegmentBytes);
}

std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Broken: the segment does not have its layout's size, which only another process can have done.
enum class Attach { Ok, Absent, Refused, Broken };

std::string SizeProblem(off_t size) {
  return "channel segment has " + std::to_string(size) + " bytes (a channel needs " + std::to_string(kSegmentBytes) +
         ")";
}

struct Segment {
  int fd = -1;
  Header* hdr = nullptr;
};

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

Attach AttachReceiver(const std::string& name, const std::string& path, Segment* out, std::string* error) {
  const auto deadline = Clock::now() + kAttachWait;
  std::string last_problem = "channel stayed busy";
  bool last_broken = false;
  for (int round = 0;; ++round) {
    if (round > 0) {
      if (Clock::now() >= deadline) {
        *error = last_problem;
        return last_broken ? Attach::Broken : Attach::Refused;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(50 + (::getpid() + round * 37) % 200));
    }
    int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
      ::fchmod(fd, 0600);  // whatever the umask took away
    } else if (errno == EEXIST) {
      fd = ::shm_open(name.c_str(), O_RDWR, 0);
      if (fd < 0) {
        if (errno == ENOENT) continue;  // removed meanwhile
        *error = errno == EACCES ? "channel segment belongs to another user" : Errno("cannot open the channel");
        return Attach::Refused;
      }
    } else {
      *error = Errno("cannot create the channel");
      return Attach::Refused;
    }

    struct stat st;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // Nobody else is connected: set the segment up afresh, whatever was left in it.
      if (!StillNamed(fd, path, &st)) {
        CloseFd(fd);
        continue;
      }
      if (std::string why = OwnerProblem(st); !why.empty()) {
        CloseFd(fd);
        *error = why;
        return Attach::Refused;
      }
      if (static_cast<uint64_t>(st.st_size) != kSegmentBytes && ::ftruncate(fd, kSegmentBytes) != 0) {
        *error = Errno("cannot size the channel");
        CloseFd(fd);
        return Attach::Refused;
      }
      Header* h = Map(fd);
      if (!h || !GuardedInit(h)) {
        *error = h ? "channel segment was made smaller while it was set up" : Errno("cannot map the channel");
        Unmap(h);
        CloseFd(fd);
        return Attach::Refused;
      }
      if (!FlockUntil(fd, LOCK_SH, deadline) || !StillNamed(fd, path, &st)) {
        Unmap(h);
        CloseFd(fd);
        continue;
      }
      out->fd = fd;
      out->hdr = h;
      return Attach::Ok;
    }
    if (errno != EWOULDBLOCK) {
      *error = Errno("cannot lock the channel");
      CloseFd(fd);
      return Attach::Refused;
    }
    // Others are connected, or one is setting the segment up: join it.
    if (!FlockUntil(fd, LOCK_SH, deadline) || !StillNamed(fd, path, &st)) {
      CloseFd(fd);
      continue;
    }
    if (std::string why = OwnerProblem(st); !why.empty()) {
      CloseFd(fd);
      *error = why;
      return Attach::Refused;
    }
    if (static_cast<uint64_t>(st.st_size) != kSegmentBytes) {
      last_problem = SizeProblem(st.st_size);
      last_broken = true;
      CloseFd(fd);
      continue;
    }
    last_broken = false;
    Header* h = Map(fd);
    if (!h) {
      *error = Errno("cannot map the channel");
      CloseFd(fd);
      return Attach::Refused;
    }
    bool valid = false;
    if (!GuardedValid(h, &valid) || !valid) {
      last_problem = "channel segment is damaged";
      Unmap(h);
      CloseFd(fd);
      continue;
    }
    out->fd = fd;
    out->hdr = h;
    return Attach::Ok;
  }
}

Attach AttachSender(const std::string& name, const std::string& path, Segment* out, std::string* error) {
  const auto deadline = Clock::now() + kAttachWait;
  for (;;) {
    int fd = ::shm_open(name.c_str(), O_RDWR, 0);
    if (fd < 0) {
      if (errno == ENOENT) return Attach::Absent;
      *error = errno == EACCES ? "channel segment belongs to another user" : Errno("cannot open the channel");
      return Attach::Refused;
    }
    struct stat st;
    if (!FlockUntil(fd, LOCK_SH, deadline)) {
      CloseFd(fd);
      *error = "channel stayed busy";
      return Attach::Refused;
    }
    if (!StillNamed(fd, path, &st)) {
      CloseFd(fd);
      if (Clock::now() >= deadline) return Attach::Absent;
      continue;
    }
    if (std::string why = OwnerProblem(st); !why.empty()) {
      CloseFd(fd);
      *error = why;
      return Attach::Refused;
    }
    if (static_cast<uint64_t>(st.st_size) != kSegmentBytes) {
      CloseFd(fd);
      // Empty: a receiver has created it but not set it up yet, so nobody listens so far. Any
      // other size was made by another process, and mapping it would fault.
      if (st.st_size == 0) return Attach::Absent;
      *error = SizeProblem(st.st_size);
      return Attach::Broken;
    }
    Header* h = Map(fd);
    if (!h) {
      *error = Errno("cannot map the channel");
      CloseFd(fd);
      return Attach::Refused;
    }
    bool valid = false;
    if (!GuardedValid(h, &valid) || !valid) {
      *error = "channel segment is damaged";
      Unmap(h);
      CloseFd(fd);
      return Attach::Refused;
    }
    out->fd = fd;
    out->hdr = h;
    return Attach::Ok;
  }
}

// Leaves a segment; the last connection out removes its name.
void Detach(Segment& seg, const std::string& name, const std::string& path) {
  if (seg.fd >= 0 && ::flock(seg.fd, LOCK_EX | LOCK_NB) == 0) {
    struct stat st;
    if (StillNamed(seg.fd, path, &st)) ::shm_unlink(name.c_str());
  }
  Unmap(seg.hdr);
  seg.hdr = nullptr;
  CloseFd(seg.fd);
}

}  // namespace

struct Channel::Impl {
  std::string name;  // shared-memory object name
  std::string path;  // its host path
  Mode mode = Mode::Sender;
  bool connected = false;
  Segment seg;
  int slot = -1;
  uint32_t pid = 0;  // this process, as the header lock names its holder
  std::string error;
  // Set once the segment was found shorter than its layout: from then on nothing touches it.
  bool broken = false;
  std::string broken_error;
  // Set by Interrupt from another thread; Receive returns at once from then on.
  std::atomic<bool> interrupted{false};
  // This connection holds the header lock (read after a fault, to let it go).
  bool holding = false;

  // The header lock, taken and released under a guard. The signal fences keep the compiler from
  // moving the flag's update past the accesses that may fault.
  Lock Take(Clock::time_point deadline) {
    const Lock l = LockHeader(seg.hdr, pid, deadline);
    holding = l == Lock::Ok;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return l;
  }
  void Release() {
    Unlock(seg.hdr);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    holding = false;
  }

  // Any process of the same user can shrink the segment (ftruncate), and touching a page past
  // its new end raises SIGBUS. So the size is checked before each operation, and every access to
  // the mapping runs under a SIGBUS guard for a truncation in the middle of one; either way a
  // short segment breaks this connection for good.
  bool Intact() {
    if (broken) {
      error = broken_error;
      return false;
    }
    // The end offset is the size; lseek is the cheapest way to read it, and it never moves a
    // file position that anything else uses (the segment is only mapped, never read).
    const off_t size = ::lseek(seg.fd, 0, SEEK_END);
    if (size >= 0 && static_cast<uint64_t>(size) >= kSegmentBytes) return true;
    return Break(size < 0 ? Errno("cannot check the channel's size") : SizeProblem(size));
  }

  // After a guarded access faulted: the segment was shrunk under it. A lock held here is let go
  // when its word is still there, so that the others find the channel broken rather than busy.
  bool BreakShrunk() {
    if (holding) {
      holding = false;
      Header* h = seg.hdr;
      auto release = [&] { Unlock(h); };
      process::RunGuarded(release);
    }
    const off_t size = ::lseek(seg.fd, 0, SEEK_END);
    if (size >= 0 && static_cast<uint64_t>(size) >= kSegmentBytes)
      return Break("channel segment was made smaller during an access");
    return Break(size < 0 ? Errno("cannot check the channel's size") : SizeProblem(size));
  }

  bool Break(const std::string& why) {
    broken = true;
    broken_error = why;
    error = why;
    return false;
  }

  bool ClaimSlot() {
    Header* h = seg.hdr;
    if (!Intact()) return false;
    Lock l = Lock::Busy;
    int claimed = -1;
    auto claim = [&] {
      l = Take(Clock::now() + kLockFloor);
      if (l != Lock::Ok) return;
      CheckPositions(h);
      for (int i = 0; i < static_cast<int>(kMaxReceivers); ++i) {
        if (!TryOwnSlot(seg.fd, i)) continue;
        Slot& s = h->slots[i];
        s.state = kSlotInUse;
        s.pid = pid;
        s.read_pos = h->write_pos;  // only messages sent from now on
        claimed = i;
        break;
      }
      Release();
    };
    if (!process::RunGuarded(claim)) return BreakShrunk();
    if (l != Lock::Ok) {
      error = "channel stayed busy";
      return false;
    }
    if (claimed < 0) {
      error = "channel has no free receiver place (" + std::to_string(kMaxReceivers) + " in use)";
      return false;
    }
    slot = claimed;
    return true;
  }

  void Leave() {
    if (seg.hdr && slot >= 0) {
      if (Intact()) {
        Header* h = seg.hdr;
        const int mine = slot;
        auto leave = [&] {
          if (Take(Clock::now() + kLockFloor) != Lock::Ok) return;
          h->slots[mine].state = kSlotFree;
          Release();
        };
        process::RunGuarded(leave);  // a segment shrunk meanwhile has nothing left to free
      }
      ReleaseSlot(seg.fd, slot);
    }
    slot = -1;
    if (seg.hdr || seg.fd >= 0) Detach(seg, name, path);
    connected = false;
    broken = false;
    broken_error.clear();
  }
};

Channel::Channel() : impl_(std::make_unique<Impl>()) {}

Channel::~Channel() {
  if (impl_) impl_->Leave();
}

Channel::Channel(Channel&&) noexcept = default;

Channel& Channel::operator=(Channel&& other) noexcept {
  if (this != &other) {
    if (impl_) impl_->Leave();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

bool Channel::Connect(std::string_view name, Namespace ns, Mode mode) {
  if (!impl_) impl_ = std::make_unique<Impl>();
  Impl& m = *impl_;
  m.Leave();
  m.error.clear();
  if (name.empty() || name.size() > kMaxNameBytes) {
    m.error = name.empty() ? "empty channel name" : "channel name longer than " + std::to_string(kMaxNameBytes) + " bytes";
    return false;
  }
  m.name = SegmentName(ns, name);
  m.path = SegmentPath(m.name);
  m.mode = mode;
  m.pid = static_cast<uint32_t>(::getpid());
  if (mode == Mode::Receiver) {
    if (Attach a = AttachReceiver(m.name, m.path, &m.seg, &m.error); a != Attach::Ok)
      return a == Attach::Broken ? m.Break(m.error) : false;
    if (!m.ClaimSlot()) {
      Detach(m.seg, m.name, m.path);
      return false;
    }
  } else if (Attach a = AttachSender(m.name, m.path, &m.seg, &m.error); a == Attach::Refused || a == Attach::Broken) {
    return a == Attach::Broken ? m.Break(m.error) : false;
  }
  m.connected = true;
  return true;
}

bool Channel::Send(const void* data, std::size_t size, uint32_t timeout_ms) {
  if (!impl_) return false;
  Impl& m = *impl_;
  m.error.clear();
  if (!m.connected || m.mode != Mode::Sender) {
    m.error = m.connected ? "not connected as a sender" : "not connected";
    return false;
  }
  if (size > kMaxMessageBytes) {
    m.error = "message of " + std::to_string(size) + " bytes exceeds the channel maximum of " +
              std::to_string(kMaxMessageBytes) + " bytes";
    return false;
  }
  if (!m.seg.hdr) {
    // Connected before any receiver existed: look again.
    Attach a = AttachSender(m.name, m.path, &m.seg, &m.error);
    if (a != Attach::Ok) {
      if (a == Attach::Absent) m.error = "no receiver is connected";
      return a == Attach::Broken ? m.Break(m.error) : false;
    }
  }
  Header* h = m.seg.hdr;
  if (!m.Intact()) return false;
  const auto deadline = Clock::now() + std::max<Clock::duration>(std::chrono::milliseconds(timeout_ms), kLockFloor);
  Lock l = Lock::Busy;
  int live = 0;
  bool wake = false;
  auto send = [&] {
    l = m.Take(deadline);
    if (l != Lock::Ok) return;
    CheckPositions(h);
    for (int i = 0; i < static_cast<int>(kMaxReceivers); ++i) {
      Slot& s = h->slots[i];
      if (s.state == kSlotFree) continue;
      if (SlotAlive(m.seg.fd, i)) {
        ++live;
        s.state = kSlotInUse;
      } else {
        s.state = kSlotFree;  // its receiver died without leaving
      }
    }
    if (live == 0) {
      m.Release();
      return;
    }
    const uint64_t need = RecordBytes(size);
    // Make room by dropping the oldest records; receivers that had not read them lose them (each
    // receiver moves up to oldest_pos before it reads).
    while (h->write_pos + need - h->oldest_pos > kRingBytes) {
      RecordHead old;
      if (!ReadRecordHead(h, h->oldest_pos, &old)) {
        h->oldest_pos = h->write_pos;  // damaged: drop everything buffered
        break;
      }
      h->oldest_pos += RecordBytes(old.size);
    }
    RecordHead rh{static_cast<uint32_t>(size), static_cast<uint32_t>(size) ^ kRecordMark};
    CopyIn(h, h->write_pos, &rh, sizeof rh);
    if (size) CopyIn(h, h->write_pos + sizeof rh, data, size);
    h->write_pos += need;  // publishes the record
    h->seq.fetch_add(1, std::memory_order_release);
    m.Release();
    wake = h->waiters.load(std::memory_order_acquire) != 0;
  };
  if (!process::RunGuarded(send)) return m.BreakShrunk();
  if (l != Lock::Ok) {
    m.error = "channel stayed busy";
    return false;
  }
  if (live == 0) {
    m.error = "no receiver is connected";
    return false;
  }
  // A system call: on a segment shrunk meanwhile it fails instead of faulting.
  if (wake) FutexWakeAll(&h->seq);
  return true;
}

std::optional<std::string> Channel::Receive(uint32_t timeout_ms) {
  if (!impl_) return std::nullopt;
  Impl& m = *impl_;
  m.error.clear();
  if (!m.connected || m.mode != Mode::Receiver || !m.seg.hdr) {
    m.error = m.connected ? "not connected as a receiver" : "not connected";
    return std::nullopt;
  }
  Header* h = m.seg.hdr;
  if (m.interrupted.load(std::memory_order_acquire)) return std::nullopt;
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::milliseconds(timeout_ms);
  const auto lock_deadline = std::max(deadline, start + kLockFloor);
  bool checked = false;  // the size was checked after the last wait already
  for (;;) {
    if (!checked && !m.Intact()) return std::nullopt;
    checked = false;
    // First under the lock: the next record's size, or the sequence number to sleep on.
    enum class Next { Busy, Record, Skipped, Wait } next = Next::Busy;
    RecordHead rh{};
    uint32_t seen = 0;
    auto look = [&] {
      if (m.Take(lock_deadline) != Lock::Ok) return;
      CheckPositions(h);
      Slot& s = h->slots[m.slot];
      if (s.state != kSlotInUse) {
        // Marked free by damaged memory; the lock byte still proves the place is ours.
        s.state = kSlotInUse;
        s.read_pos = h->write_pos;
      }
      ClampReader(h, s);
      if (s.read_pos < h->write_pos) {
        if (ReadRecordHead(h, s.read_pos, &rh)) {
          next = Next::Record;  // the lock stays held for the copy
          return;
        }
        s.read_pos = h->write_pos;  // not a record: skip what is buffered
        m.Release();
        next = Next::Skipped;
        return;
      }
      seen = h->seq.load(std::memory_order_acquire);
      h->waiters.fetch_add(1, std::memory_order_acq_rel);
      m.Release();
      next = Next::Wait;
    };
    if (!process::RunGuarded(look)) {
      m.BreakShrunk();
      return std::nullopt;
    }
    if (next == Next::Busy) {
      m.error = "channel stayed busy";
      return std::nullopt;
    }
    if (next == Next::Skipped) continue;
    if (next == Next::Record) {
      // Allocated outside the guard (a jump must not skip a destructor), with the lock held.
      std::string msg(rh.size, '\0');
      auto copy = [&] {
        Slot& s = h->slots[m.slot];
        CopyOut(h, s.read_pos + sizeof rh, msg.data(), rh.size);
        s.read_pos += RecordBytes(rh.size);
        m.Release();
      };
      if (!process::RunGuarded(copy)) {
        m.BreakShrunk();
        return std::nullopt;
      }
      return msg;
    }
    const auto now = Clock::now();
    // A system call: on a segment shrunk meanwhile it fails instead of faulting.
    if (now < deadline && !m.interrupted.load(std::memory_order_acquire)) FutexWait(&h->seq, seen, deadline - now);
    if (!m.Intact()) return std::nullopt;  // shrunk while we slept
    checked = true;
    auto done = [&] { h->waiters.fetch_sub(1, std::memory_order_acq_rel); };
    if (!process::RunGuarded(done)) {
      m.BreakShrunk();
      return std::nullopt;
    }
    if (now >= deadline || m.interrupted.load(std::memory_order_acquire)) return std::nullopt;
  }
}

void Channel::Interrupt() {
  if (!impl_) return;
  impl_->interrupted.store(true, std::memory_order_release);
  // Wakes this process's waiter; waiters of other processes find nothing new and wait again.
  // Only the size is read here (the receiving thread owns the connection's other state).
  const Impl& m = *impl_;
  if (!m.connected || !m.seg.hdr) return;
  const off_t size = ::lseek(m.seg.fd, 0, SEEK_END);
  if (size >= 0 && static_cast<uint64_t>(size) >= kSegmentBytes) FutexWakeAll(&m.seg.hdr->seq);
}

void Channel::Disconnect() {
  if (impl_) impl_->Leave();
}

bool Channel::connected() const { return impl_ && impl_->connected; }

bool Channel::broken() const { return impl_ && impl_->broken; }

const std::string& Channel::error() const {
  static const std::string kNone;
  return impl_ ? impl_->error : kNone;
}

bool Remove(std::string_view name, Namespace ns) {
  if (name.empty() || name.size() > kMaxNameBytes) return false;
  const std::string seg = SegmentName(ns, name);
  int fd = ::shm_open(seg.c_str(), O_RDONLY, 0);
  if (fd < 0) return errno == ENOENT;
  struct stat st;
  bool ours = ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid();
  ::close(fd);
  if (!ours) return false;
  return ::shm_unlink(seg.c_str()) == 0 || errno == ENOENT;
}

}  // namespace channel
