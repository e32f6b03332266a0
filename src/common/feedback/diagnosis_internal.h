#pragma once
// Helpers that the collection steps and the packing share. The collection walks its sources by
// descriptor: a folder is opened once (never through a link) and everything in it is opened
// relative to that descriptor, so a folder swapped for a link while it is walked cannot lead the
// walk outside. The collection folder is written through its descriptor too.
#include <fcntl.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace diagnosis::detail {

// A descriptor, closed when it goes.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Serialises the collections of the process (they share the one collection folder); the lock
// file of CollectDiagnosis keeps the user's other processes apart.
std::mutex& CollectionMutex();
std::filesystem::path Native(const std::u16string& win);
// Removes whatever is at p (a link itself, never what it points to), with a few retries.
void RemoveWithRetries(const std::filesystem::path& p);

// The folder `name` of the folder `dir`, not when `name` is a link. With AT_FDCWD, `name` is a
// path whose last component must not be a link (the folders above it are the program's own).
UniqueFd OpenFolderAt(int dir, const char* name);
inline UniqueFd OpenFolder(const std::filesystem::path& p) { return OpenFolderAt(AT_FDCWD, p.c_str()); }

enum class CopyResult { kCopied, kTooLarge, kFailed };
// Copies the regular file `name` of the folder `dir` (not through a link) to a new file `target`
// in the folder `out` (never over one): at most the size that the file had when it was opened, so
// a file that keeps growing still ends. A file larger than max_bytes is not copied (its size goes
// to *size). A partial copy is removed again.
CopyResult CopyRegularFileAt(int dir, const char* name, int out, const std::string& target, uint64_t max_bytes,
                             uint64_t* size = nullptr);

// The collection steps on the collection folder's descriptor (the public ones open the folder).
void WriteDiagnosisLogAt(int out);
void ExportEventLogsAt(int out);
void CollectLogsAt(std::string_view tag, const std::filesystem::path& source, int out);
void CollectEngineLogsAt(const std::filesystem::path& root, int out);
void CollectSetupLogsAt(int out);
void CollectTempLogsAt(int out);

}  // namespace diagnosis::detail
