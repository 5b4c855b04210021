#pragma once
// A start at an agreed instant: the thread that waits for the deadline and then starts playback so that the
// first frame is heard at the deadline plus the output latency. AudioEngine::play_at claims the start and
// starts this thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "audio/engine_state.h"
#include "audio/transport.h"

namespace gw::audio::setlist {

inline constexpr std::string_view kGroupNotConfirmed = "Нет подтверждения готовности всей группы к следующей песне";

struct GroupStartRequest {
  std::optional<double> seconds;  // song position to start from; none = where the position stands
  std::shared_ptr<EngineState> engine;
  uint64_t generation = 0;  // the start is current while `transport_generation` is generation + 1
  double deadline_ms = 0.0;
  double latency_ms = 0.0;
};

// Waits for the deadline, then starts playback if the start is still current, the output is up and the
// group confirmed the song. Runs on its own detached thread.
void run_group_start_thread(GroupStartRequest request, const GroupStartSettings& settings);

}  // namespace gw::audio::setlist
