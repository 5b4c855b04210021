#pragma once
// A device stream that stops calling back reports nothing: a hung sound server or driver just goes quiet. The
// output thread watches the callbacks' beat while the transport plays; when it stands still for the stall
// time, the device counts as stopped, with the same status as a device that failed. Opening the outputs
// again (audio_init) brings playback back, as after any device failure.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "audio/engine/engine_state.h"
#include "base/clock.h"

namespace gw::audio {

class DeviceWatchdog {
 public:
  explicit DeviceWatchdog(std::chrono::milliseconds stall_after) : stall_after_(stall_after) {}

  // Counted by every data callback of the streams being watched (real-time safe).
  const std::shared_ptr<std::atomic<uint64_t>>& beat() const { return beat_; }

  // Watches the streams of this output generation from now on; disarm() stops watching.
  void arm(uint64_t output_generation, clock::Instant now);
  void disarm() { armed_ = false; }
  bool armed() const { return armed_; }

  // Stops the transport as a failed device once the callbacks were silent for the stall time while it played.
  // Returns whether it did.
  bool check(EngineState& state, clock::Instant now);

 private:
  const std::chrono::milliseconds stall_after_;
  std::shared_ptr<std::atomic<uint64_t>> beat_ = std::make_shared<std::atomic<uint64_t>>(0);
  bool armed_ = false;
  uint64_t generation_ = 0;
  uint64_t last_beat_ = 0;
  bool was_playing_ = false;
  clock::Instant last_progress_{};
};

}  // namespace gw::audio
