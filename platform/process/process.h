#pragma once
// Processes as the program needs them: starting a program with a Windows command line, starting
// a tool from argv with its standard streams redirected, opening URLs and documents, finding processes by executable name, elevation, named mutexes in the
// Global\ and Local\ namespaces, GUIDs, and the CPU times of a process and of the system.
// Program paths are Windows-form texts; they become host paths through sysroot::ToNative.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace process {

// ---- Windows error codes ---------------------------------------------------------------------

inline constexpr uint32_t kErrorSuccess = 0;
inline constexpr uint32_t kErrorInvalidFunction = 1;
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorPathNotFound = 3;
inline constexpr uint32_t kErrorTooManyOpenFiles = 4;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorNotEnoughMemory = 8;
inline constexpr uint32_t kErrorBadEnvironment = 10;
inline constexpr uint32_t kErrorWriteProtect = 19;
inline constexpr uint32_t kErrorGenFailure = 31;
inline constexpr uint32_t kErrorSharingViolation = 32;
inline constexpr uint32_t kErrorFileExists = 80;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorDiskFull = 112;
inline constexpr uint32_t kErrorBadExeFormat = 193;
inline constexpr uint32_t kErrorFilenameExcedRange = 206;
inline constexpr uint32_t kErrorDirectory = 267;
inline constexpr uint32_t kErrorNoAssociation = 1155;

// The Windows error code closest to an errno value (0 -> 0; unknown values -> kErrorGenFailure).
uint32_t ErrnoToWindowsError(int err);

// ---- Starting programs -----------------------------------------------------------------------

// Splits a Windows command-line text into its arguments. Blanks and tabs outside double quotes
// separate arguments; double quotes group and are removed; a run of backslashes before a double
// quote gives half as many backslashes, and when the run is odd the quote is a literal one; two
// double quotes inside a quoted part give one literal quote. A quoted part in which every other
// run of backslashes has even length is taken as written by utils::QuoteArg (which doubles every
// backslash), so those runs are halved too; otherwise such backslashes are literal, as in
// hand-written paths ("C:\Program Files\x"). Every value quoted by utils::QuoteArg comes back
// byte for byte.
std::vector<std::string> SplitCommandLine(std::string_view text);

struct StartResult {
  uint32_t error = 0;      // Windows error code of the start; 0 when the program started
  int pid = 0;             // the child's process id when it started
  uint32_t exit_code = 0;  // with wait: the exit code; a signal gives 128 plus its number
};

// Starts a program without a shell. program is a Windows-form path, or a bare name that is looked
// up in PATH; the arguments come from SplitCommandLine(command_line). working_dir (Windows form)
// is the child's folder when not empty. With wait, blocks until the child ends and returns its
// exit code; otherwise returns at once and the child is reaped in the background when it ends.
StartResult Start(std::string_view program, std::string_view command_line, bool wait,
                  std::string_view working_dir = {});

// Start with wait, for a child that must not outlive this process (a component's setup program:
// a next run would race it over the same folder). The child gets SIGKILL the moment this process
// ends, however it ends (the parent-death signal; it is tied to the starting thread, and this call
// holds that thread until the child ends). Programs that must outlive the installer (the store
// client, the desktop opener) are started with Start or Open instead.
StartResult StartTiedAndWait(std::string_view program, std::string_view command_line,
                             std::string_view working_dir = {});

// Opens a target as the desktop shell does with the verb "open": a URL ("scheme:...") or a
// document (an existing file that is not a program, or a folder) goes to the desktop opener;
// a program is started as Start does. A missing file gives kErrorFileNotFound.
StartResult Open(std::string_view target, std::string_view parameters, bool wait,
                 std::string_view working_dir = {});

// Hands a URL or a host path to the desktop opener: the program of the setting "url_opener"
// (default "xdg-open"), started from argv with the target as its only argument, not waited for.
// A missing opener gives kErrorNoAssociation. Run as root on behalf of a user (PKEXEC_UID or
// SUDO_UID names one other than root), the opener runs as that user, with that user's groups,
// HOME, USER and LOGNAME.
uint32_t OpenWithDesktop(std::string_view url_or_path);

// True for texts of the form scheme ":" ... with a scheme of at least two characters (so that a
// drive letter is not taken for one).
bool IsUrl(std::string_view text);

// ---- Child processes with redirected standard streams -----------------------------------------

