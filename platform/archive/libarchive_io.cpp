// The libarchive side of the archive kit. Kept apart from archive.h: libarchive's `struct archive`
// and the kit's namespace of the same name cannot meet in one translation unit.
#include "platform/archive/libarchive_io.h"
#include "platform/process/thread.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <filesystem>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <string_view>
#include <vector>

namespace archive_io {

namespace {

namespace fs = std::filesystem;

// Read size handed to libarchive for the archive file; large reads keep the syscall count low on
// packages of hundreds of MiB.
constexpr size_t kReadBlock = 1 << 20;

// libarchive's own codes (its private header): a failure with no errno, and a bad archive format.
constexpr int kErrnoMisc = -1;
constexpr int kErrnoFileFormat = EILSEQ;

const unsigned kExtractFlags = ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                               ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                               ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS;

using ReadHandle = std::unique_ptr<struct archive, int (*)(struct archive*)>;
using WriteHandle = std::unique_ptr<struct archive, int (*)(struct archive*)>;
using EntryHandle = std::unique_ptr<struct archive_entry, void (*)(struct archive_entry*)>;

std::string SysMessage(int err) { return std::strerror(err); }

[[noreturn]] void ThrowSys(const std::string& what, int err) {
  throw Failure(what + ": " + SysMessage(err), err);
}

// The failure libarchive recorded on a, with the entry it concerns. Failures that come with no
// errno are problems of the archive's own data (damaged, truncated, unsupported method); they get
// libarchive's file-format code so the caller always has a number to report.
[[noreturn]] void ThrowArchive(struct archive* a, const char* entry, bool reading) {
  const char* s = archive_error_string(a);
  std::string msg = s && *s ? s : "libarchive failed without a message";
  int64_t code = archive_errno(a);
  // The disk writer's messages ("Write failed") do not say what the system answered.
  if (!reading && code > 0) msg += ": " + SysMessage(static_cast<int>(code));
  if (entry && *entry) msg += std::string(" (entry \"") + entry + "\")";
  if (reading && (code == 0 || code == kErrnoMisc)) code = kErrnoFileFormat;
  if (code == 0) code = -1;
  throw Failure(msg, code);
}

// 7z names are UTF-16; libarchive converts them through the thread's locale. A C.UTF-8 locale on
// the working thread gives UTF-8 names whatever the process locale is. Made once, never freed.
locale_t Utf8Locale() {
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (l == static_cast<locale_t>(0)) l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

class Utf8LocaleScope {
 public:
  Utf8LocaleScope() {
    locale_t l = Utf8Locale();
    if (l == static_cast<locale_t>(0)) throw Failure("no C.UTF-8 locale for archive entry names", ENOENT);
    old_ = uselocale(l);
  }
  ~Utf8LocaleScope() { uselocale(old_); }
  Utf8LocaleScope(const Utf8LocaleScope&) = delete;
  Utf8LocaleScope& operator=(const Utf8LocaleScope&) = delete;

 private:
  locale_t old_;
};

// A symbolic link entry may point only inside the folder: its target must be relative, and ".."
// may only lead it (climbing the real folders above the link, never above the extraction folder);
// after the first name it would climb out of whatever that name resolves to, which the texts
// cannot tell ("a -> ." then "b -> a/.." leaves the folder). Judged before anything is written.
void CheckLinkStaysInside(std::string_view name, std::string_view target) {
  auto refuse = [&] {
    throw Failure("Symlink target leads out of the folder (entry \"" + std::string(name) +
                      "\" -> \"" + std::string(target) + "\")",
                  EPERM);
  };
  if (target.empty() || target.front() == '/') refuse();
  auto parts = [](std::string_view path) {
    std::vector<std::string_view> out;
    size_t pos = 0;
    while (pos <= path.size()) {
      size_t end = path.find('/', pos);
      if (end == std::string_view::npos) end = path.size();
      std::string_view part = path.substr(pos, end - pos);
      if (!part.empty() && part != ".") out.push_back(part);
      pos = end + 1;
    }
    return out;
  };
  auto folders = parts(name);
  if (!folders.empty()) folders.pop_back();  // the link's own name
  long depth = static_cast<long>(folders.size());
  bool named = false;
  for (std::string_view part : parts(target)) {
    if (part == "..") {
      if (named || --depth < 0) refuse();
    } else {
      named = true;
    }
  }
}

// What a component may hold: regular files, folders and symbolic links that stay inside. FIFOs,
// devices and sockets have no place in a package, and 7z carries no hard links, so an entry that
// claims one comes from a forged archive. Judged on every header, before the entry is written.
void CheckEntryKind(struct archive_entry* e, const char* name) {
  const char* kind = nullptr;
  if (archive_entry_hardlink(e) != nullptr) {
    kind = "a hard link";
  } else {
    switch (archive_entry_filetype(e)) {
      case AE_IFREG:
      case AE_IFDIR:
        return;
      case AE_IFLNK: {
        const char* target = archive_entry_symlink(e);
        CheckLinkStaysInside(name, target ? target : "");
        return;
      }
      case AE_IFIFO: kind = "a FIFO"; break;
      case AE_IFCHR: kind = "a character device"; break;
      case AE_IFBLK: kind = "a block device"; break;
      case AE_IFSOCK: kind = "a socket"; break;
      default: kind = "of no known kind"; break;
    }
  }
  throw Failure(std::string("entry \"") + name + "\" is " + kind +
                    ": only files, folders and links are extracted",
                EPERM);
}

// The bytes a file entry declares (0 for the other kinds).
int64_t DeclaredSize(struct archive_entry* e, const char* name) {
  if (archive_entry_filetype(e) != AE_IFREG || !archive_entry_size_is_set(e)) return 0;
  const int64_t size = archive_entry_size(e);
  if (size < 0) throw Failure(std::string("entry \"") + name + "\" declares a negative size", kErrnoFileFormat);
  return size;
}

// ---- The 7z header's declared sizes, checked before libarchive reads them. Its reader allocates
// what an encoded header says it unpacks to before it finds the data short, so a file of a few
// bytes could ask for gigabytes. Nothing here decides what the archive holds; anything this does
// not understand is left to libarchive.

// A packed header never needs more than this once unpacked (an archive of 100,000 entries has a
// header of a few MiB).
constexpr uint64_t kMaxUnpackedHeader = 64u << 20;

// The 7z number form: the first byte's leading one bits say how many more bytes follow (little
// endian); its remaining bits are the highest part.
bool ReadNumber(std::string_view& in, uint64_t* out) {
  if (in.empty()) return false;
  const uint8_t first = static_cast<uint8_t>(in[0]);
  in.remove_prefix(1);
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) {
    const uint8_t mask = static_cast<uint8_t>(0x80u >> i);
    if ((first & mask) == 0) {
      const uint64_t high = first & (mask - 1u);
      *out = value | (high << (8 * i));
      return true;
    }
    if (in.empty()) return false;
    value |= static_cast<uint64_t>(static_cast<uint8_t>(in[0])) << (8 * i);
    in.remove_prefix(1);
  }
  *out = value;
  return true;
}

bool Skip(std::string_view& in, uint64_t n) {
  if (n > in.size()) return false;
  in.remove_prefix(static_cast<size_t>(n));
  return true;
}

// The streams of an encoded header: where its packed bytes lie and what they unpack to. False
// when the bytes do not read as such (libarchive then says what is wrong).
bool ReadHeaderStreams(std::string_view in, uint64_t* pack_end, uint64_t* unpacked) {
  constexpr uint8_t kEnd = 0x00, kPackInfo = 0x06, kUnpackInfo = 0x07, kSize = 0x09, kFolder = 0x0B,
                    kUnpackSize = 0x0C;
  uint64_t id = 0, pos = 0, streams = 0, folders = 0;
  if (!ReadNumber(in, &id) || id != kPackInfo || !ReadNumber(in, &pos) || !ReadNumber(in, &streams)) return false;
  if (streams > 64 || !ReadNumber(in, &id)) return false;
  uint64_t end = pos;
  if (id == kSize) {
    for (uint64_t i = 0; i < streams; ++i) {
      uint64_t size = 0;
      if (!ReadNumber(in, &size) || size > std::numeric_limits<uint64_t>::max() - end) return false;
      end += size;
    }
    if (!ReadNumber(in, &id)) return false;
  }
  if (id != kEnd) return false;  // pack digests: a form left to libarchive
  if (!ReadNumber(in, &id) || id != kUnpackInfo || !ReadNumber(in, &id) || id != kFolder ||
      !ReadNumber(in, &folders) || folders == 0 || folders > 64 || in.empty() || in[0] != 0) {
    return false;
  }
  in.remove_prefix(1);  // not external
  uint64_t outs_total = 0;
  for (uint64_t f = 0; f < folders; ++f) {
    uint64_t coders = 0, ins = 0, outs = 0;
    if (!ReadNumber(in, &coders) || coders == 0 || coders > 64) return false;
    for (uint64_t c = 0; c < coders; ++c) {
      if (in.empty()) return false;
      const uint8_t flags = static_cast<uint8_t>(in[0]);
      in.remove_prefix(1);
      if (!Skip(in, flags & 0x0Fu)) return false;
      uint64_t coder_ins = 1, coder_outs = 1;
      if ((flags & 0x10u) && (!ReadNumber(in, &coder_ins) || !ReadNumber(in, &coder_outs))) return false;
      if (coder_ins > 64 || coder_outs > 64) return false;
      ins += coder_ins;
      outs += coder_outs;
      uint64_t props = 0;
      if ((flags & 0x20u) && (!ReadNumber(in, &props) || !Skip(in, props))) return false;
    }
    if (outs == 0 || ins + 1 < outs) return false;
    for (uint64_t b = 0; b + 1 < outs; ++b) {  // bind pairs
      uint64_t a = 0, z = 0;
      if (!ReadNumber(in, &a) || !ReadNumber(in, &z)) return false;
    }
    const uint64_t packed = ins - (outs - 1);
    for (uint64_t k = 0; packed > 1 && k < packed; ++k) {
      uint64_t index = 0;
      if (!ReadNumber(in, &index)) return false;
    }
    outs_total += outs;
  }
  if (!ReadNumber(in, &id) || id != kUnpackSize) return false;
  uint64_t largest = 0;
  for (uint64_t i = 0; i < outs_total; ++i) {
    uint64_t size = 0;
    if (!ReadNumber(in, &size)) return false;
    largest = std::max(largest, size);
  }
  *pack_end = end;
  *unpacked = largest;
  return true;
}

// Refuses an archive whose header lies past its end or whose packed header declares more than a
// header can need. A file that is not 7z, or a header this cannot read, is left to libarchive.
void CheckDeclaredHeader(const fs::path& source) {
  const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);  // a FIFO must not hold us here
  if (fd < 0) return;  // libarchive reports the open failure with its errno
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  const uint64_t file_size = static_cast<uint64_t>(st.st_size);
  unsigned char start[32];
  if (::pread(fd, start, sizeof start, 0) != static_cast<ssize_t>(sizeof start)) return;
  static const unsigned char kSignature[6] = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};
  if (std::memcmp(start, kSignature, sizeof kSignature) != 0) return;
  auto le64 = [&](int at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | start[at + i];
    return v;
  };
  const uint64_t offset = le64(12), size = le64(20);
  const uint64_t room = file_size - sizeof start;
  if (offset > room || size > room - offset) {
    throw Failure("damaged 7z: its header lies past the end of the archive", kErrnoFileFormat);
  }
  if (size == 0) return;
  // The streams of an encoded header sit at its start; a few KiB hold them.
  std::string head(static_cast<size_t>(std::min<uint64_t>(size, 64u << 10)), '\0');
  if (::pread(fd, head.data(), head.size(), static_cast<off_t>(sizeof start + offset)) !=
      static_cast<ssize_t>(head.size())) {
    return;
  }
  constexpr uint8_t kEncodedHeader = 0x17;
  if (static_cast<uint8_t>(head[0]) != kEncodedHeader) return;
  uint64_t pack_end = 0, unpacked = 0;
  if (!ReadHeaderStreams(std::string_view(head).substr(1), &pack_end, &unpacked)) return;
  if (pack_end > room) {
    throw Failure("damaged 7z: its packed header lies past the end of the archive", kErrnoFileFormat);
  }
  if (unpacked > kMaxUnpackedHeader) {
    throw Failure("damaged 7z: its packed header declares " + std::to_string(unpacked) + " bytes unpacked",
                  kErrnoFileFormat);
  }
}

