#include "audio/facade/loading.h"

#include <memory>
#include <utility>

#include "audio/engine/routes.h"
#include "audio/engine/setlist_state.h"
#include "audio/engine/stem_mix.h"
#include "audio/engine/transport.h"
#include "audio/facade/audio_engine.h"

namespace gw::audio {

Result<LoadedStem> prepare_stem(EngineState& state, PcmCache& cache, const AudioStemInput& input,
                                uint32_t output_rate) {
  GW_TRY(PcmCacheEntry entry, decode_to_pcm_cache(cache, input.path, output_rate));
  LoadedStem stem;
  stem.id = input.id;
  stem.pcm = std::move(entry.pcm);
  stem.peaks = std::move(entry.peaks);
  stem.frames = entry.frames;
  stem.offset_ms = stem_offset_ms(input.offsetMs);
  GW_TRY(stem.route_mask, resolve_output_mask(state, input.outputId));
  stem.volume = stem_volume(input.volume);
  stem.enabled = input.enabled;
  return stem;
}

Result<double> load_stems_task(EngineState& state, PcmCache& cache, const std::vector<AudioStemInput>& stems,
                               uint64_t generation) {
  if (stems.empty()) return err("no audio stems");
  const uint32_t output_rate = state.transport.sample_rate.load();
  auto set = std::make_shared<LoadedStemSet>();
  set->sample_rate = output_rate;
  set->stems.reserve(stems.size());
  for (const AudioStemInput& input : stems) {
    GW_TRY(LoadedStem stem, prepare_stem(state, cache, input, output_rate));
    set->stems.push_back(std::move(stem));
  }

  return install_song(state, generation, std::move(set));
}

Result<void> prefetch_stems_task(const std::vector<std::string>& paths, PcmCache& cache, uint64_t generation,
                                 uint32_t sample_rate) {
  for (const std::string& path : paths) {
    if (cache.prefetch_generation() != generation) return {};
    GW_TRY(std::string key, pcm_cache_key(path, sample_rate));
    GW_TRY(PcmCacheEntry entry, decode_to_pcm_cache(cache, path, sample_rate));
    if (!cache.store_prefetched(key, entry, generation)) return {};
  }
  return {};
}

rt::Task<Result<double>> AudioEngine::load_stems(std::vector<AudioStemInput> stems) {
  std::shared_ptr<EngineState> st = state;
  std::shared_ptr<PcmCache> cache = pcm_cache;
  reset_setlist(*st);
  const uint64_t generation = stop_for_load(*st);
  preset_timeline_generation->fetch_add(1);
  clear_warning(*st);

  auto job = [st, cache, stems = std::move(stems), generation] { return load_stems_task(*st, *cache, stems, generation); };
  rt::TaskResult<Result<double>> outcome = co_await rt::run_blocking(std::move(job));
  if (!outcome.ok()) co_return err("audio decoder task failed: " + outcome.error_text());
  co_return std::move(outcome).value();
}

rt::Task<Result<double>> AudioEngine::load(std::string path) {
  AudioStemInput stem;
  stem.id = "main";
  stem.path = std::move(path);
  stem.enabled = true;
  stem.volume = 1.0;
  stem.offsetMs = 0.0;
  stem.outputId = "output-1";
  std::vector<AudioStemInput> stems;
  stems.push_back(std::move(stem));
  co_return co_await load_stems(std::move(stems));
}

rt::Task<Result<void>> AudioEngine::prefetch_stems(std::vector<std::string> paths) {
  if (paths.size() > kMaxPrefetchPaths) co_return err("too many prefetch stems");
  const uint32_t sample_rate = state->transport.sample_rate.load();
  std::shared_ptr<PcmCache> cache = pcm_cache;
  const uint64_t generation = cache->begin_prefetch();
  auto job = [cache, paths = std::move(paths), generation, sample_rate] {
    return prefetch_stems_task(paths, *cache, generation, sample_rate);
  };
  rt::TaskResult<Result<void>> outcome = co_await rt::run_blocking(std::move(job));
  if (!outcome.ok()) co_return err("audio prefetch task failed: " + outcome.error_text());
  co_return std::move(outcome).value();
}

}  // namespace gw::audio
