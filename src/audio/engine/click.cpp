/*
 * Renders five short sounds as mono buffers, each in a normal and an accented form. For each
 * sample the loop derives the position within the sound, the time in seconds and an attack ramp,
 * and a stateless formula turns them into a value. Both forms share length and waveform and differ
 * only by the scale applied before clamping.
 */
#include "audio/engine/click.h"

#include <algorithm>
#include <cmath>

namespace gw::audio {

namespace {

constexpr double kLengthMs[kClickSoundCount] = {24.0, 58.0, 13.0, 46.0, 34.0};

// The angular frequencies are written out so every build computes the same samples.
float raw_sample(uint32_t sound, float t, float u, float a) {
  switch (sound) {
    case 0:
      return (std::sin(8482.301f * u) + 0.34f * std::sin(29530.973f * u)) * std::pow(1.0f - t, 5.0f);
    case 1:
      return std::sin(5529.203f * u) * a * std::pow(1.0f - t, 1.8f);
    case 2: {
      float sign = std::signbit(std::sin(14137.167f * u)) ? -1.0f : 1.0f;
      return sign * std::pow(1.0f - t, 7.0f) * 0.72f;
    }
    case 3:
      // At t = 1 the rounded pi makes this sine slightly negative, and a fractional power of that
      // would be NaN.
      return std::sin(2701.7698f * u) * a * std::pow(std::max(std::sin(3.1415927f * t), 0.0f), 1.45f) * 0.9f;
    default:
      return (std::sin(4775.221f * u) + 0.48f * std::sin(8042.4775f * u)) * a * std::exp(-5.2f * t) * 0.78f;
  }
}

}  // namespace

ClickBank synthesize_click_bank(uint32_t device_rate) {
  const uint32_t rate = device_rate == 0 ? 1 : device_rate;
  ClickBank bank;
  for (uint32_t sound = 0; sound < kClickSoundCount; ++sound) {
    const double len = std::ceil((kLengthMs[sound] / 1000.0) * static_cast<double>(rate));
    // Two samples at least, because t divides by n - 1.
    const size_t n = static_cast<size_t>(std::max(len, 2.0));
    for (int accent = 0; accent < 2; ++accent) {
      const float scale = accent ? 1.0f : 0.72f;
      std::vector<float>& out = bank.buffers[2 * sound + static_cast<uint32_t>(accent)];
      out.resize(n);
      for (size_t k = 0; k < n; ++k) {
        const float t = static_cast<float>(k) / static_cast<float>(n - 1);
        const float u = static_cast<float>(k) / static_cast<float>(rate);
        // The ramp reaches 1 at t = 1/28; sounds 0 and 2 ignore it.
        const float a = std::min(28.0f * t, 1.0f);
        out[k] = std::clamp(raw_sample(sound, t, u, a) * scale, -1.0f, 1.0f);
      }
    }
  }
  return bank;
}

}  // namespace gw::audio