ReadHandle OpenArchive(const fs::path& source) {
  CheckDeclaredHeader(source);
  ReadHandle r(archive_read_new(), archive_read_free);
  if (!r) throw Failure("archive_read_new failed", ENOMEM);
  archive_read_support_format_7zip(r.get());
  if (archive_read_open_filename(r.get(), source.c_str(), kReadBlock) != ARCHIVE_OK) {
    ThrowArchive(r.get(), nullptr, true);
  }
  return r;
}

// The next entry, checked; nullptr at the end of the archive.
struct archive_entry* NextEntry(struct archive* r) {
  struct archive_entry* e = nullptr;
  const int rc = archive_read_next_header(r, &e);
  if (rc == ARCHIVE_EOF) return nullptr;
  const char* name = e ? archive_entry_pathname(e) : nullptr;
  if (rc < ARCHIVE_WARN || name == nullptr || *name == '\0') ThrowArchive(r, name, true);
  CheckEntryKind(e, name);
  return e;
}

// Visits every entry's header. libarchive's 7z reader skips the entries of a block that nothing
// has read from, so this costs the archive's header only. But a link keeps its target as data:
// the reader then decodes its block up to it, and in libarchive 3.6 it fails ("Truncated 7-Zip
// file body") when entries before it in the block were skipped that way. With read_data every
// file's data is decoded and dropped instead, which lists such archives at the cost of a decode.
template <typename Visit>
void ScanHeaders(const fs::path& source, bool read_data, Visit&& visit) {
  ReadHandle r = OpenArchive(source);
  while (struct archive_entry* e = NextEntry(r.get())) {
    visit(e);
    if (!read_data || archive_entry_filetype(e) != AE_IFREG) continue;
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int rc;
    while ((rc = archive_read_data_block(r.get(), &buf, &size, &offset)) == ARCHIVE_OK) {
    }
    if (rc != ARCHIVE_EOF) ThrowArchive(r.get(), archive_entry_pathname(e), true);
  }
}

