#pragma once
// The archive kit: 7z extraction and packing on libarchive.
//
// Extraction takes only regular files, folders and symbolic links that stay inside the folder
// (no FIFOs, devices or sockets; no "..", absolute paths or writing through links), restores no
// owner, and reads entry names as UTF-8 whatever the process locale. Before the first byte is
// written, every entry is judged and the declared sizes are checked against the free space; an
// entry may not write more than it declares; every failed write (a full disk, a file size limit)
// is a failure, and a file that failed to decode, to check or to write is removed. Failures throw
// ArchiveError. Stateless apart from the loaded engine check; safe to use from several threads at
// once (each extraction runs on two threads of its own, one decoding and one writing from a
// private working folder, both with a C.UTF-8 locale; the caller waits for them).
// Every path is a host path in UTF-8.
//
// For a fuzzing harness: write the engine descriptor (EngineDescriptor()) to a file once and Load
// it; then, for each input, write its bytes to a file and call List7z and Extract7z on it.

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace archive {

struct ArchiveError : std::runtime_error {
  ArchiveError(const std::string& message, int64_t code) : std::runtime_error(message), code(code) {}
  // errno-style number from libarchive or the system, -1 when none is known: ENOENT for a
  // missing archive, EILSEQ (libarchive's file-format code) for data that is not a readable 7z
  // (not an archive, damaged, truncated, an unsupported method), EPERM for a link leading out of
  // the folder, -1 for libarchive's refusals of ".." and absolute names.
  int64_t code;
};

struct ArchiveEntry {
  enum class Type { kFile, kFolder, kLink };
  std::string name;  // UTF-8, as the reader gives it ("sub/file.txt"; a folder ends in "/")
  Type type = Type::kFile;
  int64_t size = 0;  // a file's declared size; 0 for the others
  std::string link;  // a link's target
};

// The engine: Load checks that the engine descriptor written out of resource 103 exists at path
// and equals the embedded descriptor; otherwise it throws (never loads code from the folder).
class ArchiveKit {
 public:
  static ArchiveKit Load(const std::string& descriptor_path_utf8);

  // Unpacks every entry of the 7z archive into folder (created when missing). Files keep the
  // exec bits of the archive's unix modes (under the umask; no set-id bits); symbolic links must
  // stay inside the folder. The first entry that fails ends the run; entries written before it
  // stay.
  void Extract7z(const std::string& archive_path_utf8, const std::string& folder_utf8) const;

  // The entries as the archive's header declares them, in archive order, without decoding any;
  // throws for what Extract7z would refuse before writing (a damaged header, an entry that is not
  // a file, folder or link, a link leading out).
  std::vector<ArchiveEntry> List7z(const std::string& archive_path_utf8) const;

  // Packs files (host paths of regular files) into a new 7z archive at archive_path, each as a
  // top-level entry under its file name; an existing file at archive_path is replaced.
  void Pack7z(const std::vector<std::string>& files_utf8, const std::string& archive_path_utf8) const;

 private:
  ArchiveKit() = default;
};

// The descriptor bytes the kit expects (resource 103 "CUSTOM" carries the same bytes).
std::span<const uint8_t> EngineDescriptor();

}  // namespace archive
