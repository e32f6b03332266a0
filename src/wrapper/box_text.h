#pragma once
// Texts the two boxes share.

#include <string>

namespace box_text {

// The boxes' caption: the configured display name, or the engine's own name.
std::string Caption();
// text_template with its first "{}" replaced by value (no "{}": the text as it is).
std::string Fill(const std::string& text_template, const std::string& value);

}  // namespace box_text
