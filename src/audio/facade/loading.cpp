#include "audio/facade/loading.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <semaphore>
#include <thread>
#include <unordered_map>
#include <utility>

#include "audio/engine/routes.h"
#include "audio/engine/setlist_state.h"
#include "audio/engine/stem_mix.h"
#include "audio/engine/transport.h"
#include "audio/facade/audio_engine.h"
#include "base/thread.h"

namespace gw::audio {

namespace {

// The render thread and the device's callback thread keep their cores.
constexpr unsigned kAudioThreads = 2;

// Decodes running at once in the whole process, whoever asked for them.
std::counting_semaphore<>& decode_slots() {
  static std::counting_semaphore<> slots(static_cast<std::ptrdiff_t>(stem_decode_threads()));
  return slots;
}

// The distinct files of a list, decoded side by side. Files are numbered by their first place in the list,
// so the first failure in list order is known and nothing after it is decoded once it has happened.
class ParallelDecode {
 public:
  ParallelDecode(PcmCache& cache, uint32_t rate, std::function<bool()> still_wanted)
      : cache_(cache), rate_(rate), still_wanted_(std::move(still_wanted)) {}

  // The file's number, shared by the places that name the same file (same key).
  size_t add(const std::string& key, const std::string& path) {
    auto [it, inserted] = index_.try_emplace(key, paths_.size());
    if (inserted) paths_.push_back(path);
    return it->second;
  }

  void run() {
    results_.assign(paths_.size(), std::nullopt);
    const size_t helpers = std::min<size_t>(stem_decode_threads(), paths_.size());
    std::vector<Thread<void>> threads;
    for (size_t i = 1; i < helpers; ++i) {
      auto t = spawn_thread(ThreadOptions{"gigwarden-decode"}, [this] { work(); });
      if (!t.ok()) break;  // the calling thread still decodes everything
      threads.push_back(std::move(t).value());
    }
    work();
    for (Thread<void>& t : threads) (void)t.join();
  }

  // Null when the file was not decoded (a failure before it, or no longer wanted).
  std::optional<Result<PendingPcm>>& result(size_t file) { return results_[file]; }

 private:
  void work() {
    for (;;) {
      const size_t file = next_.fetch_add(1);
      if (file >= paths_.size()) return;
      if (file > first_failure_.load() || (still_wanted_ && !still_wanted_())) continue;
      decode_slots().acquire();
      Result<PendingPcm> r = decode_pending(cache_, paths_[file], rate_);
      decode_slots().release();
      if (!r.ok()) {
        size_t seen = first_failure_.load();
        while (file < seen && !first_failure_.compare_exchange_weak(seen, file)) {}
      }
      results_[file].emplace(std::move(r));
    }
  }

  PcmCache& cache_;
  const uint32_t rate_;
  std::function<bool()> still_wanted_;
  std::unordered_map<std::string, size_t> index_;
  std::vector<std::string> paths_;
  std::vector<std::optional<Result<PendingPcm>>> results_;
  std::atomic<size_t> next_{0};
  std::atomic<size_t> first_failure_{SIZE_MAX};
};

// A decoded file is stored in the cache once, when the first place naming it is reached.
struct Committed {
  std::vector<std::optional<PcmCacheEntry>> entries;
  PcmCacheEntry take(PcmCache& cache, ParallelDecode& decode, size_t file) {
    auto& slot = entries[file];
    if (!slot) slot = commit_pending(cache, std::move(*decode.result(file)).value());
    return *slot;
  }
};

Result<LoadedStem> finish_stem(EngineState& state, PcmCacheEntry entry, const AudioStemInput& input) {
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

}  // namespace

unsigned stem_decode_threads() {
  const unsigned hw = std::thread::hardware_concurrency();
  return hw > kAudioThreads + 1 ? hw - kAudioThreads : 1;
}

Result<LoadedStem> prepare_stem(EngineState& state, PcmCache& cache, const AudioStemInput& input,
                                uint32_t output_rate) {
  GW_TRY(PcmCacheEntry entry, decode_to_pcm_cache(cache, input.path, output_rate));
  return finish_stem(state, std::move(entry), input);
}

Result<double> load_stems_task(EngineState& state, PcmCache& cache, const std::vector<AudioStemInput>& stems,
                               uint64_t generation) {
  if (stems.empty()) return err("no audio stems");
  const uint32_t output_rate = state.transport.sample_rate.load();

  // Keys first: a stem whose file cannot be read ends the list there, as if decoded one after another.
  ParallelDecode decode(cache, output_rate, nullptr);
  std::vector<Result<size_t>> files;
  for (const AudioStemInput& input : stems) {
    Result<std::string> key = pcm_cache_key(input.path, output_rate);
    if (!key.ok()) {
      files.push_back(err(key.error_text()));
      break;
    }
    files.push_back(decode.add(*key, input.path));
  }
  decode.run();

  auto set = std::make_shared<LoadedStemSet>();
  set->sample_rate = output_rate;
  set->stems.reserve(stems.size());
  Committed committed{std::vector<std::optional<PcmCacheEntry>>(stems.size())};
  for (size_t i = 0; i < files.size(); ++i) {
    GW_TRY(size_t file, files[i]);
    if (auto& r = decode.result(file); !r->ok()) return err(r->error_text());
    GW_TRY(LoadedStem stem, finish_stem(state, committed.take(cache, decode, file), stems[i]));
    set->stems.push_back(std::move(stem));
  }
  // The song's pages are read in now rather than by the render thread as it plays.
  for (const LoadedStem& stem : set->stems) {
    if (stem.pcm) stem.pcm->will_need(0, stem.frames);
  }

  return install_song(state, generation, std::move(set));
}

Result<void> prefetch_stems_task(const std::vector<std::string>& paths, PcmCache& cache, uint64_t generation,
                                 uint32_t sample_rate) {
  ParallelDecode decode(cache, sample_rate, [&cache, generation] { return cache.prefetch_generation() == generation; });
  std::vector<Result<std::pair<std::string, size_t>>> files;
  for (const std::string& path : paths) {
    Result<std::string> key = pcm_cache_key(path, sample_rate);
    if (!key.ok()) {
      files.push_back(err(key.error_text()));
      break;
    }
    files.push_back(std::make_pair(*key, decode.add(*key, path)));
  }
  decode.run();

  Committed committed{std::vector<std::optional<PcmCacheEntry>>(paths.size())};
  for (auto& file : files) {
    if (cache.prefetch_generation() != generation) return {};
    GW_TRY(auto place, std::move(file));
    auto& r = decode.result(place.second);
    if (!r) return {};  // given up because a newer prefetch began
    if (!r->ok()) return err(r->error_text());
    if (!cache.store_prefetched(place.first, committed.take(cache, decode, place.second), generation)) return {};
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

  auto job = [st, cache, stems = std::move(stems), generation] {
    return load_stems_task(*st, *cache, stems, generation);
  };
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
