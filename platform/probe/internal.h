#pragma once
// Helpers shared by the probe sources.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace probe::detail {

// A small text file (at most `max` bytes); nullopt when it cannot be read.
std::optional<std::string> ReadSmallFile(const std::filesystem::path& p, size_t max = 1 << 20);
// The first line of a file without its line end and surrounding blanks.
std::optional<std::string> ReadLine(const std::filesystem::path& p);
// A decimal number that is the whole text (surrounding blanks allowed).
std::optional<uint64_t> ParseU64(std::string_view s);
std::optional<int64_t> ParseI64(std::string_view s);
std::string Trim(std::string_view s);
std::string Lower(std::string_view s);
// A path from machine.json: relative ones resolve against the system root.
std::filesystem::path RootRelative(const std::string& p);

}  // namespace probe::detail