// The entries must fit in the free space of the folder's file system (each file rounded up to
// whole blocks, a block for every other entry): a small archive may declare gigabytes of zeros.
// They are judged before anything is written, as far as the headers can be read without decoding:
// a link keeps its target as data, so reading its header decodes its block, and every header
// after it would decode what it skips. From the first link on, each entry is judged by the
// extraction before its bytes are written.
class RoomCheck {
 public:
  RoomCheck(const fs::path& source, const std::string& folder) : folder_(folder) {
    std::error_code ec;
    fs::path at = fs::absolute(fs::path(folder), ec);
    if (ec) ThrowSys("cannot resolve the folder " + folder, ec.value());
    struct statvfs sv {};
    // The folder is usually made by the extraction: ask the nearest one that exists.
    while (statvfs(at.c_str(), &sv) != 0) {
      const int err = errno;
      if ((err != ENOENT && err != ENOTDIR) || at == at.parent_path()) {
        ThrowSys("cannot read the free space for " + folder, err);
      }
      at = at.parent_path();
    }
    block_ = sv.f_frsize ? sv.f_frsize : 4096;
    if (__builtin_mul_overflow(static_cast<uint64_t>(sv.f_bavail), block_, &free_)) {
      free_ = std::numeric_limits<uint64_t>::max();
    }
    // Headers up to the first link (see ScanHeaders), or up to one libarchive cannot read here:
    // the extraction reads it again and reports what is wrong with it.
    ReadHandle r = OpenArchive(source);
    for (;;) {
      struct archive_entry* e = nullptr;
      const int rc = archive_read_next_header(r.get(), &e);
      if (rc == ARCHIVE_EOF) {
        judged_ = std::numeric_limits<size_t>::max();
        return;
      }
      const char* name = e ? archive_entry_pathname(e) : nullptr;
      if (rc < ARCHIVE_WARN || name == nullptr || *name == '\0') return;
      CheckEntryKind(e, name);
      Take(e);
      ++judged_;
      if (archive_entry_filetype(e) == AE_IFLNK) return;
    }
  }

