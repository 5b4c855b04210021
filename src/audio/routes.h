#pragma once
// Output routes as stems and the click name them. The resolving operation is
// AudioEngine::resolve_output_mask (audio_engine.h).

#include <cstdint>
#include <string_view>

namespace gw::audio {

// The id that names every configured route.
inline constexpr std::string_view kAllRoutes = "*";

}  // namespace gw::audio
