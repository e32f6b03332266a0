// The display-device report in the layout of the Windows diagnostics tool's text output.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <random>
#include <sstream>

#include "platform/graphics/graphics.h"

namespace graphics {

namespace {

// Kept in one constant because the rules, fields and blank lines below all end with it, which
// gives the report a single line ending throughout.
constexpr const char* kEol = "\r\n";

// A value never breaks the line structure: control characters become blanks.
std::string OneLine(std::string_view s) {
  std::string out(s);
  // The cast keeps UTF-8 text intact: where char is signed, bytes from 0x80 up would compare as
  // negative and be blanked too.
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  return out;
}

void Section(std::ostream& out, std::string_view title) {
  // The rule is as long as the title in bytes, so "Sound Devices" gets 13 dashes above and below.
  const std::string rule(title.size(), '-');
  out << rule << kEol << title << kEol << rule << kEol;
}

// Labels right-aligned so that the colons line up, as the tool writes them.
void Field(std::ostream& out, std::string_view label, std::string_view value) {
  // "Card name" has 9 characters and gets 11 blanks in front; a label of 20 or more gets none and
  // pushes its colon right.
  constexpr size_t kWidth = 20;
  if (label.size() < kWidth) out << std::string(kWidth - label.size(), ' ');
  out << label << ": " << OneLine(value) << kEol;
}

std::string LocalDate(std::chrono::system_clock::time_point t, bool with_time_of_day_12h) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  if (with_time_of_day_12h) {
    // Hour 0 becomes 12 and hour 13 becomes 1, while AM or PM is taken from the unreduced hour.
    int h = tm.tm_hour % 12;
    if (h == 0) h = 12;
    std::snprintf(buf, sizeof buf, "%d/%d/%d %d:%02d:%02d %s", tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900, h,
                  tm.tm_min, tm.tm_sec, tm.tm_hour < 12 ? "AM" : "PM");
  } else {
    std::snprintf(buf, sizeof buf, "%d/%d/%d, %02d:%02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
  }
  return buf;
}

std::string Hex4(uint16_t v) {
  char buf[8];
  // Four digits hold any 16-bit value, so the text is 6 characters plus the terminator and fits
  // the buffer.
  std::snprintf(buf, sizeof buf, "0x%04X", v);
  return buf;
}

}  // namespace

void WriteDisplayReport(std::ostream& out, const std::vector<DisplayCard>& cards) {
  Section(out, "System Information");
  Field(out, "Time of this report", LocalDate(std::chrono::system_clock::now(), false));
  out << kEol;
  Section(out, "Display Devices");
  for (const DisplayCard& card : cards) {
    Field(out, "Card name", CardName(card));
    Field(out, "Manufacturer", CardManufacturer(card));
    Field(out, "Vendor ID", Hex4(card.vendor_id));
    Field(out, "Device ID", Hex4(card.device_id));
    Field(out, "Driver Name", card.driver.empty() ? "Unknown" : card.driver);
    Field(out, "Driver Version", card.driver_version.empty() ? "Unknown" : card.driver_version);
    // Date and size are shown together or not at all; a card with only one of them gets the
    // "Unknown" line.
    if (card.driver_file_time && card.driver_file_size) {
      const auto sys = std::chrono::file_clock::to_sys(*card.driver_file_time);
      Field(out, "Driver Date/Size",
            LocalDate(std::chrono::time_point_cast<std::chrono::system_clock::duration>(sys), true) + ", " +
                std::to_string(*card.driver_file_size) + " bytes");
    } else {
      Field(out, "Driver Date/Size", "Unknown, 0 bytes");
    }
    out << kEol;
  }
  Section(out, "Sound Devices");
}

bool SaveDisplayReport(const fs::path& path, const std::vector<DisplayCard>& cards) {
  std::ostringstream text;
  WriteDisplayReport(text, cards);
  const std::string bytes = text.str();

  // A fresh name beside the target (never an existing file or link), renamed over the target:
  // rename replaces a link planted at the name instead of writing through it.
  std::random_device rd;
  fs::path tmp;
  int fd = -1;
  // Only a name that is already taken is worth another try; any other error, such as a missing
  // directory, ends the save at once.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%08x.tmp", static_cast<unsigned>(rd()));
    tmp = path;
    tmp += suffix;
    // Mode 0600 makes the file private to its owner, and the rename keeps that mode.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  const char* p = bytes.data();
  size_t left = bytes.size();
  bool ok = true;
  // write may take only part of the bytes, so the pointer and the remainder advance by what it
  // took.
  while (left > 0) {
    const ssize_t w = ::write(fd, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      ok = false;
      break;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
  // close can report a write error that came late, so its result counts before the rename may
  // replace the old report.
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) ok = false;
  // After any failure the temporary file is removed and the target keeps its former content.
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

}  // namespace graphics
