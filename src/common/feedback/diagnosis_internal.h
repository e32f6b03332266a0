#pragma once
// Helpers that the collection steps and the packing share.
#include <filesystem>
#include <mutex>
#include <string>

namespace diagnosis::detail {

// Serialises the collections of the process (they share the one collection folder).
std::mutex& CollectionMutex();
std::filesystem::path Native(const std::u16string& win);
// A folder itself, not a link to one.
bool IsRealDirectory(const std::filesystem::path& p);
// Removes whatever is at p (a link itself, never what it points to), with a few retries.
void RemoveWithRetries(const std::filesystem::path& p);
// Copies a regular file (not through a link) to a new file (never over one); a partial copy is
// removed again.
bool CopyRegularFile(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace diagnosis::detail
