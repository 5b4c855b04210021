#pragma once
// Coarse loudness of a stem for waveform drawing: one value per 1024 output frames, condensed on request into a
// few normalised buckets.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace gw::audio {

// One value per block of kPeakBlockFrames output frames: the block's largest absolute sample at full gain.
using PeakTable = std::vector<float>;
using SharedPeaks = std::shared_ptr<const PeakTable>;

inline constexpr uint32_t kPeakBlockFrames = 1024;

// Overs well above full scale are real audio; a sample beyond this is a broken file (1e30 in a float WAV) and
// counts as silence, as a NaN does, so it cannot blast the output or shrink the rest of the waveform to nothing.
inline constexpr float kMaxSampleMagnitude = 16.0f;
// False for NaN, infinities and absurd magnitudes.
inline bool usable_sample(float v) { return v >= -kMaxSampleMagnitude && v <= kMaxSampleMagnitude; }

// Builds a peak table frame by frame while a stem is written.
class PeakTableBuilder {
 public:
  void add(float left, float right) {
    float v = bigger_of_usable(left, right);
    if (v > block_max_) block_max_ = v;
    if (++block_frames_ == kPeakBlockFrames) {
      table_.push_back(block_max_);
      block_max_ = 0.0f;
      block_frames_ = 0;
    }
  }

  // Appends the partial last block and hands the table over.
  PeakTable close() {
    if (block_frames_ > 0) table_.push_back(block_max_);
    block_max_ = 0.0f;
    block_frames_ = 0;
    return std::move(table_);
  }

 private:
  // An unusable channel is ignored: one huge value would make every other value of the waveform 0 once
  // normalised.
  static float bigger_of_usable(float left, float right) {
    const float a = usable_sample(left) ? abs_of(left) : 0.0f;
    const float b = usable_sample(right) ? abs_of(right) : 0.0f;
    return a < b ? b : a;
  }
  static float abs_of(float v) { return v < 0.0f ? -v : v; }

  PeakTable table_;
  float block_max_ = 0.0f;
  uint32_t block_frames_ = 0;
};

// Condenses a peak table into min(buckets, table size) values scaled so the loudest is 1 (all 0 for silence).
std::vector<float> condense_peaks(std::span<const float> table, uint64_t buckets);

// The waveform of one loaded stem: the stem named `stem_id` (the first stem when absent or unknown) of a loaded
// stem set, condensed. `set` is whatever the engine keeps in its stems slot (null when nothing is loaded); each
// stem offers `id` and `peaks` (a table or a pointer to one).
template <class StemSetPtr>
std::vector<float> loaded_stem_peaks(const StemSetPtr& set, uint64_t buckets,
                                     const std::optional<std::string>& stem_id) {
  if (!set || set->stems.empty()) return {};
  const auto* chosen = &set->stems.front();
  if (stem_id) {
    for (const auto& stem : set->stems) {
      if (stem.id == *stem_id) {
        chosen = &stem;
        break;
      }
    }
  }
  if constexpr (requires { chosen->peaks.get(); }) {
    if (!chosen->peaks) return {};
    return condense_peaks(*chosen->peaks, buckets);
  } else {
    return condense_peaks(chosen->peaks, buckets);
  }
}

// The reply form: each value as the shortest decimal of its 32-bit float; a non-finite value as null.
nlohmann::json peaks_to_json(std::span<const float> values);

}  // namespace gw::audio
