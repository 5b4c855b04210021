// A performance plan heard on a real audio server: the loop repeats frame for frame, a block's stem states
// begin at its first frame, and a plan sent again while it plays is not heard.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>

#include "audio/engine/performance_plan.h"
#include "audio/engine/transport.h"
#include "audio/setlist/scheduled_start.h"
#include "audio/testing/jack_start_rig.h"

namespace gw::audio {
namespace {

using namespace std::chrono_literals;
using testing::kStartRigRate;

constexpr uint64_t kLoopStart = kStartRigRate / 2;  // 0.5 s
constexpr uint64_t kLoopEnd = kStartRigRate;        // 1.0 s
constexpr uint64_t kMuteFrom = kStartRigRate * 3 / 4;
constexpr uint64_t kPlayed = kStartRigRate * 23 / 10;  // three passes of the loop and a bit
constexpr uint64_t kPeriod = 256;

PerformancePlanInput looping_plan() {
  PerformancePlanInput p;
  p.durationSeconds = 1.0;
  p.loopStartSeconds = 0.5;
  p.blocks = {{0.0, {120, 4, 0}, {{"stem", true, 1.0, 0.0, "main"}}},
              {0.75, {120, 4, 0}, {{"stem", false, 1.0, 0.0, "main"}}}};
  return p;
}

// What output frame k after the start should hold: the song to the loop end, then the loop again and again,
// silent from the second block on.
uint64_t song_frame(uint64_t k) { return k < kLoopEnd ? k : kLoopStart + (k - kLoopEnd) % (kLoopEnd - kLoopStart); }
float expected(uint64_t k) { return song_frame(k) < kMuteFrom ? testing::rising_tone(song_frame(k)) : 0.0f; }

// Plays the plan from the start, sends it again in the middle, and returns the first frame that differs
// from what the plan says (empty: none).
Result<std::string> play_and_compare() {
  GW_TRY(auto rig, testing::open_start_rig(kPeriod, 0, kStartRigRate * 6));
  EngineState& st = rig->state();
  testing::load_rising_tone(st, 4.0);
  GW_TRY_STATUS(apply_performance_plan(st, looping_plan()));
  if (!testing::wait_until([&] { return st.route_queues[0].len() >= 8192; }, 10s)) return err("render stalled");

  rig->capture->start();
  const uint64_t underruns = st.output.underrun_counter.load();
  play(rig->engine->state);
  if (!testing::wait_until([&] { return st.transport.position.load() >= kStartRigRate * 13 / 10; }, 10s)) {
    return err("playback did not start");
  }
  GW_TRY_STATUS(apply_performance_plan(st, looping_plan()));  // the same loop: the queued audio plays on
  if (!testing::wait_until([&] { return st.transport.position.load() >= kPlayed + 4800; }, 10s)) {
    return err("playback stalled");
  }
  rig->capture->stop();

  const auto left = rig->capture->channel(0);
  size_t first = 0;
  while (first < left.size() && left[first] == 0.0f) ++first;
  // A loaded dummy server can drop capture cycles: another try, like an underrun.
  if (first + kPlayed + 4096 > left.size()) return std::string("the recording is too short");
  // Where song frame 0 was recorded: match a stretch from inside the first pass.
  std::vector<float> song(kLoopStart);
  for (size_t i = 0; i < song.size(); ++i) song[i] = testing::rising_tone(i);
  const auto match = jack_harness::best_match(song, std::span(left).subspan(first + 2000, 1024));
  if (match.score < 0.999) return err("the sound is not the song");
  const size_t zero = first + 2000 - match.offset;

  // A cycle of the capture client that the server skipped loses exactly one period of what the engine
  // played, unrecorded; the comparison then resumes a whole number of periods on. Any other difference
  // counts.
  // Only a stretch with sound can show where the recording resumed.
  auto matches = [&](uint64_t capture_k, uint64_t song_k, uint64_t count) {
    uint64_t sounding = 0;
    for (uint64_t j = 0; j < count; ++j) {
      if (std::abs(left[zero + capture_k + j] - expected(song_k + j)) > 1e-6f) return false;
      if (expected(song_k + j) != 0.0f) ++sounding;
    }
    return sounding >= count / 2;
  };
  uint64_t skipped = 0;
  for (uint64_t k = 512; k + skipped < kPlayed; ++k) {  // past any fade-in of the first block
    const float heard = left[zero + k];
    if (std::abs(heard - expected(k + skipped)) <= 1e-6f) continue;
    uint64_t periods = 1;
    while (periods <= 4 && !matches(k, k + skipped + periods * kPeriod, 2048)) ++periods;
    if (periods <= 4 && underruns == st.output.underrun_counter.load()) {
      skipped += periods * kPeriod;
      continue;
    }
    return "frame " + std::to_string(k + skipped) + " (song " + std::to_string(song_frame(k + skipped)) + "): heard " +
           std::to_string(heard) + ", expected " + std::to_string(expected(k + skipped));
  }
  return std::string();
}

// A loaded machine can make the engine's stream miss its cycle (an underrun) or hold the render thread back;
// so the run gets three tries, and a fault of the engine misses all three.
TEST(PerformancePlanOnJack, LoopsRepeatSampleExactAndBlocksSwitchAtTheirFrame) {
  std::string tries;
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto mismatch = play_and_compare();
    ASSERT_TRUE(mismatch.ok()) << mismatch.error_text();
    if (mismatch->empty()) return;
    tries += " [" + *mismatch + "]";
  }
  ADD_FAILURE() << tries;
}

// A start at a deadline inside a looping plan: the named frame is heard between the deadline and one device
// period (as the server really ran it) later. Three tries, as above.
Result<bool> start_in_plan_on_time(uint32_t period) {
  GW_TRY(auto rig, testing::open_start_rig(period, 0, kStartRigRate * 4));
  EngineState& st = rig->state();
  testing::load_rising_tone(st, 8.0);
  PerformancePlanInput plan = looping_plan();
  plan.durationSeconds = 4.0;
  plan.loopStartSeconds = 1.0;
  plan.blocks.pop_back();
  GW_TRY_STATUS(apply_performance_plan(st, plan));
  seek(st, 2.5);  // where the front end stands before it names the start
  if (!testing::wait_until([&] { return st.route_queues[0].len() >= 8192; }, 10s)) return err("render stalled");

  rig->capture->start();
  const AudioClock clock = engine_clock(st);
  const double deadline = clock.now_ms + 300.0;
  GW_TRY_STATUS(play_at_if_available(rig->engine->state, deadline, clock.generation, 2.5, clock.output_latency_ms));
  const uint64_t song_frame = kStartRigRate * 5 / 2;
  if (!testing::wait_until([&] { return st.transport.position.load() >= song_frame + 16000; }, 10s)) {
    return err("playback did not start");
  }
  std::this_thread::sleep_for(20ms);
  rig->capture->stop();
  GW_TRY(const auto heard, testing::find_heard_start(*rig->capture, st, song_frame));
  const double late = heard.song_frame_ms - (deadline + clock.output_latency_ms);
  std::printf("start in a looping plan: heard %+.3f ms after the deadline, period ran %.3f ms\n", late, heard.cycle_ms);
  return late >= -0.25 && late <= std::max(period * 1000.0 / kStartRigRate, heard.cycle_ms) + 0.25;
}

TEST(PerformancePlanOnJack, AStartAtADeadlineInsideALoopIsHeardWithinOnePeriod) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto on_time = start_in_plan_on_time(256);
    ASSERT_TRUE(on_time.ok()) << on_time.error_text();
    if (*on_time) return;
  }
  ADD_FAILURE() << "late in all three tries";
}

}  // namespace
}  // namespace gw::audio
