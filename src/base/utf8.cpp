/*
 * Decodes UTF-8 one sequence at a time. is_valid() and lossy() both walk the text through
 * decode_at() and advance by the size it returns, which is at least 1 even for bad bytes, so their
 * loops end. decode_at() needs `i` to be below the text's size.
 */
#include "base/utf8.h"

#include <cstdint>

namespace gw::utf8 {

Sequence decode_at(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t c = b(i);
  if (c < 0x80) return {c, 1, true};
  std::size_t len = 0;
  char32_t cp = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
    // E0 followed by a byte below A0 would be overlong; ED followed by one above 9F would be a
    // surrogate.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {};
  }
  Sequence bad;
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return bad;
    const std::uint8_t x = b(i + k);
    const bool in_range = k == 1 ? (x >= lo && x <= hi) : (x >= 0x80 && x <= 0xBF);
    if (!in_range) return bad;
    // Counts the bytes accepted so far: E2 82 41 fails at 41 and returns size 2, leaving "A" to be
    // decoded next.
    bad.size = k + 1;
    // For E2 82 AC, cp goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (x & 0x3F);
  }
  return {cp, len, true};
}

bool is_valid(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const Sequence seq = decode_at(bytes, i);
    if (!seq.valid) return false;
    i += seq.size;
  }
  return true;
}

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Sequence seq = decode_at(bytes, i);
    if (seq.valid)
      out.append(bytes.substr(i, seq.size));
    else
      out += "\xEF\xBF\xBD";
    i += seq.size;
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace gw::utf8
