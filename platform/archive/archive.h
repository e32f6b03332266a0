#pragma once
// The archive kit: 7z extraction and packing on libarchive.
//
// Extraction refuses entries that would land outside the folder ("..", absolute paths, writing
// through links), restores no owner, reads entry names as UTF-8 whatever the process locale, and
// treats a warning that leaves an entry without a name as a failure. Failures throw ArchiveError.
// Stateless apart from the loaded engine check; safe to use from several threads at once (each
// extraction runs on two threads of its own, one decoding and one writing from a private working
// folder, both with a C.UTF-8 locale; the caller waits for them).
// Every path is a host path in UTF-8.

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

  // Packs files (host paths of regular files) into a new 7z archive at archive_path, each as a
  // top-level entry under its file name; an existing file at archive_path is replaced.
  void Pack7z(const std::vector<std::string>& files_utf8, const std::string& archive_path_utf8) const;

 private:
  ArchiveKit() = default;
};

// The descriptor bytes the kit expects (resource 103 "CUSTOM" carries the same bytes).
std::span<const uint8_t> EngineDescriptor();

}  // namespace archive
