#pragma once
// Percent-encoding with the standard's encode sets. Input is UTF-8: every byte of a non-ASCII character
// is encoded, as each set holds every code point above U+007E.

#include <string>
#include <string_view>

namespace gw::url::detail {

enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

void percent_encode(std::string& out, std::string_view input, EncodeSet set);
std::string percent_decode(std::string_view input);

}  // namespace gw::url::detail