  // For entry number index of the extraction: throws when it does not fit.
  void Judge(size_t index, struct archive_entry* e) {
    if (index >= judged_) Take(e);
  }

 private:
  void Take(struct archive_entry* e) {
    const uint64_t size = static_cast<uint64_t>(DeclaredSize(e, archive_entry_pathname(e)));
    const uint64_t take =
        archive_entry_filetype(e) == AE_IFREG ? (size / block_ + (size % block_ != 0)) * block_ : block_;
    const bool over = __builtin_add_overflow(need_, take, &need_);
    if (over || need_ > free_) {
      throw Failure("not enough room in " + folder_ + ": the archive's entries take " +
                        (over ? std::string("more than 2^64") : "at least " + std::to_string(need_)) +
                        " bytes, " + std::to_string(free_) + " are free",
                    ENOSPC);
    }
  }

  std::string folder_;
  uint64_t block_ = 4096;
  uint64_t free_ = 0;
  uint64_t need_ = 0;
  size_t judged_ = 0;  // entries judged before extracting (all of them: SIZE_MAX)
};

// The hand-over from the decoding thread to the writing thread: entries, their bytes and their
// ends, in archive order. Bounded, so a fast decoder waits for a slow disk and memory stays small.
class Pipe {
 public:
  // kDiscard ends the current file and removes it: its bytes failed to decode or to check.
  enum class Kind { kHeader, kData, kFinish, kDiscard, kEnd };
  struct Item {
    Kind kind = Kind::kEnd;
    EntryHandle entry{nullptr, archive_entry_free};
    std::vector<char> bytes;
    la_int64_t offset = 0;
  };

