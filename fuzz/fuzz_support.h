#pragma once
// Small helpers the harnesses share: a private system root for parsers that read files of the
// root, and writing bytes to a file.

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

// A fresh system root under the temporary folder, made once per process and exported as
// KESTRIO_SYSROOT, so no harness touches the user's own root.
const std::string& PrivateRoot();

// Replaces the file at path with the bytes (0600). False when it cannot be written.
bool WriteFile(const std::string& path, const uint8_t* data, size_t size);

}  // namespace fuzz
