/*
 * Checks that a stem is converted once per key, that a decode of a file which changed meanwhile
 * stays out of the cache, that budget and prefetch generation decide what is kept, and that sweeps
 * leave live or unrelated files alone. Decode cases run WAV files made by sox through
 * decode_to_pcm_cache, or through decode_pending and commit_pending when something must happen in
 * between; equal mapping pointers tell a cache hit from a new conversion. Budget cases store
 * entries built in memory, whose cost can be worked out by hand. Sweeper cases fill a folder of
 * their own and look at what is left.
 */
#include "audio/decode/pcm_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "audio/testing/test_audio_files.h"

namespace gw::audio {
namespace {

using testing::run_tool;
using testing::TempFolder;

// Dither is off (-D), so the same arguments give the same samples. The fixed rate of 48000 makes
// 0.5 seconds exactly 24,000 frames, which the frame and byte counts below rely on.
void make_wav(const std::string& path, double seconds, const char* freq = "440") {
  run_tool("sox -D -n -r 48000 -c 2 -b 16 " + path + " synth " + std::to_string(seconds) + " sine " + freq);
}

// Builds an entry without a source file. `peak_values` counts single floats, not frames, so
// memory_entry(50, 25) costs 50 x 8 + 25 x 4 = 500 bytes.
PcmCacheEntry memory_entry(uint64_t frames, size_t peak_values) {
  PcmCacheEntry e;
  e.pcm = MappedPcm::from_samples(std::vector<float>(2 * frames, 0.0f));
  e.peaks = std::make_shared<const PeakTable>(peak_values, 0.0f);
  e.frames = frames;
  return e;
}

TEST(PcmCacheKey, NamesCanonicalPathRateSizeAndWriteTime) {
  TempFolder dir;
  const std::string wav = dir.file("a.wav");
  make_wav(wav, 0.1);
  // Midnight UTC on 1 March 2024 is 1709251200 seconds after 1970; the odd nanoseconds show that
  // the key keeps the full precision. The file clock may count from another epoch, hence from_sys.
  const auto when = std::filesystem::file_time_type::clock::from_sys(
      std::chrono::sys_days(std::chrono::year(2024) / 3 / 1) + std::chrono::nanoseconds(123456789));
  std::filesystem::last_write_time(wav, when);
  std::filesystem::create_symlink(wav, dir.file("link.wav"));

  auto key = pcm_cache_key(wav, 48000);
  ASSERT_TRUE(key.ok()) << key.error_text();
  const std::string canonical = std::filesystem::canonical(wav).string();
  EXPECT_EQ(*key, canonical + "|48000|" + std::to_string(std::filesystem::file_size(wav)) + "|1709251200123456789");
  // A symbolic link and a path with "/./" both resolve to the same canonical path, so they must
  // share one conversion.
  EXPECT_EQ(pcm_cache_key(dir.file("link.wav"), 48000).value(), *key);
  EXPECT_EQ(pcm_cache_key(dir.path().string() + "/./a.wav", 48000).value(), *key);
  EXPECT_NE(pcm_cache_key(wav, 44100).value(), *key);

  auto missing = pcm_cache_key(dir.file("gone.wav"), 48000);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error_text(), "No such file or directory (os error 2)");
}

// Sources and cache files live in separate folders, so out_.pcm_files() is not disturbed by the
// WAV files. The cache is declared after out_ because its initializer reads out_.path(), and it is
// therefore also destroyed before the folders.
class PcmCacheDecode : public ::testing::Test {
 protected:
  TempFolder src_;
  TempFolder out_;
  PcmCache cache_{PcmCacheSettings{.temp_folder = out_.path()}};
};

TEST_F(PcmCacheDecode, AnUnchangedFileIsConvertedOnce) {
  const std::string wav = src_.file("a.wav");
  make_wav(wav, 0.5);
  auto first = decode_to_pcm_cache(cache_, wav, 48000);
  ASSERT_TRUE(first.ok()) << first.error_text();
  auto second = decode_to_pcm_cache(cache_, wav, 48000);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->pcm, first->pcm);
  EXPECT_EQ(second->peaks, first->peaks);
  EXPECT_EQ(out_.pcm_files(), 1u);
  // Half a second is 24,000 frames: 192,000 bytes of samples plus 96 bytes for 24 peak values. The
  // second call must not add to the total.
  EXPECT_EQ(cache_.total_bytes(), 24000u * 8 + 24u * 4);