  // False once the writer has stopped on a failure: the decoder stops too. The writer is woken
  // only when a batch has gathered (or at the end), not for every small item.
  bool Push(Item&& item) {
    const size_t cost = item.bytes.size() + kItemCost;
    const bool last = item.kind == Kind::kEnd;
    std::unique_lock<std::mutex> lk(mu_);
    auto room = [&] { return held_ + cost <= kMaxHeld || queue_.empty() || failed_; };
    if (!room()) {
      // Whatever is queued must go out before this item fits, batch or not.
      reader_waiting_ = true;
      not_empty_.notify_one();
      not_full_.wait(lk, room);
      reader_waiting_ = false;
    }
    if (failed_) return false;
    held_ += cost;
    queue_.push_back(std::move(item));
    if (last) ended_ = true;
    if (ended_ || held_ >= kBatch) not_empty_.notify_one();
    return true;
  }

  // Takes every waiting item at once.
  void PopAll(std::deque<Item>& out) {
    std::unique_lock<std::mutex> lk(mu_);
    not_empty_.wait(lk, [&] { return held_ >= kBatch || ended_ || (reader_waiting_ && !queue_.empty()); });
    out.swap(queue_);
    held_ = 0;
    not_full_.notify_one();
  }

  void Fail() {
    std::lock_guard<std::mutex> lk(mu_);
    failed_ = true;
    not_full_.notify_all();
  }

 private:
  static constexpr size_t kMaxHeld = 8 << 20;
  static constexpr size_t kBatch = 1 << 20;
  static constexpr size_t kItemCost = 256;  // so that many tiny entries are bounded as well
  std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<Item> queue_;
  size_t held_ = 0;
  bool failed_ = false;
  bool ended_ = false;
  bool reader_waiting_ = false;
};

