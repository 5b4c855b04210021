#pragma once
// A validated performance plan as the engine plays it: end, loop and tempo blocks. Never changed in place.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

}  // namespace gw::audio