// Where one standard stream of a child goes.
struct ChildStream {
  enum class Kind {
    kNull,      // /dev/null
    kPipe,      // a new pipe; the caller gets the other end from the Child
    kFd,        // a descriptor of the caller's (it stays the caller's to close)
    kAsStdout,  // stderr only: wherever stdout goes
  };
  Kind kind = Kind::kNull;
  int fd = -1;

  static ChildStream Null() { return {}; }
  static ChildStream Pipe() { return {Kind::kPipe, -1}; }
  static ChildStream Fd(int fd) { return {Kind::kFd, fd}; }
  static ChildStream AsStdout() { return {Kind::kAsStdout, -1}; }
};

struct ChildOptions {
  ChildStream in, out, err;      // /dev/null unless set
  bool own_group = false;        // a process group of its own, led by the child
  bool close_other_fds = false;  // the child keeps no descriptor above 2, inheritable or not
};

// How a child ended, as Child::Wait, TryWait and Kill report it.
struct ChildEnd {
  bool reaped = false;  // its status was collected; false when it was no longer ours to wait for
  bool killed = false;  // it was killed (at the time limit, or by Kill)
  int status = 0;       // the waitpid status when reaped

  // The exit code of a child that ended by itself with exit(); -1 otherwise.
  int exit_code() const;
};

// A started child: its pid, our ends of its pipes and a pidfd to poll. Move-only. Destruction
// closes the ends still held; a child that was never waited for is reaped in the background.
class Child {
 public:
  Child() = default;
  ~Child();
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  int pid() const { return pid_; }
  int stdin_fd() const { return in_; }    // writing end of a kPipe stdin, else -1
  int stdout_fd() const { return out_; }  // reading end of a kPipe stdout, else -1
  int stderr_fd() const { return err_; }  // reading end of a kPipe stderr, else -1
  int pidfd() const { return pidfd_; }    // readable once the child ended; -1 without pidfds
  // Closes the stdin pipe, so that the child reads its end.
  void CloseStdin();

  // Without blocking: nothing while the child runs, else how it ended (reaped once).
  std::optional<ChildEnd> TryWait();
  // Waits up to limit for the child to end. At the limit the child is killed with SIGKILL (with
  // kill_group its whole process group too) and reaped, and killed is set.
  ChildEnd Wait(std::chrono::milliseconds limit, bool kill_group = false);
  // Kills the child at once with SIGKILL (with group its process group too) and reaps it.
  ChildEnd Kill(bool group = false);

 private:
  friend int StartChild(const std::vector<std::string>&, const ChildOptions&, Child*);
  void Reset();

  int pid_ = 0;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  int pidfd_ = -1;
  bool reaped_ = false;
  ChildEnd end_;
};

// Starts argv[0] (looked up in PATH when it has no '/') with argv, never through a shell, its
// standard streams as options say, with an empty signal mask and default signal handling
// whatever the calling thread has set. The pipes are made close-on-exec, so no other child
// inherits them. 0 with *child set, or the errno of what failed (making a pipe, the start). What
// *child held before is let go as its destructor does.
int StartChild(const std::vector<std::string>& argv, const ChildOptions& options, Child* child);

// ---- Finding processes -----------------------------------------------------------------------

// A process opened for control: its id and a pidfd that keeps the id from being reused while it
// is held. Move-only; closed on destruction.
class ProcessHandle {
 public:
  ProcessHandle() = default;
  ProcessHandle(int pid, int fd) : pid_(pid), fd_(fd) {}
  ~ProcessHandle();
  ProcessHandle(ProcessHandle&& o) noexcept;
  ProcessHandle& operator=(ProcessHandle&& o) noexcept;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;

  bool valid() const { return fd_ >= 0; }
  int pid() const { return pid_; }
  // Ends the process at once (SIGKILL). False when it cannot be signalled.
  bool Terminate();
  // Waits up to timeout_ms (negative: without limit) for the process to end; true when it ended.
  bool WaitForExit(int timeout_ms);
  void Close();

 private:
  int pid_ = 0;
  int fd_ = -1;
};

using ProcessList = std::vector<ProcessHandle>;

// Opens a process that this user may signal; an invalid handle when it is gone or not ours.
ProcessHandle OpenProcess(int pid);

// Ids of the running processes of this system root whose executable name equals name, ignoring
// ASCII case: the file name of /proc/<pid>/exe, or of argv[0]. Ascending. Named objects are kept
// apart per root, so a process of another root is not one this program can talk to or wait for.
std::vector<int> FindProcessesByName(std::string_view name);

// The same processes, opened; those that cannot be opened are left out.
ProcessList OpenProcessesByName(std::string_view name);

