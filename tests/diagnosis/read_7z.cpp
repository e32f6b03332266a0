/*
 * Walks a 7z archive entry by entry with libarchive and gathers the bytes under each entry's name;
 * the first failure ends the walk and turns the whole result into nullopt, so a caller gets no
 * partial map.
 */
#include "read_7z.h"

#include <archive.h>
#include <archive_entry.h>

namespace kestrio::test {

std::optional<std::map<std::string, std::string>> Read7z(const std::filesystem::path& path, std::string* error) {
  struct archive* a = archive_read_new();
  archive_read_support_format_7zip(a);
  std::map<std::string, std::string> out;
  bool ok = archive_read_open_filename(a, path.c_str(), 65536) == ARCHIVE_OK;
  struct archive_entry* e = nullptr;
  while (ok) {
    const int rc = archive_read_next_header(a, &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK || archive_entry_filetype(e) != AE_IFREG) {
      ok = false;
      break;
    }
    std::string data;
    char buf[65536];
    for (;;) {
      const la_ssize_t n = archive_read_data(a, buf, sizeof buf);
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    out[archive_entry_pathname_utf8(e) ? archive_entry_pathname_utf8(e) : archive_entry_pathname(e)] = data;
  }
  // The message is copied before archive_read_free releases it. Rejecting an entry for its type
  // may leave libarchive without an error string, hence the fixed text.
  if (!ok && error) *error = archive_error_string(a) ? archive_error_string(a) : "not a readable 7z archive";
  archive_read_free(a);
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace kestrio::test
