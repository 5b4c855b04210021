#pragma once
// Error lines of the engine under its log target.

#include <spdlog/spdlog.h>

#include <string_view>

namespace gw::audio {

inline constexpr std::string_view kAudioLogTarget = "app_lib::audio";

template <class... Args>
void log_audio_error(fmt::format_string<Args...> format, Args&&... args) {
  spdlog::error("[{}] {}", kAudioLogTarget, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace gw::audio