// The system root a process works in, as its environment was when it started: KESTRIO_SYSROOT
// (relative to its working folder), else the default root from its XDG_DATA_HOME or HOME (or its
// user's home), as sysroot::Root() finds it. Empty when its environment cannot be read: another
// user's process, unless this one runs as root. Such a process cannot be working in this root
// anyway, since a root is a folder of mode 0700 of its own user.
std::filesystem::path SystemRootOf(int pid);

// Host path of the running executable, and of the file mapped at a code address (the module
// that holds it). Empty when unknown.
std::filesystem::path ExecutablePath();
std::filesystem::path ModulePathOf(const void* address);

// ---- Elevation -------------------------------------------------------------------------------

// machine.json "elevated" when present, else whether the effective user is root.
bool IsElevated();

// ---- Named mutexes ---------------------------------------------------------------------------

// Host path of a named object: "Global\x" and "Local\x" (no prefix = Local) go to
// sysroot::ObjectDir of that namespace, the name made a safe file name, then suffix.
std::filesystem::path NamedObjectPath(std::string_view name, std::string_view suffix);

// A named mutex held by this process: an exclusive flock on a 0600 lock file, so the system
// releases it the moment its holder dies. Move-only; released on destruction.
class NamedMutex {
 public:
  enum class Status {
    kCreated,        // this process now holds it
    kAlreadyExists,  // another process holds it
    kAccessDenied,   // another user's lock file, or not a plain file
    kError,          // the lock file cannot be made; error() tells why
  };

  NamedMutex() = default;
  ~NamedMutex() { Release(); }
  NamedMutex(NamedMutex&& o) noexcept;
  NamedMutex& operator=(NamedMutex&& o) noexcept;
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // Takes the mutex without waiting. A lock file of another user that nobody holds is stale and
  // is replaced.
  Status TryCreate(std::string_view name);
  bool owned() const { return fd_ >= 0; }
  // Windows error code of the last kError or kAccessDenied.
  uint32_t error() const { return error_; }
  void Release();

 private:
  int fd_ = -1;
  uint32_t error_ = 0;
};

// ---- GUIDs -----------------------------------------------------------------------------------

struct Guid {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  uint8_t data4[8] = {};
};

// A new random (version 4) GUID from OpenSSL's generator. False, with all zeros, when no random
// bytes can be had, or when machine.json "guid_fails" is true (a test seam).
bool NewGuid(Guid* out);

// ---- Memory another process can shrink ---------------------------------------------------------

// Runs fn(arg). A SIGBUS on this thread while it runs (a shared mapping that another process
// truncated) ends fn at that point and gives false; any other fault is left to the handlers
// behind the guard. fn is left by a jump: it must not allocate, lock, or hold anything that needs
// a destructor or an unlock. Guards nest. Costs a sigsetjmp without a system call.
bool RunGuarded(void (*fn)(void*), void* arg);

template <typename F>
bool RunGuarded(F& f) {
  return RunGuarded([](void* p) { (*static_cast<F*>(p))(); }, &f);
}

// For a SIGBUS handler installed after the guard's: call it first. When the fault belongs to a
// guarded region of this thread, it does not return.
void ResumeGuardedFault(int sig);

// ---- CPU times -------------------------------------------------------------------------------

// Counts of 100 ns, as the Windows time queries give them.
struct ProcessTimes {
  uint64_t kernel = 0;
  uint64_t user = 0;
};
struct SystemTimes {
  uint64_t idle = 0;
  uint64_t kernel = 0;  // includes idle, as on Windows
  uint64_t user = 0;
};

// From /proc/<pid>/stat; nullopt when the process is gone or unreadable.
std::optional<ProcessTimes> GetProcessTimes(int pid);
// From the "cpu" line of /proc/stat (all processors together).
std::optional<SystemTimes> GetSystemTimes();

// ---- Private memory ----------------------------------------------------------------------------

// Bytes of a maps listing ("/proc/<pid>/maps" text) that the process holds privately, as the
// Windows address-space walk counts them: private mappings that are not inaccessible
// reservations ("---p"), and of those backed by a file only the writable ones (a module's data
// and copy-on-write pages; its code and read-only parts are shared with other processes). The
// kernel's own mappings ([vdso], [vvar], [vsyscall]) are left out.
uint64_t PrivateBytesOfMaps(std::string_view maps);
// PrivateBytesOfMaps of /proc/<pid>/maps; nullopt when the process is gone or unreadable.
std::optional<uint64_t> GetPrivateMemoryBytes(int pid);

}  // namespace process