  // Another output rate is another conversion.
  auto other_rate = decode_to_pcm_cache(cache_, wav, 44100);
  ASSERT_TRUE(other_rate.ok());
  EXPECT_NE(other_rate->pcm, first->pcm);
  EXPECT_EQ(other_rate->frames, 22050u);
  EXPECT_EQ(out_.pcm_files(), 2u);
}

TEST_F(PcmCacheDecode, ARewrittenFileGetsANewEntryWhileTheOldOneStaysValid) {
  const std::string wav = src_.file("a.wav");
  make_wav(wav, 0.5);
  auto old_entry = decode_to_pcm_cache(cache_, wav, 48000);
  ASSERT_TRUE(old_entry.ok());
  const auto old_key = pcm_cache_key(wav, 48000).value();

  make_wav(wav, 0.25, "880");
  // The shorter file already differs in size; moving the write time on by a second makes the keys
  // differ there too, even if the file system keeps coarse times.
  std::filesystem::last_write_time(wav, std::filesystem::last_write_time(wav) + std::chrono::seconds(1));
  auto fresh = decode_to_pcm_cache(cache_, wav, 48000);
  ASSERT_TRUE(fresh.ok());
  EXPECT_NE(fresh->pcm, old_entry->pcm);
  EXPECT_EQ(fresh->frames, 12000u);
  EXPECT_EQ(old_entry->frames, 24000u);
  // The rewrite changes the key, not the old entry: its mapping is still held, so its cache file
  // must remain, and both entries fit in the default budget.
  EXPECT_TRUE(std::filesystem::exists(old_entry->pcm->path()));
  EXPECT_TRUE(cache_.holds_budgeted(old_key));
  EXPECT_TRUE(cache_.holds_budgeted(pcm_cache_key(wav, 48000).value()));
}

