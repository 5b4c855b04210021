#pragma once
// UTF-8 checks for text that arrives as bytes (files, OS messages, buffers filled by C interfaces).

#include <string>
#include <string_view>

namespace gw::utf8 {

// Strict: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid(std::string_view bytes);

// The text with every invalid sequence replaced by U+FFFD (one per maximal invalid subpart).
std::string lossy(std::string_view bytes);

}  // namespace gw::utf8
