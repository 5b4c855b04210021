#pragma once
// Output routes as stems and the click name them.

#include <cstdint>
#include <string_view>

#include "audio/engine/engine_state.h"
#include "base/result.h"

namespace gw::audio {

// The id that names every configured route.
inline constexpr std::string_view kAllRoutes = "*";

// Route bit set of an output id; "*" is every configured route.
Result<uint64_t> resolve_output_mask(const EngineState& state, std::string_view output_id);

}  // namespace gw::audio