// The writing thread: it gets a private working folder (unshare CLONE_FS) inside the extraction
// folder, so that entry names stay relative and libarchive's checks against absolute paths, ".."
// and links apply to them unchanged, without touching the process's working folder.
// Every result of the disk writer other than ARCHIVE_OK is a failure: it reports a failed write
// (a full disk, a file size limit) as a warning and goes on, which would leave a file of zeros.
// A file left half written by a failure is removed.
void WriteEntries(Pipe& pipe, const std::string& folder, std::optional<Failure>& failure) {
  const char* name = nullptr;
  WriteHandle w(nullptr, archive_write_free);
  std::string open_file;  // the file being written, relative to the folder
  try {
    Utf8LocaleScope locale;
    std::error_code ec;
    fs::create_directories(fs::path(folder), ec);
    if (ec) ThrowSys("cannot create the folder " + folder, ec.value());
    if (unshare(CLONE_FS) != 0) ThrowSys("cannot give the extracting thread its own working folder", errno);
    if (chdir(folder.c_str()) != 0) ThrowSys("cannot enter the folder " + folder, errno);

    w.reset(archive_write_disk_new());
    if (!w) throw Failure("archive_write_disk_new failed", ENOMEM);
    archive_write_disk_set_options(w.get(), kExtractFlags);
    EntryHandle current(nullptr, archive_entry_free);
    std::deque<Pipe::Item> batch;
    for (;;) {
      batch.clear();
      pipe.PopAll(batch);
      for (Pipe::Item& item : batch) {
        switch (item.kind) {
          case Pipe::Kind::kHeader:
            current = std::move(item.entry);
            name = archive_entry_pathname(current.get());
            if (archive_write_header(w.get(), current.get()) != ARCHIVE_OK) ThrowArchive(w.get(), name, false);
            if (archive_entry_filetype(current.get()) == AE_IFREG) open_file = name;
            break;
          case Pipe::Kind::kData:
            if (archive_write_data_block(w.get(), item.bytes.data(), item.bytes.size(), item.offset) !=
                ARCHIVE_OK) {
              ThrowArchive(w.get(), name, false);
            }
            break;
          case Pipe::Kind::kFinish:
            if (archive_write_finish_entry(w.get()) != ARCHIVE_OK) ThrowArchive(w.get(), name, false);
            open_file.clear();
            break;
          case Pipe::Kind::kDiscard:
            archive_write_finish_entry(w.get());  // closes the file; its bytes are wrong either way
            if (!open_file.empty()) unlink(open_file.c_str());
            open_file.clear();
            break;
          case Pipe::Kind::kEnd:
            name = nullptr;
            // Closing sets the folders' times and modes, deferred until their contents are written.
            if (archive_write_close(w.get()) != ARCHIVE_OK) ThrowArchive(w.get(), nullptr, false);
            return;
        }
      }
    }
  } catch (const Failure& f) {
    failure = f;
  } catch (const std::exception& e) {
    failure = Failure(std::string("extraction failed: ") + e.what(), ENOMEM);
  }
  if (!open_file.empty()) {
    w.reset();  // closes the file first
    unlink(open_file.c_str());
  }
  pipe.Fail();
}

// One file's data to the writing thread. Returns false when the writer has stopped. An entry may
// not hold more than its header declares: the room was checked against the declared sizes.
bool ReadData(struct archive* r, const char* name, int64_t declared, Pipe& pipe) {
  for (;;) {
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    const int rc = archive_read_data_block(r, &buf, &size, &offset);
    if (rc == ARCHIVE_EOF) return true;
    // The reader reports a CRC mismatch as a warning: the bytes are wrong, so it is a failure.
    if (rc != ARCHIVE_OK) ThrowArchive(r, name, true);
    if (size == 0) continue;
    la_int64_t end = 0;
    if (offset < 0 || __builtin_add_overflow(offset, static_cast<la_int64_t>(size), &end) || end > declared) {
      throw Failure(std::string("entry \"") + name + "\" holds more than the " + std::to_string(declared) +
                        " bytes its header declares",
                    kErrnoFileFormat);
    }
    Pipe::Item data;
    data.kind = Pipe::Kind::kData;
    data.offset = offset;
    data.bytes.assign(static_cast<const char*>(buf), static_cast<const char*>(buf) + size);
    if (!pipe.Push(std::move(data))) return false;
  }
}

