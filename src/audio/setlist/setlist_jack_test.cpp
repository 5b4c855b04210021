// A native set list played through on a real audio server: three songs, each handed over at the end of the one
// before it after its break, heard whole, one after another. setlist_handover_bench measures the hand-overs on
// a loaded machine too.

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "audio/engine/transport.h"
#include "audio/setlist/testing/setlist_jack_rig.h"

namespace gw::audio::setlist {
namespace {

using namespace std::chrono_literals;
using audio::testing::kStartRigRate;

// Each next song is ready while the one before it plays, and every song is heard whole: it follows the last
// frame of the one before, after the break between them, nothing skipped.
TEST(SetlistOnJack, ThreeSongsPlayThroughOneAfterAnother) {
  for (const double kBreak : {0.25, 0.0}) {
    SCOPED_TRACE("break " + std::to_string(kBreak) + " s");
    const std::vector<double> seconds{1.5, 1.5, 1.5};
    auto rig = testing::open_setlist_rig(256, seconds, kBreak);
    ASSERT_TRUE(rig.ok()) << rig.error_text();
    EngineState& st = (*rig)->st();
    jack_harness::JackCapture& capture = *(*rig)->start->capture;

    Result<uint64_t> g =
        start_native_setlist((*rig)->peers, *(*rig)->start->engine, testing::read_songs((*rig)->songs));
    ASSERT_TRUE(g.ok()) << g.error_text();
    capture.start();
    ASSERT_TRUE(testing::start_first_song(**rig).ok());

    // Each next song must be ready while the one before it still plays.
    std::vector<bool> prepared_while_playing(seconds.size(), false);
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < limit) {
      const uint32_t prepared = st.setlist.setlist_prepared_index.load();
      const uint32_t index = st.setlist.setlist_index.load();
      if (prepared < seconds.size() && prepared == index + 1 && !prepared_while_playing[prepared]) {
        prepared_while_playing[prepared] = st.transport.playing.load() && st.transport.song_end_ms.load() == 0;
      }
      if (testing::last_song_ended(st, seconds.size())) break;
      std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(50ms);
    capture.stop();
    EXPECT_EQ(st.setlist.setlist_index.load(), 2u);
    EXPECT_FALSE(st.setlist.setlist_error.read().has_value()) << *st.setlist.setlist_error.read();
    EXPECT_TRUE(prepared_while_playing[1]) << "b was not ready before a ended";
    EXPECT_TRUE(prepared_while_playing[2]) << "c was not ready before b ended";

    const std::vector<testing::HeardRun> runs = testing::heard_runs(capture, st, seconds);
    ASSERT_EQ(runs.size(), 3u) << "songs heard: " << [&] {
      std::string heard;
      for (const auto& r : runs) heard += " " + std::to_string(r.song);
      return heard;
    }();
    for (size_t i = 0; i < runs.size(); ++i) {
      const double frames = seconds[i] * kStartRigRate;
      EXPECT_EQ(runs[i].song, i);
      EXPECT_NEAR(runs[i].last_frame, frames - 1, 0.5) << "song " << i << " is heard to its last frame";
      if (i == 0) continue;
      const double gap = double(runs[i].capture_first) - double(runs[i - 1].capture_last) - 1;
      // Armed while the song before plays, the next one begins after that song's last frame and its break,
      // from its own first frame. (A loaded dummy server delivers fewer frames a second than it should, so the
      // break is not counted here in the frames recorded; the benchmark times it.)
      EXPECT_NEAR(runs[i].first_frame, 0.0, 0.5) << "song " << i << " is heard from its first frame";
      if (kBreak == 0.0) {
        EXPECT_LE(gap, 1.0) << "song " << i << " follows the one before";
      } else {
        EXPECT_GT(gap, 0.0) << "song " << i << " never sounds over the one before";
      }
      std::printf("break %.2f s, hand-over %zu: %.0f samples of silence, %.0f first frames skipped\n", kBreak, i, gap,
                  runs[i].first_frame);
    }
  }
}

}  // namespace
}  // namespace gw::audio::setlist
