#pragma once
// Private to the archive kit: extraction, listing and packing on libarchive, with failures as
// plain values that archive.cpp turns into ArchiveError.
#include <cstdint>
#include <string>
#include <vector>

namespace archive_io {

struct Failure {
  Failure(std::string message, int64_t code) : message(std::move(message)), code(code) {}
  std::string message;
  int64_t code;
};

// One entry as the archive's header declares it.
struct EntryFacts {
  enum class Type { kFile, kFolder, kLink };
  std::string name;
  Type type = Type::kFile;
  int64_t size = 0;  // declared bytes of a file, 0 for the others
  std::string link;  // a link's target
};

// Runs on a thread that may change its own working folder and locale (it unshares CLONE_FS).
void Extract(const std::string& archive_path_utf8, const std::string& folder_utf8);
// Reads the headers only (no entry is decoded); refuses what Extract refuses before writing.
std::vector<EntryFacts> List(const std::string& archive_path_utf8);
void Pack(const std::vector<std::string>& files_utf8, const std::string& archive_path_utf8);

}  // namespace archive_io
