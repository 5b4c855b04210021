#pragma once
// A validated performance plan as the engine plays it: end, loop and tempo blocks. Never changed in place.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "audio/engine/engine_math.h"
#include "audio/engine/loaded_stems.h"

namespace gw::audio {

struct CompiledPlanBlock {
  double seconds = 0.0;  // start, source time
  double bpm = 120.0;
  double phase_seconds = 0.0;          // grid origin, source time
  uint32_t beats = 4;                  // beats per bar, at least 1
  std::optional<LoadedStemSet> stems;  // the block's own stems, if it has any
};

struct CompiledPerformancePlan {
  std::optional<std::string> track_id;
  std::optional<double> duration_seconds;  // the end (and the loop end when looping)
  std::optional<double> loop_start_seconds;
  std::vector<CompiledPlanBlock> blocks;  // sorted by start

  // The loop wraps only when both the end and the loop start are present.
  bool loops() const { return duration_seconds.has_value() && loop_start_seconds.has_value(); }
  size_t block_count() const { return blocks.size(); }

  // The last block whose start is at or before `seconds`, or block 0 when none has started. Needs blocks.
  size_t block_index_at(double seconds) const {
    auto it = std::upper_bound(blocks.begin(), blocks.end(), seconds,
                               [](double s, const CompiledPlanBlock& b) { return s < b.seconds; });
    return it == blocks.begin() ? 0 : static_cast<size_t>(it - blocks.begin()) - 1;
  }
};

// Where a song stops by itself: in source seconds, and as the first output frame after its last one at the
// playback `rate`. None for a song that plays on: its plan loops or has no end, or nothing is loaded. A song
// without a plan ends with its audio, the length its load measured (`length_frames`, output frames at rate 1).
struct SongEnd {
  double seconds = 0.0;
  uint64_t frame = 0;
};
inline std::optional<SongEnd> song_end(const CompiledPerformancePlan* plan, uint64_t length_frames, double sample_rate,
                                       double rate) {
  if (plan != nullptr) {
    if (plan->loop_start_seconds || !plan->duration_seconds) return std::nullopt;
    return SongEnd{*plan->duration_seconds,
                   saturating_cast<uint64_t>(std::ceil(*plan->duration_seconds * sample_rate / rate))};
  }
  if (length_frames == 0) return std::nullopt;
  const double length = static_cast<double>(length_frames);
  return SongEnd{length / sample_rate, saturating_cast<uint64_t>(std::ceil(length / rate))};
}

}  // namespace gw::audio
