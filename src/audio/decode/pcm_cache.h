#pragma once
// The process's cache of decoded stems. Each stem is converted once per (file, size, write time, output rate)
// into a mapped raw PCM file; loads and prefetches share the results.
//
// Lock rule: the cache's mutex is held only for lookups and stores, never while decoding or touching files,
// and never together with the engine's transport lock.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "audio/decode/cache_folder.h"
#include "audio/decode/mapped_pcm.h"
#include "audio/decode/peaks.h"
#include "base/result.h"

namespace gw::audio {

// A finished conversion; copies share the same mapping and peak table.
struct PcmCacheEntry {
  std::shared_ptr<const MappedPcm> pcm;
  SharedPeaks peaks;
  uint64_t frames = 0;
};

// 8 bytes per frame plus 4 per peak value, each part saturating.
uint64_t pcm_entry_cost(const PcmCacheEntry& entry);

struct PcmCacheSettings {
  // Holds the process's private cache folder, where cache files are created; empty = the system's temporary
  // folder.
  std::filesystem::path temp_folder;
  uint64_t budget_bytes = 1'500'000'000;
  uint32_t max_padding_seconds = 3600;  // silence a conversion may insert for time-stamp gaps, in all
};

class PcmCache {
 public:
  explicit PcmCache(PcmCacheSettings settings = {});

  // A prefetched entry first, then a budgeted one; a hit becomes the most recent key.
  std::optional<PcmCacheEntry> lookup(const std::string& key);
  // Files a fresh conversion under `key` (replacing an older one) and evicts the oldest entries over budget.
  // The entry just stored is never evicted, and neither is the last one.
  void store(const std::string& key, const PcmCacheEntry& entry);

  // Starts a new prefetch: empties the prefetched entries and returns the new generation.
  uint64_t begin_prefetch();
  uint64_t prefetch_generation() const;
  // Keeps an entry for the coming songs, unless a newer prefetch has begun meanwhile.
  bool store_prefetched(const std::string& key, const PcmCacheEntry& entry, uint64_t generation);

  const std::filesystem::path& temp_folder() const { return temp_folder_; }
  // The process's private folder inside the temporary folder, made on first use.
  Result<std::shared_ptr<const CacheFolder>> folder();
  uint32_t max_padding_seconds() const { return max_padding_seconds_; }
  uint64_t total_bytes() const;
  bool holds_budgeted(const std::string& key) const;
  bool holds_prefetched(const std::string& key) const;

 private:
  void touch_locked(const std::string& key);

  const std::filesystem::path temp_folder_;
  const uint64_t budget_bytes_;
  const uint32_t max_padding_seconds_;

  std::mutex folder_mutex_;  // never held with mutex_
  std::shared_ptr<const CacheFolder> folder_;

  mutable std::mutex mutex_;
  std::deque<std::string> order_;
  std::unordered_map<std::string, std::pair<PcmCacheEntry, uint64_t>> lru_;
  std::unordered_map<std::string, PcmCacheEntry> prefetched_;
  uint64_t total_bytes_ = 0;
  uint64_t prefetch_generation_ = 0;
};

// "canonical path|output rate|size|last-write nanoseconds since 1970"; the path text itself when it cannot be
// resolved. Fails with the system's text when the file's metadata cannot be read.
Result<std::string> pcm_cache_key(const std::string& path, uint32_t sample_rate);

// What a file was when its key was taken; the change time also catches a file rewritten and given back its
// size and write time.
struct SourceStamp {
  uint64_t device = 0, inode = 0, size = 0;
  int64_t written_ns = 0, changed_ns = 0;
  bool operator==(const SourceStamp&) const = default;
};

// A conversion on its way into the cache: found there, or decoded and not stored yet.
struct PendingPcm {
  std::string path;
  std::string key;
  SourceStamp source;
  PcmCacheEntry entry;
  bool cached = false;
};

// The cached entry for the file at this output rate, or a fresh conversion, not stored. Runs on the calling
// thread and may take seconds.
Result<PendingPcm> decode_pending(PcmCache& cache, const std::string& path, uint32_t sample_rate);
// Stores a fresh conversion under its key unless the file changed since the key was taken (a decode of a file
// being rewritten must not stand for the finished file); returns the entry either way.
PcmCacheEntry commit_pending(PcmCache& cache, PendingPcm pending);

// The cached entry for the file at this output rate, or a fresh conversion stored in the cache (unless its
// file changed meanwhile). Runs on the calling thread and may take seconds.
Result<PcmCacheEntry> decode_to_pcm_cache(PcmCache& cache, const std::string& path, uint32_t sample_rate);

// Removes cache and companion-channel files that an earlier run left behind: the cache folders of processes
// that no longer run at once, loose files by age.
struct TempSweepSettings {
  std::filesystem::path folder;  // empty = the system's temporary folder
  std::chrono::seconds max_age{604'800};
};
void sweep_stale_temp_files(const TempSweepSettings& settings = {});
// Runs one sweep on a detached thread.
void start_temp_sweeper(TempSweepSettings settings = {});

}  // namespace gw::audio