// The decoding side: reads the archive, checks each entry and hands it to the writing thread.
// Returns early (without a failure) when the writer has stopped.
void ReadEntries(struct archive* r, RoomCheck& room, Pipe& pipe) {
  for (size_t index = 0;; ++index) {
    struct archive_entry* e = NextEntry(r);
    if (!e) return;
    room.Judge(index, e);
    const char* name = archive_entry_pathname(e);
    const int64_t declared = DeclaredSize(e, name);
    Pipe::Item header;
    header.kind = Pipe::Kind::kHeader;
    header.entry.reset(archive_entry_clone(e));
    if (!header.entry) throw Failure("archive_entry_clone failed", ENOMEM);
    if (!pipe.Push(std::move(header))) return;
    if (archive_entry_filetype(e) == AE_IFREG) {
      try {
        if (!ReadData(r, name, declared, pipe)) return;
      } catch (...) {
        // What was written of the file (with a bad CRC: all of it, wrong) does not stay.
        Pipe::Item discard;
        discard.kind = Pipe::Kind::kDiscard;
        pipe.Push(std::move(discard));
        throw;
      }
    }
    Pipe::Item finish;
    finish.kind = Pipe::Kind::kFinish;
    if (!pipe.Push(std::move(finish))) return;
  }
}

// Decoding and writing run on two threads, so the disk work (one to two system calls per block,
// several per entry) overlaps the decompression instead of adding to it.
void ExtractHere(const std::string& archive_path, const std::string& folder) {
  Utf8LocaleScope locale;
  std::error_code ec;
  const fs::path source = fs::absolute(fs::path(archive_path), ec);
  if (ec) ThrowSys("cannot resolve the archive path " + archive_path, ec.value());
  if (folder.empty()) throw Failure("no folder to extract into", EINVAL);

  // Every entry's kind and the room they take are judged before the first byte is written.
  RoomCheck room(source, folder);
  ReadHandle r = OpenArchive(source);

  Pipe pipe;
  std::optional<Failure> write_failure;
  std::thread writer = process::StartThread(WriteEntries, std::ref(pipe), std::cref(folder), std::ref(write_failure));
  std::optional<Failure> read_failure;
  try {
    ReadEntries(r.get(), room, pipe);
  } catch (const Failure& f) {
    read_failure = f;
  } catch (const std::exception& e) {
    read_failure = Failure(std::string("extraction failed: ") + e.what(), ENOMEM);
  }
  Pipe::Item end;
  end.kind = Pipe::Kind::kEnd;
  pipe.Push(std::move(end));
  writer.join();
  if (read_failure) throw *read_failure;
  if (write_failure) throw *write_failure;
}

// Writes one regular file as a top-level entry named after its file name.
void PackOne(struct archive* w, const std::string& file, std::vector<char>& buf) {
  const std::string name = fs::path(file).filename().string();
  if (name.empty() || name == "." || name == "..") throw Failure("no file name in " + file, EINVAL);
  int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) ThrowSys("cannot open " + file, errno);
  struct FdCloser {
    int fd;
    ~FdCloser() { close(fd); }
  } closer{fd};
  struct stat st {};
  if (fstat(fd, &st) != 0) ThrowSys("cannot read the facts of " + file, errno);
  if (!S_ISREG(st.st_mode)) throw Failure(file + " is not a regular file", EINVAL);

  EntryHandle e(archive_entry_new(), archive_entry_free);
  if (!e) throw Failure("archive_entry_new failed", ENOMEM);
  archive_entry_set_pathname_utf8(e.get(), name.c_str());
  archive_entry_set_filetype(e.get(), AE_IFREG);
  archive_entry_set_perm(e.get(), st.st_mode & 0777);
  archive_entry_set_size(e.get(), st.st_size);
  archive_entry_set_mtime(e.get(), st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  if (archive_write_header(w, e.get()) < ARCHIVE_WARN) ThrowArchive(w, name.c_str(), false);

  // A file that grows while it is packed (a live log) is cut at the size taken above; one that
  // shrinks is padded by the writer.
  int64_t left = st.st_size;
  while (left > 0) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
    ssize_t n = read(fd, buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowSys("cannot read " + file, errno);
    }
    if (n == 0) break;
    if (archive_write_data(w, buf.data(), static_cast<size_t>(n)) < 0) ThrowArchive(w, name.c_str(), false);
    left -= n;
  }
  if (archive_write_finish_entry(w) < ARCHIVE_WARN) ThrowArchive(w, name.c_str(), false);
}

}  // namespace

