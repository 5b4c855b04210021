#include "audio/output/device_watchdog.h"

#include "audio/engine/transport.h"
#include "base/log.h"

namespace gw::audio {

void DeviceWatchdog::arm(uint64_t output_generation, clock::Instant now) {
  armed_ = true;
  generation_ = output_generation;
  last_beat_ = beat_->load(std::memory_order_relaxed);
  last_progress_ = now;
  was_playing_ = false;
}

bool DeviceWatchdog::check(EngineState& state, clock::Instant now) {
  if (!armed_) return false;
  const uint64_t beat = beat_->load(std::memory_order_relaxed);
  const bool playing = state.transport.playing.load();
  if (beat != last_beat_ || !playing || !was_playing_) {
    // Time spent paused does not count: the callbacks must be silent for the stall time of playing, counted
    // from the first check that saw it play (checks are rare while paused).
    was_playing_ = playing;
    last_beat_ = beat;
    last_progress_ = now;
    return false;
  }
  if (now - last_progress_ < stall_after_) return false;
  armed_ = false;
  if (state.output.output_generation.load() != generation_) return false;
  log::error("app_lib::audio", "audio device stopped calling back for {} ms while playing", stall_after_.count());
  stop_for_reason(state, StopReason::DeviceFailed);
  return true;
}

}  // namespace gw::audio
