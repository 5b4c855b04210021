#pragma once
// A start at an agreed instant: `play_at` claims the start and starts a thread that waits for the deadline
// and then starts playback so that the first frame is heard at the deadline plus the output latency.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "audio/engine/engine_state.h"
#include "base/result.h"

namespace gw::audio {

// Timing of a start scheduled for an agreed instant.
struct GroupStartSettings {
  std::chrono::microseconds coarse_step{50000};
  std::chrono::microseconds fine_step{2000};
  double fine_window_ms = 100.0;  // the fine step applies once this little time remains
  size_t stack_size = 2 * 1024 * 1024;
  // Engine time and sleeping; empty means the engine clock and a real sleep. Tests drive a simulated clock.
  std::function<double(const EngineState&)> now_ms;
  std::function<void(std::chrono::duration<double, std::milli>)> sleep;
};

// What a start that comes late does: moves into the song by its lateness, so that it stands where the
// others of a group stand; or keeps the song's opening and begins at the soonest frame it can meet.
enum class LateStart { CatchUp, KeepOpening };

// Claims the start named by `generation` (what the caller read of `transport_generation`) and starts the
// waiting thread; `seconds` is the song position to start from, none = where the position stands.
Result<void> play_at(std::shared_ptr<EngineState> state, double deadline_ms, uint64_t generation,
                     std::optional<double> seconds, double latency_ms, const GroupStartSettings& settings = {},
                     LateStart late = LateStart::CatchUp);
// The same, refused while the output is failed or connecting.
Result<void> play_at_if_available(std::shared_ptr<EngineState> state, double deadline_ms, uint64_t generation,
                                  std::optional<double> seconds, std::optional<double> latency_ms,
                                  const GroupStartSettings& settings = {});

}  // namespace gw::audio

namespace gw::audio::setlist {

inline constexpr std::string_view kGroupNotConfirmed = "Нет подтверждения готовности всей группы к следующей песне";

// How long before its deadline a start is decided: a deadline further ahead than this (plus the waiting
// thread's wake-up) is met on its frame, with nothing of the song skipped.
double start_lead_ms(const EngineState& state, const GroupStartSettings& settings = {});

struct GroupStartRequest {
  std::optional<double> seconds;  // song position to start from; none = where the position stands
  std::shared_ptr<EngineState> engine;
  uint64_t generation = 0;  // the start is current while `transport_generation` is generation + 1
  double deadline_ms = 0.0;
  double latency_ms = 0.0;
  LateStart late = LateStart::CatchUp;
};

// Waits for the deadline, then starts playback if the start is still current, the output is up and the
// group confirmed the song. Runs on its own detached thread.
void run_group_start_thread(GroupStartRequest request, const GroupStartSettings& settings);

}  // namespace gw::audio::setlist
