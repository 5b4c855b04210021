#pragma once
// The one UTF-8 decoder: strict (no overlong forms, no surrogates, nothing above U+10FFFF), for text
// that arrives as bytes (files, OS messages, buffers filled by C interfaces, JSON written out).

#include <cstddef>
#include <string>
#include <string_view>

namespace gw::utf8 {

// The sequence starting at byte `i`: its code point and length when valid; otherwise the length of its
// maximal invalid subpart (at least 1).
struct Sequence {
  char32_t code_point = 0;
  std::size_t size = 1;
  bool valid = false;
};
Sequence decode_at(std::string_view bytes, std::size_t i);

bool is_valid(std::string_view bytes);

// Unicode's White_Space property.
bool is_white_space(char32_t c);

// The text with every invalid sequence replaced by U+FFFD (one per maximal invalid subpart).
std::string lossy(std::string_view bytes);

}  // namespace gw::utf8
