/*
 * Keeps decoded audio under keys built from a source's path, sample rate, size and write time, and
 * clears out old temporary files. decode_pending() looks the key up and decodes on a miss;
 * commit_pending() then stores the result if the source has not changed meanwhile. Entries live in
 * two maps under one mutex: a budgeted one that evicts the least recently used, and a prefetched
 * one emptied when a new prefetch generation begins. The sweep shares no state with the cache and
 * can run on a detached thread.
 */
#include "audio/decode/pcm_cache.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "audio/decode/decoder.h"
#include "audio/decode/pcm_writer.h"
#include "base/files.h"
#include "base/thread.h"

namespace gw::audio {

namespace {

// These three clamp instead of wrapping, so an enormous entry cannot pass for a small one in the
// byte total, nor a subtraction turn it into a huge number.
uint64_t add_saturating(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t sub_floor_zero(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }
uint64_t mul_saturating(uint64_t a, uint64_t b) { return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b; }

std::filesystem::path system_temp_folder() {
  std::error_code ec;
  auto p = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : p;
}

void remove_key(std::deque<std::string>& order, const std::string& key) {
  order.erase(std::remove(order.begin(), order.end(), key), order.end());
}

int64_t nanoseconds(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

}  // namespace

// Memory cost in bytes: 8 per stereo frame and 4 per peak value. 48,000 frames with 1,000 peak
// values cost 384,000 + 4,000 = 388,000.
uint64_t pcm_entry_cost(const PcmCacheEntry& entry) {
  const uint64_t peak_values = entry.peaks ? entry.peaks->size() : 0;
  return add_saturating(mul_saturating(entry.frames, 8), mul_saturating(peak_values, 4));
}

PcmCache::PcmCache(PcmCacheSettings settings)
    : temp_folder_(settings.temp_folder.empty() ? system_temp_folder() : std::move(settings.temp_folder)),
      budget_bytes_(settings.budget_bytes),
      max_padding_seconds_(settings.max_padding_seconds) {}

// The caller holds mutex_. Removing the key before appending it keeps one place per key in the
// queue, with the most recently used at the back.
void PcmCache::touch_locked(const std::string& key) {
  remove_key(order_, key);
  order_.push_back(key);
}

// Returns a copy, so the caller's entry is unaffected by a later eviction. A prefetched entry wins
// over a budgeted one with the same key, and a hit in either map refreshes the key's place in the
// queue.
std::optional<PcmCacheEntry> PcmCache::lookup(const std::string& key) {
  std::lock_guard lock(mutex_);
  std::optional<PcmCacheEntry> hit;
  if (auto it = prefetched_.find(key); it != prefetched_.end()) {
    hit = it->second;
  } else if (auto jt = lru_.find(key); jt != lru_.end()) {
    hit = jt->second.first;
  }
  if (hit) touch_locked(key);
  return hit;
}

void PcmCache::store(const std::string& key, const PcmCacheEntry& entry) {
  // Dropped entries are released after the lock: the last release unmaps and deletes a file.
  std::vector<PcmCacheEntry> dropped;
  std::lock_guard lock(mutex_);
  // An existing entry under this key is taken out first, so its bytes are not counted twice.
  if (auto it = lru_.find(key); it != lru_.end()) {
    total_bytes_ = sub_floor_zero(total_bytes_, it->second.second);
    dropped.push_back(std::move(it->second.first));
    lru_.erase(it);
  }
  touch_locked(key);
  const uint64_t cost = pcm_entry_cost(entry);
  total_bytes_ = add_saturating(total_bytes_, cost);
  // The cost is kept beside the entry so that removal subtracts exactly what was added here.
  lru_.emplace(key, std::make_pair(entry, cost));

  // Every budgeted key is in the order queue, so while more than one entry remains, a full turn of the queue
  // always finds another key to evict; the guard only stops a turn that finds none.
  size_t turns_without_eviction = 0;
  // Evicts from the front until the total fits. With a budget of 100 and entries of 60 and 30,
  // storing 50 makes 140; evicting the older 60 leaves 80. The last entry stays even when it alone
  // exceeds the budget.
  while (total_bytes_ > budget_bytes_ && lru_.size() > 1 && !order_.empty() &&
         turns_without_eviction <= order_.size()) {
    std::string oldest = std::move(order_.front());
    order_.pop_front();
    // The entry just stored is put back in the queue rather than evicted.
    if (oldest == key) {
      order_.push_back(std::move(oldest));
      ++turns_without_eviction;
      continue;
    }
    // A queued key may have no budgeted entry, since lookup() also queues prefetched hits.
    // Dropping such a key frees no bytes but shortens the queue, so it counts as progress.
    if (auto it = lru_.find(oldest); it != lru_.end()) {
      total_bytes_ = sub_floor_zero(total_bytes_, it->second.second);
      dropped.push_back(std::move(it->second.first));
      lru_.erase(it);
    }
    turns_without_eviction = 0;
  }
}

// Starts a new generation and empties the prefetched map. The caller passes the returned number to
// store_prefetched(), which turns away results from earlier generations.
uint64_t PcmCache::begin_prefetch() {
  std::unordered_map<std::string, PcmCacheEntry> dropped;  // released after the lock, as in store()
  std::lock_guard lock(mutex_);
  ++prefetch_generation_;
  dropped.swap(prefetched_);
  return prefetch_generation_;
}

uint64_t PcmCache::prefetch_generation() const {
  std::lock_guard lock(mutex_);
  return prefetch_generation_;
}

// Prefetched entries are not added to total_bytes_ and are not evicted by store(); they stay until
// replaced or until the next begin_prefetch(). False means the generation is out of date and
// nothing was stored.
bool PcmCache::store_prefetched(const std::string& key, const PcmCacheEntry& entry, uint64_t generation) {
  PcmCacheEntry replaced;  // released after the lock, as in store()
  std::lock_guard lock(mutex_);
  if (generation != prefetch_generation_) return false;
  auto [it, inserted] = prefetched_.try_emplace(key, entry);
  if (!inserted) replaced = std::exchange(it->second, entry);
  return true;
}

uint64_t PcmCache::total_bytes() const {
  std::lock_guard lock(mutex_);
  return total_bytes_;
}

bool PcmCache::holds_budgeted(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return lru_.contains(key);
}

bool PcmCache::holds_prefetched(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return prefetched_.contains(key);
}

namespace {

// The key has the form path|rate|size|write time, so an edited source gets a new key and its old
// entry is no longer found. The stamp adds device, inode and change time for the stricter
// comparison in commit_pending().
Result<std::pair<std::string, SourceStamp>> key_and_stamp(const std::string& path, uint32_t sample_rate) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return err(os_error_text(errno));
  const int64_t written_ns = nanoseconds(st.st_mtim);
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  // The canonical path lets different spellings of one file share an entry; if it cannot be
  // resolved, the path is used as given.
  std::string key = ec ? path : canonical.string();
  key += '|';
  key += std::to_string(sample_rate);
  key += '|';
  key += std::to_string(static_cast<uint64_t>(st.st_size));
  key += '|';
  // A write time before 1970 becomes 0 in the key, while the stamp keeps the real value.
  key += std::to_string(written_ns < 0 ? 0 : written_ns);
  const SourceStamp stamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                          static_cast<uint64_t>(st.st_size), written_ns, nanoseconds(st.st_ctim)};
  return std::make_pair(std::move(key), stamp);
}

}  // namespace

Result<std::string> pcm_cache_key(const std::string& path, uint32_t sample_rate) {
  GW_TRY(auto key, key_and_stamp(path, sample_rate));
  return std::move(key.first);
}

// The folder is created on first use and then shared. Its separate mutex means lookups do not wait
// while it is being created.
Result<std::shared_ptr<const CacheFolder>> PcmCache::folder() {
  std::lock_guard lock(folder_mutex_);
  if (!folder_) {
    GW_TRY(folder_, CacheFolder::create(temp_folder_));
  }
  return folder_;
}

// The key and stamp are taken before decoding, so commit_pending() can tell whether the source
// changed during the work. No cache lock is held while decoding, so two threads that miss on the
// same key both decode it, and the later store replaces the earlier.
Result<PendingPcm> decode_pending(PcmCache& cache, const std::string& path, uint32_t sample_rate) {
  GW_TRY(auto key, key_and_stamp(path, sample_rate));
  PendingPcm pending{path, std::move(key.first), key.second, {}, false};
  if (auto hit = cache.lookup(pending.key)) {
    pending.entry = std::move(*hit);
    pending.cached = true;
    return pending;
  }

  GW_TRY(auto decoder, StemDecoder::open(path));
  GW_TRY(auto folder, cache.folder());
  GW_TRY(PcmWriter writer, PcmWriter::create(folder->path(), decoder->sample_rate(), sample_rate));
  GW_TRY_STATUS(decode_into(*decoder, writer, cache.max_padding_seconds()));
  GW_TRY(pending.entry, writer.finish(folder));
  return pending;
}

PcmCacheEntry commit_pending(PcmCache& cache, PendingPcm pending) {
  // A hit is already in the cache, and lookup() has refreshed its place.
  if (pending.cached) return std::move(pending.entry);
  // Only the stamp is used here, so the sample rate passed in does not matter.
  auto now = key_and_stamp(pending.path, 0);
  // If the source changed or can no longer be read, the caller still gets the decoded audio, but
  // it is not cached under a key that may not match it.
  if (now.ok() && now->second == pending.source) cache.store(pending.key, pending.entry);
  return std::move(pending.entry);
}

Result<PcmCacheEntry> decode_to_pcm_cache(PcmCache& cache, const std::string& path, uint32_t sample_rate) {
  GW_TRY(PendingPcm pending, decode_pending(cache, path, sample_rate));
  return commit_pending(cache, std::move(pending));
}

void sweep_stale_temp_files(const TempSweepSettings& settings) {
  static constexpr std::string_view kPcmPrefix = "gigwarden-pcm-";
  // Companion channel files are created as "gigwarden-mixo-audio-*.bin"; the long form is swept too
  // because older builds may have left files under it.
  static constexpr std::string_view kChannelPrefixes[] = {"gigwarden-mixo-audio-", "gigwarden-mixloft-audio-"};
  static constexpr std::string_view kChannelSuffix = ".bin";

  const std::filesystem::path folder = settings.folder.empty() ? system_temp_folder() : settings.folder;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return;
  struct timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // File times in 100-nanosecond ticks, the unit the age limit is defined in.
  const int64_t now_ticks = nanoseconds(now) / 100;
  // One second is 10,000,000 ticks, so a limit of 3,600 seconds becomes 36,000,000,000.
  const int64_t max_age_ticks = static_cast<int64_t>(settings.max_age.count()) * 10'000'000;

  sweep_abandoned_cache_folders(folder);
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    bool candidate = name.starts_with(kPcmPrefix);
    for (std::string_view prefix : kChannelPrefixes) {
      // Channel files must match both prefix and suffix, while the PCM prefix is enough by itself.
      candidate = candidate || (name.starts_with(prefix) && name.ends_with(kChannelSuffix));
    }
    if (!candidate) continue;
    struct stat st{};
    // lstat() looks at a link itself rather than its target, so the next check can skip links as
    // well as directories.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) continue;
    const int64_t age = now_ticks - nanoseconds(st.st_mtim) / 100;
    // A file dated in the future has a negative age and stays under any limit of zero or more. A
    // failed unlink is ignored and the sweep goes on.
    if (age >= max_age_ticks) ::unlink(it->path().c_str());
  }
}

// The settings are moved into the thread's function because the detached thread can outlive this
// call. Failure to start the thread ends the process.
void start_temp_sweeper(TempSweepSettings settings) {
  auto thread = spawn_thread(ThreadOptions{}, [settings = std::move(settings)] { sweep_stale_temp_files(settings); });
  if (!thread.ok()) {
    std::fprintf(stderr, "%s\n", thread.error_text().c_str());
    std::abort();
  }
  thread->detach();
}

}  // namespace gw::audio
