/*
 * Packs in-memory entries into one 7z file through a single libarchive writer, header before data
 * for each entry; the first failure ends the call.
 */
#include "write_7z.h"

#include <archive.h>
#include <archive_entry.h>

namespace kestrio::test {

bool Write7z(const std::filesystem::path& path, const std::vector<Entry7z>& entries, std::string* error) {
  struct archive* w = archive_write_new();
  auto fail = [&](const std::string& what) {
    // The message belongs to the writer, so it is copied before the free; a null one becomes "".
    if (error) *error = what + ": " + (archive_error_string(w) ? archive_error_string(w) : "");
    archive_write_free(w);
    return false;
  };
  if (archive_write_set_format_7zip(w) != ARCHIVE_OK) return fail("format");
  if (archive_write_open_filename(w, path.c_str()) != ARCHIVE_OK) return fail("open");
  for (const Entry7z& e : entries) {
    struct archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.name.c_str());
    // A set kind wins over a link.
    if (e.kind != 0) {
      archive_entry_set_filetype(ae, e.kind);
      archive_entry_set_perm(ae, 0644);
      archive_entry_set_rdevmajor(ae, 1);
      archive_entry_set_rdevminor(ae, 3);
    } else if (!e.link.empty()) {
      archive_entry_set_filetype(ae, AE_IFLNK);
      archive_entry_set_perm(ae, 0777);
      archive_entry_set_symlink(ae, e.link.c_str());
    } else {
      archive_entry_set_filetype(ae, AE_IFREG);
      archive_entry_set_perm(ae, 0644);
      archive_entry_set_size(ae, static_cast<la_int64_t>(e.data.size()));
    }
    const int rc = archive_write_header(w, ae);
    // Freed before rc is checked, so the failure return does not leak it.
    archive_entry_free(ae);
    if (rc != ARCHIVE_OK) return fail("header of " + e.name);
    // Success returns a byte count, so only a negative result is an error.
    if (!e.data.empty() && archive_write_data(w, e.data.data(), e.data.size()) < 0) return fail("data of " + e.name);
  }
  // Closing still writes archive data, so it can fail too.
  if (archive_write_close(w) != ARCHIVE_OK) return fail("close");
  archive_write_free(w);
  return true;
}

}  // namespace kestrio::test
