#include "audio/facade/pcm_pager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "audio/decode/pcm_cache.h"
#include "audio/testing/audio_test_support.h"
#include "audio/testing/engine_state_builder.h"
#include "audio/testing/test_audio_files.h"

namespace gw::audio {
namespace {

using testing::TempFolder;

// Which of the stem's seconds have every page in memory.
std::vector<bool> resident_seconds(const MappedPcm& pcm, uint32_t rate) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t bytes = pcm.frames() * 8;
  std::vector<unsigned char> pages((bytes + page - 1) / page);
  EXPECT_EQ(::mincore(const_cast<float*>(pcm.samples()), bytes, pages.data()), 0);
  std::vector<bool> out;
  for (uint64_t s = 0; (s + 1) * rate <= pcm.frames(); ++s) {
    bool all = true;
    for (size_t p = s * rate * 8 / page; p < ((s + 1) * rate * 8 - 1) / page; ++p) all = all && (pages[p] & 1);
    out.push_back(all);
  }
  return out;
}

// Drops the file's pages from memory; false where the system keeps them (a memory-backed folder).
bool evict(const MappedPcm& pcm) {
  const int fd = ::open(pcm.path().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
  for (bool r : resident_seconds(pcm, 1000)) {
    if (r) return false;
  }
  return true;
}

TEST(PcmPager, PagesInTheSecondsAroundThePosition) {
  // A folder on disk: pages of a memory-backed temporary folder cannot be dropped.
  const std::filesystem::path base = std::filesystem::current_path() / "pager-cache";
  std::filesystem::create_directories(base);
  TempFolder src;
  const std::string wav = src.file("long.wav");
  testing::run_tool("sox -D -n -r 8000 -c 2 -b 16 " + wav + " synth 40 sine 440");
  PcmCache cache(PcmCacheSettings{.temp_folder = base});
  auto entry = decode_to_pcm_cache(cache, wav, 8000);
  ASSERT_TRUE(entry.ok()) << entry.error_text();
  if (!evict(*entry->pcm)) GTEST_SKIP() << "this system keeps the cache file's pages in memory";

  EngineState state;
  LoadedStem stem;
  stem.pcm = entry->pcm;
  stem.frames = entry->frames;
  stem.offset_ms = 1000;  // the stem starts a second into the song
  auto set = std::make_shared<LoadedStemSet>(LoadedStemSet{{stem}, 8000});
  testing::arrange(state).sample_rate(8000).stems(set).position(8000 * 11).playing(true);

  PagerMark mark;
  page_in_ahead(state, PagerSettings{.ahead = std::chrono::seconds(10), .behind = std::chrono::seconds(2)}, mark);
  const auto resident = resident_seconds(*entry->pcm, 8000);
  // Song second 11 is stem second 10: seconds 8 to 19 of the stem.
  // (The system's own read-ahead may bring in more; that is its business.)
  for (size_t s = 8; s < 20; ++s) EXPECT_TRUE(resident[s]) << "stem second " << s;
  entry = Error("released");
  std::filesystem::remove_all(base);
}

// Which pages of the mapping this process holds (present in its page table), whatever the system caches.
std::vector<bool> held_pages(const MappedPcm& pcm) {
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  std::vector<uint64_t> entries(pcm.page_count());
  const int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  const auto at = static_cast<off_t>(reinterpret_cast<uintptr_t>(pcm.samples()) / page * sizeof(uint64_t));
  EXPECT_EQ(::pread(fd, entries.data(), entries.size() * sizeof(uint64_t), at),
            static_cast<ssize_t>(entries.size() * sizeof(uint64_t)));
  ::close(fd);
  std::vector<bool> out;
  for (uint64_t e : entries) out.push_back((e >> 63) & 1);
  return out;
}

// The song plays through (the render thread reading half a second ahead of the position) while the pager
// passes every 100 ms: the process holds the pager's window of the stem, not all it has played, and a loop's
// start is read in before the song wraps to it. The system maps a file's pages in blocks of up to 2 MB, which
// is all the slack allowed.
TEST(PcmPager, PlayingHoldsOnlyTheWindowAroundThePosition) {
  constexpr uint32_t kRate = 48000;
  constexpr uint64_t kSeconds = 90;
  TempFolder dir;
  const std::string path = dir.file("stem.pcm");
  testing::write_raw(path, std::vector<float>(2 * kSeconds * kRate, 0.25f));
  auto pcm = MappedPcm::map_file(path);
  ASSERT_TRUE(pcm.ok()) << pcm.error_text();
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const auto page_of_second = [&](double s) { return static_cast<size_t>(s * kRate * 8) / page; };
  const PagerSettings settings{.ahead = std::chrono::seconds(10),
                               .behind = std::chrono::seconds(5),
                               .release_step = std::chrono::milliseconds(1000)};
  // The window, the render thread's half second and a release step, a block of the system's at each end and
  // one for where the blocks fall.
  const size_t most = page_of_second(16.5) + 3 * (2 << 20) / page;

  struct Case {
    const char* name;
    std::optional<double> loop_start;  // the plan loops from here back at second 30
  };
  for (const Case& c : {Case{"a song played through", std::nullopt}, Case{"a loop", 10.0}}) {
    SCOPED_TRACE(c.name);
    (*pcm)->release_pages(0, (*pcm)->page_count());
    EngineState state;
    LoadedStem stem;
    stem.pcm = *pcm;
    stem.frames = kSeconds * kRate;
    auto plan = std::make_shared<CompiledPerformancePlan>();
    plan->duration_seconds = c.loop_start ? 30.0 : double(kSeconds);
    plan->loop_start_seconds = c.loop_start;
    testing::arrange(state)
        .sample_rate(kRate)
        .stems(std::make_shared<LoadedStemSet>(LoadedStemSet{{stem}, kRate}))
        .plan(plan)
        .playing(true);
    const auto song_second = [&](double unfolded) {
      return c.loop_start && unfolded >= 30.0 ? *c.loop_start + std::fmod(unfolded - 30.0, 30.0 - *c.loop_start)
                                              : unfolded;
    };
    PagerMark mark;
    for (double t = 0; t < double(kSeconds) - 0.5; t += 0.1) {
      testing::arrange(state).position(static_cast<uint64_t>(t * kRate));
      page_in_ahead(state, settings, mark);
      for (double r = t; r < t + 0.5; r += 0.005) {
        (void)*static_cast<const volatile float*>((*pcm)->samples() + 2 * static_cast<size_t>(song_second(r) * kRate));
      }
      const std::vector<bool> held = held_pages(**pcm);
      const size_t count = static_cast<size_t>(std::count(held.begin(), held.end(), true));
      ASSERT_LE(count, most) << "at second " << t;
      if (!c.loop_start && t >= 7.0) {
        ASSERT_FALSE(held[page_of_second(t - 7.0)]) << "at second " << t << ", its second " << t - 7.0;
      }
      if (c.loop_start && t >= 25.0 && t < 29.0) {
        ASSERT_TRUE(held[page_of_second(10.5)]) << "the loop's start at second " << t;
      }
    }
  }
}

// A song played through with a pass every half second, as the thread runs: the system is asked for each page
// of the stem once (what the window holds is never asked for again), in a call per read step rather than one
// a pass, and releases go a step at a time too; meanwhile the window always holds the next eight seconds. A
// release that cuts into a block the system maps whole (2 MB) unmaps all of it, and the part of the block
// ahead of the position, where the render thread reads, is asked for again.
TEST(PcmPager, PlayingReadsEachPageOnceInSteps) {
  constexpr uint32_t kRate = 48000;
  constexpr uint64_t kSeconds = 90;
  TempFolder dir;
  const std::string path = dir.file("stem.pcm");
  testing::write_raw(path, std::vector<float>(2 * kSeconds * kRate, 0.25f));
  auto mapped = MappedPcm::map_file(path);
  ASSERT_TRUE(mapped.ok()) << mapped.error_text();
  const std::shared_ptr<const MappedPcm> pcm = *mapped;
  pcm->release_pages(0, pcm->page_count());
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const auto page_of_second = [&](double s) { return static_cast<size_t>(s * kRate * 8) / page; };

  EngineState state;
  LoadedStem stem;
  stem.pcm = pcm;
  stem.frames = kSeconds * kRate;
  testing::arrange(state)
      .sample_rate(kRate)
      .stems(std::make_shared<LoadedStemSet>(LoadedStemSet{{stem}, kRate}))
      .playing(true);
  const PagerSettings settings;  // reads and releases in steps of 2 s
  PagerMark mark;
  const double period = std::chrono::duration<double>(settings.period).count();
  const PagingCounts first = pcm->paging();
  size_t passes = 0, missing = 0;
  std::string first_missing;
  for (double t = 0; t < double(kSeconds); t += period, ++passes) {
    testing::arrange(state).position(static_cast<uint64_t>(t * kRate));
    page_in_ahead(state, settings, mark);
    const std::vector<bool> held = held_pages(*pcm);
    for (size_t p = page_of_second(t); p < std::min(page_of_second(t + 8.0), held.size()); ++p) {
      if (held[p]) continue;
      if (missing++ == 0) first_missing = "at second " + std::to_string(t) + ", page " + std::to_string(p);
    }
  }
  EXPECT_EQ(missing, 0u) << "pages of the next eight seconds not held, the first " << first_missing;
  const PagingCounts counts = pcm->paging();
  const uint64_t again = (2 << 20) - settings.behind.count() * kRate * 8 + page;
  EXPECT_LE(counts.read_bytes - first.read_bytes,
            pcm->page_count() * page + (counts.release_calls - first.release_calls) * again);
  EXPECT_LE(counts.read_calls - first.read_calls, kSeconds / 2 + 2) << "in " << passes << " passes";
  EXPECT_LE(counts.release_calls - first.release_calls, kSeconds / 2 + 2) << "in " << passes << " passes";
}

// While paused the pager sleeps until the engine signals a change; a seek's signal pages in around the new
// position, and a stop ends the thread while it sleeps.
TEST(PcmPager, WhilePausedASignalledSeekIsPagedIn) {
  const std::filesystem::path base = std::filesystem::current_path() / "pager-seek-cache";
  std::filesystem::create_directories(base);
  TempFolder src;
  const std::string wav = src.file("long.wav");
  testing::run_tool("sox -D -n -r 8000 -c 2 -b 16 " + wav + " synth 400 sine 440");
  PcmCache cache(PcmCacheSettings{.temp_folder = base});
  auto entry = decode_to_pcm_cache(cache, wav, 8000);
  ASSERT_TRUE(entry.ok()) << entry.error_text();
  if (!evict(*entry->pcm)) GTEST_SKIP() << "this system keeps the cache file's pages in memory";

  auto state = std::make_shared<EngineState>();
  LoadedStem stem;
  stem.pcm = entry->pcm;
  stem.frames = entry->frames;
  testing::arrange(*state)
      .sample_rate(8000)
      .stems(std::make_shared<LoadedStemSet>(LoadedStemSet{{stem}, 8000}))
      .position(8000 * 2);
  auto resident_from = [&](size_t first, size_t last) {
    const auto resident = resident_seconds(*entry->pcm, 8000);
    for (size_t s = first; s <= last; ++s) {
      if (!resident[s]) return false;
    }
    return true;
  };

  std::stop_source stop;
  std::thread pager([state, token = stop.get_token()] { run_pager_thread(state, PagerSettings{}, token); });
  EXPECT_TRUE(testing::wait_until([&] { return resident_from(0, 11); }));
  // Far past what the first pass and the system's read-ahead (up to megabytes) brought in.
  testing::arrange(*state).position(8000 * 300);
  state->render_wake.signal();
  EXPECT_TRUE(testing::wait_until([&] { return resident_from(298, 309); }));
  stop.request_stop();
  pager.join();  // a hang here is the failure
  entry = Error("released");
  std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace gw::audio
