#pragma once
// Host parsing and serialisation of URLs: domains (through UTS 46), IPv4 with its shorthand forms,
// IPv6, and the opaque hosts of non-special schemes.

#include <optional>
#include <string>
#include <string_view>

namespace gw::url::detail {

// The serialised host, or nothing when `input` is no valid host. `opaque` is true for URLs whose scheme
// is not special.
std::optional<std::string> parse_host(std::string_view input, bool opaque);

}  // namespace gw::url::detail