TEST_F(PcmCacheDecode, PrefetchedEntriesOutliveEvictionFromTheBudget) {
  PcmCache cache(PcmCacheSettings{.temp_folder = out_.path(), .budget_bytes = 300'000});
  const std::string a = src_.file("a.wav"), b = src_.file("b.wav");
  make_wav(a, 0.5);  // 192,096 bytes each: the budget holds one
  make_wav(b, 0.5, "880");
  const auto key_a = pcm_cache_key(a, 48000).value();

  const uint64_t generation = cache.begin_prefetch();
  auto pa = decode_to_pcm_cache(cache, a, 48000);
  ASSERT_TRUE(pa.ok());
  ASSERT_TRUE(cache.store_prefetched(key_a, *pa, generation));

  // Storing b brings the total to 384,192 bytes, above 300,000, so a leaves the budgeted entries.
  // The prefetched copy of a is not counted in total_bytes().
  ASSERT_TRUE(decode_to_pcm_cache(cache, b, 48000).ok());
  EXPECT_FALSE(cache.holds_budgeted(key_a));
  EXPECT_TRUE(cache.holds_prefetched(key_a));
  EXPECT_EQ(cache.total_bytes(), 192'096u);

  const auto path_a = pa->pcm->path();
  auto again = decode_to_pcm_cache(cache, a, 48000);
  ASSERT_TRUE(again.ok());
  // The same mapping comes back although a is no longer budgeted, so this lookup was answered from
  // the prefetched entries.
  EXPECT_EQ(again->pcm, pa->pcm);

  // A newer prefetch drops the old prefetched entries and refuses the old generation's results.
  EXPECT_EQ(cache.begin_prefetch(), generation + 1);
  EXPECT_FALSE(cache.holds_prefetched(key_a));
  EXPECT_FALSE(cache.store_prefetched(key_a, *pa, generation));
  // Overwriting both results drops the last references to the mapping, since the cache no longer
  // holds a. Releasing it deletes the file, which is why the path was copied earlier.
  pa = Error("released");
  again = Error("released");
  EXPECT_FALSE(std::filesystem::exists(path_a));
}

TEST_F(PcmCacheDecode, ADecodeWhoseFileChangedMeanwhileIsNotCached) {
  using Change = std::function<void(const std::string&)>;
  struct Case {
    const char* name;
    Change meanwhile;
    bool cached;
  };
  // Puts back the bytes, size and write time, so the cache key comes out the same as before. What
  // still differs is the change time, which the system sets itself, so this case depends on the
  // SourceStamp comparison.
  const Change truncate_and_restore = [](const std::string& path) {
    const std::string bytes = testing::read_bytes(path);
    const auto written = std::filesystem::last_write_time(path);
    std::filesystem::resize_file(path, 1000);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    std::filesystem::last_write_time(path, written);
  };
  const Case cases[] = {
      {"unchanged", [](const std::string&) {}, true},
      {"truncated", [](const std::string& path) { std::filesystem::resize_file(path, 1000); }, false},
      {"truncated, then given back its bytes, size and write time", truncate_and_restore, false},
      {"replaced by another file",
       [this](const std::string& path) {
         // The rename puts a different inode at the same path, and the 880 Hz tone has the same
         // length as the original.
         make_wav(src_.file("other.wav"), 0.5, "880");
         std::filesystem::rename(src_.file("other.wav"), path);
       },
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string wav = src_.file("s" + std::to_string(n++) + ".wav");
    make_wav(wav, 0.5);
    // Taken before the change, because afterwards the same path may give another key and the check
    // would look in the wrong place.
    const std::string key = pcm_cache_key(wav, 48000).value();
    auto pending = decode_pending(cache_, wav, 48000);
    ASSERT_TRUE(pending.ok()) << pending.error_text();
    c.meanwhile(wav);
    const PcmCacheEntry entry = commit_pending(cache_, std::move(pending).value());
    EXPECT_EQ(entry.frames, 24000u) << "the caller still gets what was decoded";
    EXPECT_EQ(cache_.holds_budgeted(key), c.cached);
    // An unchanged file would now be a cache hit with the same mapping, so the check for a
    // different one applies to the other cases alone.
    if (c.cached) continue;
    // Whatever the file holds now is decoded afresh, not served from a stale decode.
    auto again = decode_to_pcm_cache(cache_, wav, 48000);
    ASSERT_TRUE(again.ok()) << again.error_text();
    EXPECT_NE(again->pcm, entry.pcm);
  }
}

TEST_F(PcmCacheDecode, CacheFilesArePrivateAndAFileCutShortWhileHeldReadsAsSilence) {
  const std::string wav = src_.file("a.wav");
  make_wav(wav, 0.5);
  auto entry = decode_to_pcm_cache(cache_, wav, 48000);
  ASSERT_TRUE(entry.ok()) << entry.error_text();
  const std::filesystem::path file = entry->pcm->path();
  const std::filesystem::path folder = file.parent_path();
  EXPECT_EQ(folder.parent_path(), out_.path());
  struct stat st{};
  // lstat does not follow links, so a symbolic link to a directory would fail the check. The mask
  // 07777 also covers the set-id and sticky bits, making this an exact match of the mode.
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());

  // Cut to its first 512 frames while the entry is held: the rest reads as silence, the process lives.
  const std::vector<float> head(entry->pcm->samples(), entry->pcm->samples() + 1024);
  // 512 frames x 8 bytes = 4096 bytes, matching the 1024 floats copied to `head` beforehand.
  // Touching a file mapping beyond the end of its file normally raises SIGBUS, so reaching the end
  // of the loop is part of the test.
  ASSERT_EQ(::truncate(file.c_str(), 4096), 0);
  size_t changed_head = 0, loud_tail = 0;
  for (uint64_t i = 0; i < 2 * entry->frames; ++i) {
    const float v = entry->pcm->samples()[i];
    // Mismatches are counted instead of checked one by one, so a failure reports two totals and
    // not up to 48,000 lines.
    if (i < head.size() ? v != head[i] : v != 0.0f) ++(i < head.size() ? changed_head : loud_tail);
  }
  EXPECT_EQ(changed_head, 0u);
  EXPECT_EQ(loud_tail, 0u);
}

TEST(PcmCacheBudget, EvictsOldestFirstButNeverTheNewestOrTheLast) {
  PcmCache cache(PcmCacheSettings{.temp_folder = "/tmp", .budget_bytes = 1000});
  cache.store("a", memory_entry(50, 0));   // 400
  cache.store("b", memory_entry(50, 25));  // 500
  EXPECT_EQ(cache.total_bytes(), 900u);
  // Without this lookup a would be the oldest. With it, storing c makes 900 + 200 = 1100, and
  // dropping b's 500 leaves 600.
  ASSERT_TRUE(cache.lookup("a").has_value());  // a becomes the most recent
  cache.store("c", memory_entry(25, 0));       // 200: over budget, b is the oldest now
  EXPECT_TRUE(cache.holds_budgeted("a"));
  EXPECT_FALSE(cache.holds_budgeted("b"));
  EXPECT_TRUE(cache.holds_budgeted("c"));
  EXPECT_EQ(cache.total_bytes(), 600u);

  cache.store("huge", memory_entry(1000, 0));  // alone above the budget: stored, everything else goes
  EXPECT_TRUE(cache.holds_budgeted("huge"));
  EXPECT_FALSE(cache.holds_budgeted("a"));
  EXPECT_FALSE(cache.holds_budgeted("c"));
  EXPECT_EQ(cache.total_bytes(), 8000u);

  // The total goes from 8000 to 80; had the old cost stayed in, it would be 8080.
  cache.store("huge", memory_entry(10, 0));  // replacing a key subtracts its old cost
  EXPECT_EQ(cache.total_bytes(), 80u);
}

TEST(PcmCacheBudget, EntryCostSaturates) {
  PcmCacheEntry e = memory_entry(0, 0);
  // Eight times this count is 2^65 - 8, which would wrap to UINT64_MAX - 7, so the comparison
  // tells saturation from wrapping. The frame count is set by hand, with no samples behind it.
  e.frames = UINT64_MAX / 4;
  EXPECT_EQ(pcm_entry_cost(e), UINT64_MAX);
}

// Sweeper: files of earlier runs older than seven days go; everything else stays.
void set_age(const std::filesystem::path& p, std::chrono::seconds age) {
  struct timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct timespec times[2] = {now, now};
  // Index 1 is the modification time; the access time stays at now. A negative age gives a time in
  // the future, and AT_SYMLINK_NOFOLLOW ages a link itself, not its target.
  times[1].tv_sec -= age.count();
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

TEST(TempSweeper, RemovesOnlyOldCacheAndChannelFiles) {
  using std::chrono::hours, std::chrono::seconds;
  // Equal to the default max_age of 604,800 seconds. The 60 seconds on either side leave room for
  // the time the test itself takes.
  const auto week = hours(24 * 7);
  TempFolder dir;
  struct Case {
    const char* name;
    enum Kind { file, folder, link } kind;
    seconds age;
    bool removed;
  };
  const Case cases[] = {
      {"gigwarden-pcm-a1B2c3", Case::file, week + seconds(60), true},
      {"gigwarden-pcm-young1", Case::file, week - seconds(60), false},
      {"gigwarden-pcm-future", Case::file, -hours(24), false},
      {"gigwarden-pcm-", Case::file, week * 2, true},
      {"gigwarden-mixloft-audio-x1y2z3.bin", Case::file, week * 2, true},
      {"gigwarden-mixloft-audio-x1y2z3.dat", Case::file, week * 2, false},
      {"gigwarden-mixo-audio-q1w2e3.bin", Case::file, week * 2, true},
      {"Gigwarden-PCM-a1b2c3", Case::file, week * 2, false},
      {"gigwarden-pcm-folder", Case::folder, week * 2, false},
      {"gigwarden-pcm-link01", Case::link, week * 2, false},
      {"unrelated-file", Case::file, week * 2, false},
  };
  // The target is old as well, so a sweep that judged the link by its target would find it due for
  // removal.
  const auto target = dir.path() / "link-target";
  std::ofstream(target) << "x";
  set_age(target, week * 2);
  for (const auto& c : cases) {
    const auto p = dir.path() / c.name;
    if (c.kind == Case::file) std::ofstream(p) << "x";
    if (c.kind == Case::folder) std::filesystem::create_directory(p);
    if (c.kind == Case::link) std::filesystem::create_symlink(target, p);
    set_age(p, c.age);
  }

  sweep_stale_temp_files(TempSweepSettings{.folder = dir.path()});

  for (const auto& c : cases) {
    // symlink_status looks at the link itself; a plain exists() would report on the target.
    const bool gone = !std::filesystem::exists(std::filesystem::symlink_status(dir.path() / c.name));
    EXPECT_EQ(gone, c.removed) << c.name;
  }
  EXPECT_TRUE(std::filesystem::exists(target));
}

TEST(TempSweeper, RemovesTheCacheFoldersOfProcessesThatNoLongerRun) {
  TempFolder dir;
  auto leave_a_file = [](const CacheFolder& folder) {
    std::ofstream(folder.path() / "gigwarden-pcm-a1b2c3") << "decoded audio";
  };
  // A process that decoded a stem and was killed: its folder and file stay behind, young.
  const pid_t child = ::fork();
  // _exit runs no destructors, so neither the child's CacheFolder nor its copy of `dir` cleans up,
  // just as after a kill.
  if (child == 0) {
    auto folder = CacheFolder::create(dir.path());
    if (folder.ok()) leave_a_file(**folder);
    ::_exit(folder.ok() ? 0 : 1);
  }
  int status = 0;
  // Waiting also reaps the child; until then the ended process would still have an entry in the
  // process table.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto live = CacheFolder::create(dir.path());
  ASSERT_TRUE(live.ok()) << live.error_text();
  leave_a_file(**live);
  ASSERT_EQ(dir.pcm_files(), 2u);

  // Both files are seconds old and the default age is a week, so age cannot explain a removal
  // here; whether the owning process still runs must decide.
  sweep_stale_temp_files(TempSweepSettings{.folder = dir.path()});

  std::vector<std::filesystem::path> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.push_back(e.path());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0], (*live)->path()) << "a running process keeps its folder";
  EXPECT_EQ(dir.pcm_files(), 1u);
}

TEST(TempSweeper, RunsOnItsOwnThreadWithTheConfiguredAge) {
  TempFolder dir;
  const auto p = dir.path() / "gigwarden-pcm-zzzzzz";
  std::ofstream(p) << "x";
  set_age(p, std::chrono::seconds(120));
  start_temp_sweeper(TempSweepSettings{.folder = dir.path(), .max_age = std::chrono::seconds(60)});
  // The sweep's thread is detached and cannot be joined, so the test polls for up to 500 x 10 ms =
  // 5 seconds. The file is 120 seconds old: past the configured 60, but far below the default
  // week.
  for (int i = 0; i < 500 && std::filesystem::exists(p); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(std::filesystem::exists(p));
}

}  // namespace
}  // namespace gw::audio
