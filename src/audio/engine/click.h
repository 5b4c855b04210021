#pragma once
// The metronome's own sounds, synthesized once per output stream at its sample rate.

#include <array>
#include <cstdint>
#include <vector>

#include "base/realtime.h"

namespace gw::audio {

enum class ClickSound : uint32_t { Click = 0, Beep = 1, Tick = 2, Pulse = 3, Wood = 4 };
inline constexpr uint32_t kClickSoundCount = 5;

// Ten mono buffers: for each sound its normal form, then its accented form (entry 2 * sound + accent).
struct ClickBank {
  std::array<std::vector<float>, 2 * kClickSoundCount> buffers;

  const std::vector<float>& entry(uint32_t sound, bool accent) const GW_REALTIME {
    return buffers[2 * sound + (accent ? 1 : 0)];
  }
};

// A device rate of 0 is read as 1.
ClickBank synthesize_click_bank(uint32_t device_rate);

}  // namespace gw::audio
