#pragma once
// The audio of a loaded song. A set is built whole and never changed in place; changes swap in a new set.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio/decode/mapped_pcm.h"

namespace gw::audio {

struct LoadedStem {
  std::string id;  // ids need not be unique
  std::shared_ptr<const MappedPcm> pcm;
  std::shared_ptr<const std::vector<float>> peaks;  // one value per 1024 frames
  uint64_t frames = 0;                              // length in output frames
  int64_t offset_ms = 0;                            // -5000 ... 5000
  uint64_t route_mask = 0;                          // bit i = route i
  float volume = 1.0f;                              // 0 ... 2
  bool enabled = true;
};

struct LoadedStemSet {
  std::vector<LoadedStem> stems;
  uint32_t sample_rate = 48000;  // the output rate the stems were decoded for
};

}  // namespace gw::audio
