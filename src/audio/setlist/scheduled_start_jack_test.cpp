// Scheduled starts on a real audio server: the song is heard at the agreed instant, as the engine clock and
// the capture client's cycle stamps tell it (the mapping is described in jack_start_rig.h).

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "audio/engine/transport.h"
#include "audio/setlist/scheduled_start.h"
#include "audio/testing/jack_start_rig.h"

namespace gw::audio {
namespace {

using namespace std::chrono_literals;
using testing::kStartRigRate;

struct StartCase {
  std::string name;
  uint32_t period;
  uint32_t latency_frames;        // what the output device reports
  double lead_ms;                 // deadline minus the clock reading; negative: already late
  std::optional<double> seek;     // where the song stands before the start is scheduled
  std::optional<double> seconds;  // where the start names
};

// How far after the deadline (plus the output latency) the named frame was heard, in ms, and how long the
// device period before the first sound really lasted.
struct Lateness {
  double song_frame_ms = 0;
  double first_audible_ms = 0;
  double cycle_ms = 0;
};

Result<Lateness> run_start(const StartCase& c) {
  GW_TRY(auto rig, testing::open_start_rig(c.period, c.latency_frames, kStartRigRate * 6));
  EngineState& st = rig->state();
  testing::load_rising_tone(st, 8.0);
  if (c.seek) seek(st, *c.seek);
  if (!testing::wait_until([&] { return st.route_queues[0].len() >= 8192; }, 10s)) return err("render stalled");

  // The front end adds the latency audio_clock reports; it comes from the device as the server sees it.
  const double device_latency_ms = c.latency_frames * 1000.0 / kStartRigRate;
  if (!testing::wait_until([&] { return std::abs(engine_clock(st).output_latency_ms - device_latency_ms) < 0.01; },
                           5s)) {
    return err("output latency " + std::to_string(engine_clock(st).output_latency_ms) + " ms");
  }

  rig->capture->start();
  std::this_thread::sleep_for(20ms);  // a late start sounds with its first block: record silence before it
  const AudioClock clock = engine_clock(st);
  const double deadline = clock.now_ms + c.lead_ms;
  const uint64_t standing = st.transport.position.load();
  GW_TRY_STATUS(
      play_at_if_available(rig->engine->state, deadline, clock.generation, c.seconds, clock.output_latency_ms));
  const uint64_t song_frame = c.seconds ? static_cast<uint64_t>(*c.seconds * kStartRigRate) : standing;
  if (!testing::wait_until(
          [&] { return st.transport.playing.load() && st.transport.position.load() >= song_frame + 16000; }, 10s)) {
    return err("playback did not start");
  }
  std::this_thread::sleep_for(20ms);
  rig->capture->stop();

  const double expected = deadline + clock.output_latency_ms;
  EXPECT_EQ(st.transport.audible_start_ms.load(), static_cast<uint64_t>(std::ceil(expected)));
  EXPECT_EQ(st.transport.start_frame.load(), song_frame);
  EXPECT_EQ(st.transport.latency_frames.load(), c.latency_frames);

  GW_TRY(const auto heard, testing::find_heard_start(*rig->capture, st, song_frame));
  // The audible start the engine reports is the instant the named frame was heard.
  EXPECT_NEAR(double(st.transport.audible_start_ms.load()), heard.song_frame_ms, std::max(heard.cycle_ms, 1.0) + 1.0);
  return Lateness{heard.song_frame_ms - expected, heard.first_audible_ms - expected, heard.cycle_ms};
}

class ScheduledStartOnJack : public ::testing::TestWithParam<StartCase> {};

// The mixer begins the start inside the device block that holds the deadline, so the named frame is heard at
// the deadline to within the capture's stamps (a quarter period allows for the capture client's own wake-up);
// when the deadline was met, the first frame heard is the named one. A deadline already passed is made up in
// the song position: the named frame counts at the instant it would have sounded. A loaded machine can hold the
// server or the thread back beyond that once, so a start gets three tries; a fault of the engine misses all
// three.
TEST_P(ScheduledStartOnJack, TheNamedFrameIsHeardAtTheDeadline) {
  const StartCase& c = GetParam();
  const double period_ms = c.period * 1000.0 / kStartRigRate;
  constexpr double kStampSlack = 0.25;
  constexpr double kFirstFrameMs = 2000.0 / kStartRigRate;  // the tone may start on a zero sample
  std::string tries;
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto lateness = run_start(c);
    ASSERT_TRUE(lateness.ok()) << lateness.error_text();
    if (::testing::Test::HasFailure()) return;
    char line[160];
    std::snprintf(line, sizeof line, " [heard %+.3f ms, first sound %+.3f ms, period ran %.3f ms]",
                  lateness->song_frame_ms, lateness->first_audible_ms, lateness->cycle_ms);
    tries += line;
    const double latest = period_ms / 4 + kStampSlack;
    // Nothing sounds before the deadline either (a deadline already passed sounds once the song caught up).
    const bool early = lateness->song_frame_ms < -kStampSlack || lateness->first_audible_ms < -kStampSlack;
    if (early) break;  // never a matter of load
    const bool named_first = c.lead_ms < 0 || lateness->first_audible_ms - lateness->song_frame_ms <= kFirstFrameMs;
    if (lateness->song_frame_ms <= latest && named_first) return;
  }
  ADD_FAILURE() << "period " << period_ms << " ms:" << tries;
}

INSTANTIATE_TEST_SUITE_P(
    Deadlines, ScheduledStartOnJack,
    ::testing::Values(StartCase{"ResumesWhereTheSongStands", 256, 0, 300, std::nullopt, std::nullopt},
                      StartCase{"NamedPositionAfterASeek", 256, 0, 450, 2.5, 2.5},
                      StartCase{"BehindTheReportedOutputLatency", 512, 1024, 350, std::nullopt, 0.0},
                      StartCase{"DeadlineAlreadyPassed", 256, 0, -40, 1.0, 1.0},
                      StartCase{"FromTheTopOfASongStandingFurtherOn", 256, 0, 350, 3.0, 0.0}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace gw::audio
