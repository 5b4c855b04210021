#pragma once
// The engine's numeric conventions on top of the saturating helpers: rates are per-mille, and a rate of 0
// per-mille is read as 0.001.

#include <algorithm>
#include <cstdint>
#include <limits>

#include "base/numeric.h"

namespace gw::audio {

inline constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
inline constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();

inline double rate_from_pm(uint32_t pm) { return static_cast<double>(std::max<uint32_t>(pm, 1)) / 1000.0; }

}  // namespace gw::audio
