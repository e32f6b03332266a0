#pragma once
// Reads a 7z archive back with libarchive: every entry's name and bytes. In a file of its own:
// libarchive's `struct archive` and the kit's namespace cannot meet in one translation unit.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace kestrio::test {

// name -> bytes; nullopt when the archive cannot be read to its end (or an entry is not a
// regular file).
std::optional<std::map<std::string, std::string>> Read7z(const std::filesystem::path& path, std::string* error);

}  // namespace kestrio::test
