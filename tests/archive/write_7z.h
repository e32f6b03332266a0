#pragma once
// Writes 7z archives with libarchive's writer, for entries that 7zz refuses to pack (names with
// "..", absolute names, links leading anywhere). Kept out of the test files: libarchive's
// `struct archive` and the kit's namespace cannot meet in one translation unit.
#include <filesystem>
#include <string>
#include <vector>

namespace kestrio::test {

struct Entry7z {
  std::string name;
  std::string data;
  std::string link;  // a symbolic link to this target when set
};

// False when libarchive refused the archive; the message says why.
bool Write7z(const std::filesystem::path& path, const std::vector<Entry7z>& entries, std::string* error);

}  // namespace kestrio::test
