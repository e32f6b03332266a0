#pragma once
// Small JSON files that come from outside the program (the system root's settings.json,
// machine.json, drives.json and firewall.json): read without blocking, held to a size, and parsed
// with a nesting limit, so that no such file can hang, exhaust or crash the program. Pure
// functions, safe from any thread.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace sysroot {

// Our files are a few KiB; a megabyte is not one of them.
inline constexpr size_t kMaxJsonFileBytes = 1u << 20;
// Our files nest three or four levels. Deeper text is refused before parsing: copying, dumping
// and comparing JSON values recurse once per level.
inline constexpr int kMaxJsonDepth = 64;

// The JSON value of text, or nullopt when it is not valid JSON or nests arrays and objects deeper
// than max_depth. Never throws. This is the entry point of the fuzz harness for these files.
std::optional<nlohmann::json> ParseJson(std::string_view text, int max_depth = kMaxJsonDepth);

enum class FileRead { kOk, kMissing, kRefused };

// Reads a whole file that must be a regular file of at most max_bytes. The open never blocks
// (a FIFO is refused, not waited for) and does not follow a symbolic link in the last component
// unless follow_link. kRefused sets *error to a reason that names the path.
FileRead ReadSmallFile(const std::filesystem::path& path, size_t max_bytes, bool follow_link, std::string* text,
                       std::string* error);

// ReadSmallFile, then ParseJson. A missing file gives nullopt and leaves *error alone; any other
// failure gives nullopt and the reason ("<path> is not valid JSON", "<path> is not a regular
// file", ...).
std::optional<nlohmann::json> ReadJsonFile(const std::filesystem::path& path, std::string* error,
                                           bool follow_link = false, size_t max_bytes = kMaxJsonFileBytes);

}  // namespace sysroot
