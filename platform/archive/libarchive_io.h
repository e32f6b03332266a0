#pragma once
// Private to the archive kit: extraction and packing on libarchive, with failures as plain values
// that archive.cpp turns into ArchiveError.
#include <cstdint>
#include <string>
#include <vector>

namespace archive_io {

struct Failure {
  Failure(std::string message, int64_t code) : message(std::move(message)), code(code) {}
  std::string message;
  int64_t code;
};

// Runs on a thread that may change its own working folder and locale (it unshares CLONE_FS).
void Extract(const std::string& archive_path_utf8, const std::string& folder_utf8);
void Pack(const std::vector<std::string>& files_utf8, const std::string& archive_path_utf8);

}  // namespace archive_io
