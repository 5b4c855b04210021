// Null test for the time stretcher: tempo-only changes (pitch kept) with its anti-alias filter on and off,
// set up as the render thread sets it, on a broadband signal. Prints the largest difference in dBFS; the
// filter may stay off only while that is below -90 dBFS.

#include <SoundTouch.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <vector>

namespace {

constexpr unsigned kRate = 48000;
constexpr size_t kChunk = 2048;

std::vector<float> stretch(const std::vector<float>& input, double tempo, bool anti_alias) {
  soundtouch::SoundTouch st;
  st.setChannels(2);
  st.setSampleRate(kRate);
  st.setTempo(tempo);
  st.setSetting(SETTING_USE_QUICKSEEK, 0);
  st.setSetting(SETTING_USE_AA_FILTER, anti_alias ? 1 : 0);
  std::vector<float> out;
  std::vector<float> buffer(2 * 16384);
  for (size_t at = 0; at + kChunk <= input.size() / 2; at += kChunk) {
    st.putSamples(input.data() + 2 * at, kChunk);
    while (st.numSamples() > 0) {
      const unsigned got = st.receiveSamples(buffer.data(), 16384);
      out.insert(out.end(), buffer.begin(), buffer.begin() + 2 * got);
    }
  }
  return out;
}

}  // namespace

int main() {
  // Ten seconds of a sweep up to near Nyquist plus noise: energy everywhere an alias could come from.
  std::vector<float> input(2 * 10 * kRate);
  unsigned seed = 1;
  for (size_t i = 0; i < input.size() / 2; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double sweep = 0.4 * std::sin(2 * std::numbers::pi * (20.0 * t + 1150.0 * t * t));
    seed = seed * 1664525u + 1013904223u;
    const double noise = 0.1 * (static_cast<double>(seed >> 8) / 16777216.0 - 0.5);
    input[2 * i] = static_cast<float>(sweep + noise);
    input[2 * i + 1] = static_cast<float>(-sweep + noise);
  }
  double worst_db = -400.0;
  for (const double tempo : {0.5, 0.75, 0.9, 1.1, 1.25, 1.5, 2.0}) {
    const auto on = stretch(input, tempo, true);
    const auto off = stretch(input, tempo, false);
    double diff = on.size() == off.size() ? 0.0 : 1.0;
    for (size_t i = 0; i < std::min(on.size(), off.size()); ++i)
      diff = std::max(diff, std::abs(double(on[i]) - off[i]));
    const double db = diff > 0 ? 20.0 * std::log10(diff) : -400.0;
    worst_db = std::max(worst_db, db);
    std::printf("tempo %.2f: %zu frames; largest difference filter on/off %s (%.1f dBFS)\n", tempo, on.size() / 2,
                diff > 0 ? "nonzero" : "none", db);
  }
  std::printf("worst %.1f dBFS: the filter %s\n", worst_db, worst_db < -90.0 ? "may be off" : "stays on");
  return 0;
}
