/*
 * Checks the engine descriptor on disk against the embedded bytes, then hands listing, extraction
 * and packing to archive_io. The constructor is private, so a caller first gets a kit from Load,
 * once that check has passed. Extraction runs on a separate thread while the caller waits; listing
 * and packing run on the caller's thread. Each operation turns archive_io failures and memory
 * exhaustion into ArchiveError.
 */
#include "platform/archive/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <system_error>
#include <thread>

#include "platform/archive/libarchive_io.h"
#include "platform/process/thread.h"

namespace archive {

namespace detail {
// A namespace-scope const has internal linkage unless declared extern. The size is a separate
// symbol because sizeof cannot be applied to an array of unknown bound.
extern const uint8_t kEngineDescriptor[];
extern const size_t kEngineDescriptorSize;
}  // namespace detail

namespace {

[[noreturn]] void ThrowLoad(const std::string& what, int err) {
  throw ArchiveError(what + ": " + std::strerror(err), err);
}

}  // namespace

ArchiveKit ArchiveKit::Load(const std::string& descriptor_path_utf8) {
  const auto expected = EngineDescriptor();
  int fd = open(descriptor_path_utf8.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) ThrowLoad("cannot open the archive engine descriptor " + descriptor_path_utf8, errno);
  std::string got;
  {
    // Closes the descriptor on every way out of the block, including the throws below.
    struct FdCloser {
      int fd;
      ~FdCloser() { close(fd); }
    } closer{fd};
    struct stat st {};
    if (fstat(fd, &st) != 0) ThrowLoad("cannot read the facts of " + descriptor_path_utf8, errno);
    if (!S_ISREG(st.st_mode)) {
      throw ArchiveError("the archive engine descriptor " + descriptor_path_utf8 + " is not a regular file",
                         EINVAL);
    }
    // One byte more than expected is enough to tell a longer file.
    got.resize(expected.size() + 1);
    size_t have = 0;
    while (have < got.size()) {
      ssize_t n = read(fd, got.data() + have, got.size() - have);
      if (n < 0) {
        if (errno == EINTR) continue;
        ThrowLoad("cannot read the archive engine descriptor " + descriptor_path_utf8, errno);
      }
      // End of file before the buffer is full is the normal case: with 100 expected bytes the
      // buffer holds 101, and a matching file stops at 100. A file of 101 or more fills it and
      // fails the size comparison.
      if (n == 0) break;
      have += static_cast<size_t>(n);
    }
    got.resize(have);
  }
  if (got.size() != expected.size() || std::memcmp(got.data(), expected.data(), got.size()) != 0) {
    throw ArchiveError("the archive engine descriptor " + descriptor_path_utf8 +
                           " differs from the one this installer carries",
                       EINVAL);
  }
  return ArchiveKit();
}

void ArchiveKit::Extract7z(const std::string& archive_path_utf8, const std::string& folder_utf8) const {
  // A thread of its own: it takes a private working folder and its own locale for the run.
  std::exception_ptr failure;
  std::thread worker;
  try {
    worker = process::StartThread([&] {
      try {
        archive_io::Extract(archive_path_utf8, folder_utf8);
      } catch (...) {
        // An exception leaving a thread's function would terminate the process, so it is carried
        // over to the caller here.
        failure = std::current_exception();
      }
    });
  } catch (const std::system_error& e) {
    throw ArchiveError(std::string("cannot start the extracting thread: ") + e.what(), e.code().value());
  }
  // The join must come before failure is read: it orders the worker's write before that read, so
  // no lock is needed, and it keeps the captured references valid while the worker runs.
  worker.join();
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const archive_io::Failure& f) {
    throw ArchiveError(f.message, f.code);
  } catch (const std::system_error& e) {  // no thread could be started
    throw ArchiveError(std::string("extraction failed: ") + e.what(), e.code().value());
  } catch (const std::bad_alloc&) {
    throw ArchiveError("extraction failed: out of memory", ENOMEM);
  }
}

std::vector<ArchiveEntry> ArchiveKit::List7z(const std::string& archive_path_utf8) const {
  try {
    std::vector<ArchiveEntry> out;
    for (archive_io::EntryFacts& f : archive_io::List(archive_path_utf8)) {
      ArchiveEntry e;
      e.name = std::move(f.name);
      // Whatever is neither a folder nor a link is reported as a file.
      e.type = f.type == archive_io::EntryFacts::Type::kFolder ? ArchiveEntry::Type::kFolder
               : f.type == archive_io::EntryFacts::Type::kLink ? ArchiveEntry::Type::kLink
                                                                : ArchiveEntry::Type::kFile;
      e.size = f.size;
      e.link = std::move(f.link);
      out.push_back(std::move(e));
    }
    return out;
  } catch (const archive_io::Failure& f) {
    throw ArchiveError(f.message, f.code);
  } catch (const std::bad_alloc&) {
    throw ArchiveError("listing failed: out of memory", ENOMEM);
  }
}

void ArchiveKit::Pack7z(const std::vector<std::string>& files_utf8, const std::string& archive_path_utf8) const {
  try {
    archive_io::Pack(files_utf8, archive_path_utf8);
  } catch (const archive_io::Failure& f) {
    throw ArchiveError(f.message, f.code);
  } catch (const std::bad_alloc&) {
    throw ArchiveError("packing failed: out of memory", ENOMEM);
  }
}

// The span views the embedded array without copying it, so it stays valid for the whole run.
std::span<const uint8_t> EngineDescriptor() {
  return {detail::kEngineDescriptor, detail::kEngineDescriptorSize};
}

}  // namespace archive
