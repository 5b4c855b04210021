#pragma once
// Stem loading: decoding a song's stems into the PCM cache and installing them as the loaded song, and
// decoding coming songs ahead of time. The async entry points are AudioEngine::load_stems, load and
// prefetch_stems (audio_engine.h); the blocking steps below run on the blocking pool.

#include <cstdint>
#include <string>
#include <vector>

#include "audio/decode/pcm_cache.h"
#include "audio/engine/engine_state.h"
#include "audio/engine/loaded_stems.h"
#include "audio/records/plan_records.h"
#include "base/result.h"

namespace gw::audio {

inline constexpr size_t kMaxPrefetchPaths = 128;

// How many stems the process decodes at once: the hardware threads less those the audio path keeps busy.
unsigned stem_decode_threads();

// Decodes one stem at `output_rate` and gives it its offset, gain and routes.
Result<LoadedStem> prepare_stem(EngineState& state, PcmCache& cache, const AudioStemInput& input, uint32_t output_rate);

// Decodes the stems side by side, then installs the song unless `generation` is no longer the transport's; returns the
// song length in seconds.
Result<double> load_stems_task(EngineState& state, PcmCache& cache, const std::vector<AudioStemInput>& stems,
                               uint64_t generation);

// Decodes each path into the cache and keeps it for the coming songs, until a newer prefetch begins.
Result<void> prefetch_stems_task(const std::vector<std::string>& paths, PcmCache& cache, uint64_t generation,
                                 uint32_t sample_rate);

}  // namespace gw::audio
