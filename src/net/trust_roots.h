#pragma once
// The root certificates a live room's server must chain to: Debian's copy of the Mozilla root program's
// list, taken when the program is built.

#include <span>
#include <string_view>

namespace gw::net {

// One PEM certificate per element.
extern const std::span<const std::string_view> kTrustRoots;

}  // namespace gw::net
