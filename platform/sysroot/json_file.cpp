#include "platform/sysroot/json_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

namespace sysroot {

namespace {

// Deepest nesting of arrays and objects, counted outside strings; stops counting past limit.
// For text that is valid JSON this is the depth the parser sees; other text fails to parse anyway.
int NestingDepth(std::string_view text, int limit) {
  int depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
      if (deepest > limit) return deepest;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

std::optional<nlohmann::json> ParseJson(std::string_view text, int max_depth) {
  if (NestingDepth(text, max_depth) > max_depth) return std::nullopt;
  try {
    nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) return std::nullopt;
    return j;
  } catch (const std::exception&) {  // std::bad_alloc
    return std::nullopt;
  }
}

FileRead ReadSmallFile(const std::filesystem::path& path, size_t max_bytes, bool follow_link, std::string* text,
                       std::string* error) {
  text->clear();
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow_link ? 0 : O_NOFOLLOW);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    const int e = errno;
    if (e == ENOENT) return FileRead::kMissing;
    *error = e == ELOOP && !follow_link ? path.string() + " is a symbolic link"
                                        : "cannot read " + path.string() + ": " + std::strerror(e);
    return FileRead::kRefused;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    *error = path.string() + " is not a regular file";
    return FileRead::kRefused;
  }
  const auto too_large = [&] {
    ::close(fd);
    text->clear();
    *error = path.string() + " is larger than " + std::to_string(max_bytes) + " bytes";
    return FileRead::kRefused;
  };
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return too_large();
  // The size may change while we read: read at most one byte more than the cap to notice.
  text->resize(static_cast<size_t>(st.st_size) + 1);
  size_t have = 0;
  for (;;) {
    if (have == text->size()) {
      if (have > max_bytes) return too_large();
      text->resize(std::min(max_bytes + 1, have * 2 + 4096));
    }
    const ssize_t n = ::read(fd, text->data() + have, text->size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      text->clear();
      *error = "cannot read " + path.string() + ": " + std::strerror(e);
      return FileRead::kRefused;
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  if (have > max_bytes) return too_large();
  ::close(fd);
  text->resize(have);
  return FileRead::kOk;
}

std::optional<nlohmann::json> ReadJsonFile(const std::filesystem::path& path, std::string* error, bool follow_link,
                                           size_t max_bytes) {
  std::string text;
  if (ReadSmallFile(path, max_bytes, follow_link, &text, error) != FileRead::kOk) return std::nullopt;
  auto j = ParseJson(text);
  if (!j) *error = path.string() + " is not valid JSON";
  return j;
}

}  // namespace sysroot
