#pragma once
// The root certificates servers must chain to: Debian's copy of the Mozilla root program's list, taken
// when the program is built.

#include <span>
#include <string_view>

namespace gw::cloud_transfer {

// One PEM certificate per element.
extern const std::span<const std::string_view> kTrustRoots;

}  // namespace gw::cloud_transfer
