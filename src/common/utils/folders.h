#pragma once
// utils: the user's folders as the program sees them (Windows-form texts).
#include <string>

namespace utils {

// The user's temporary folder with its trailing backslash (the role of GetTempPathW).
std::u16string GetTempFolder();

}  // namespace utils