void Extract(const std::string& archive_path_utf8, const std::string& folder_utf8) {
  ExtractHere(archive_path_utf8, folder_utf8);
}

std::vector<EntryFacts> List(const std::string& archive_path_utf8) {
  Utf8LocaleScope locale;
  std::error_code ec;
  const fs::path source = fs::absolute(fs::path(archive_path_utf8), ec);
  if (ec) ThrowSys("cannot resolve the archive path " + archive_path_utf8, ec.value());
  std::vector<EntryFacts> out;
  auto visit = [&](struct archive_entry* e) {
    EntryFacts f;
    f.name = archive_entry_pathname(e);
    f.size = DeclaredSize(e, f.name.c_str());
    switch (archive_entry_filetype(e)) {
      case AE_IFDIR: f.type = EntryFacts::Type::kFolder; break;
      case AE_IFLNK:
        f.type = EntryFacts::Type::kLink;
        f.link = archive_entry_symlink(e) ? archive_entry_symlink(e) : "";
        break;
      default: f.type = EntryFacts::Type::kFile; break;
    }
    out.push_back(std::move(f));
  };
  try {
    ScanHeaders(source, false, visit);
  } catch (const Failure& f) {
    // Maybe the reader's trouble with a link after skipped entries: list again, decoding.
    if (f.code != kErrnoFileFormat) throw;
    out.clear();
    ScanHeaders(source, true, visit);
  }
  return out;
}

void Pack(const std::vector<std::string>& files_utf8, const std::string& archive_path_utf8) {
  Utf8LocaleScope locale;
  if (archive_path_utf8.empty()) throw Failure("no archive path to pack into", EINVAL);
  // Written beside the target and renamed over it, so the target is either the old file or a
  // whole new archive.
  std::string tmp = archive_path_utf8 + ".partXXXXXX";
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) ThrowSys("cannot create a file beside " + archive_path_utf8, errno);
  bool done = false;
  struct Cleanup {
    int& fd;
    const std::string& tmp;
    bool& done;
    ~Cleanup() {
      if (fd >= 0) close(fd);
      if (!done) unlink(tmp.c_str());
    }
  } cleanup{fd, tmp, done};

  {
    WriteHandle w(archive_write_new(), archive_write_free);
    if (!w) throw Failure("archive_write_new failed", ENOMEM);
    if (archive_write_set_format_7zip(w.get()) != ARCHIVE_OK ||
        archive_write_set_format_option(w.get(), "7zip", "compression", "lzma2") != ARCHIVE_OK ||
        archive_write_open_fd(w.get(), fd) != ARCHIVE_OK) {
      ThrowArchive(w.get(), nullptr, false);
    }
    std::vector<char> buf(kReadBlock);
    for (const std::string& f : files_utf8) PackOne(w.get(), f, buf);
    if (archive_write_close(w.get()) != ARCHIVE_OK) ThrowArchive(w.get(), nullptr, false);
  }
  if (fsync(fd) != 0) ThrowSys("cannot flush " + tmp, errno);
  if (close(fd) != 0) {
    fd = -1;
    ThrowSys("cannot close " + tmp, errno);
  }
  fd = -1;
  if (rename(tmp.c_str(), archive_path_utf8.c_str()) != 0) {
    ThrowSys("cannot move the archive to " + archive_path_utf8, errno);
  }
  done = true;
}

}  // namespace archive_io
