#pragma once
// Writes 7z archives with libarchive's writer, for entries that 7zz refuses to pack (names with
// "..", absolute names, links leading anywhere) or that need root to exist on disk (devices). Kept out of the test files: libarchive's
// `struct archive` and the kit's namespace cannot meet in one translation unit.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kestrio::test {

struct Entry7z {
  std::string name;
  std::string data;
  std::string link;  // a symbolic link to this target when set
  mode_t kind = 0;   // S_IFCHR, S_IFBLK, S_IFIFO or S_IFSOCK for such an entry (no data)
};

// False when libarchive refused the archive; the message says why.
bool Write7z(const std::filesystem::path& path, const std::vector<Entry7z>& entries, std::string* error);

}  // namespace kestrio::test
