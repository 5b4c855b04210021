#include "audio/facade/pcm_pager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <stop_token>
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
  testing::arrange(*state).sample_rate(8000).stems(std::make_shared<LoadedStemSet>(LoadedStemSet{{stem}, 8000})).position(8000 * 2);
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
