#include "audio/output/device_watchdog.h"

#include "audio/engine/transport.h"
#include "base/log.h"

namespace gw::audio {

void DeviceWatchdog::arm(uint64_t output_generation, clock::Instant now) {
  armed_ = true;
  generation_ = output_generation;
  last_beat_ = beat_->load(std::memory_order_relaxed);
  last_progress_ = now;
}

bool DeviceWatchdog::check(EngineState& state, clock::Instant now) {
  if (!armed_) return false;
  const uint64_t beat = beat_->load(std::memory_order_relaxed);
  if (beat != last_beat_ || !state.transport.playing.load()) {
    // Time spent paused does not count: the callbacks must be silent for the stall time of playing.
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
