/*
 * Checks what transport calls do to the engine state and what the status record and engine clock
 * then report. A typical test arranges an exact state, makes one call and compares positions,
 * marks and counters with a table of cases. Tests that need the preset timeline generation, or
 * calls made through the facade, start a whole AudioEngine; the others use a bare EngineState with
 * small queues. A change of `render_generation` shows that queued audio was given up, and one of
 * `transport_generation` that starts or loads in flight were withdrawn. Each case gets a fresh
 * state, so counters are compared as absolute values that count from zero unless the case arranges
 * them.
 */
#include "audio/engine/transport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "audio/engine/routes.h"
#include "audio/facade/audio_engine.h"
#include "audio/testing/audio_test_support.h"
#include "audio/testing/engine_state_builder.h"
#include "base/json.h"

namespace gw::audio {
namespace {

using namespace std::chrono_literals;

// Full-size route queues cost tens of megabytes per state; these tests need only a few frames.
const EngineSettings kSmallQueues{.queue_capacity = 1024, .render_fill_frames = 512};

// The small queues plus sleeps of 200 microseconds, for the tests that start a whole engine, so
// its render loop does not hold them up.
EngineSettings quick_settings() {
  EngineSettings s = kSmallQueues;
  s.render_ahead_sleep = std::chrono::microseconds(200);
  s.render_idle_sleep = std::chrono::microseconds(200);
  return s;
}

// The facade's `click_only`, `unload` and `claim_manual_preset` also move
// `preset_timeline_generation`, which belongs to the engine and not to EngineState; tests of those
// calls therefore need a started engine. The sweep of temporary files is turned off because no
// test here depends on it.
std::shared_ptr<AudioEngine> start_engine() {
  EngineStartOptions options;
  options.sweep_temp_files = false;
  return AudioEngine::start(quick_settings(), options);
}

// Builds a plan with only the three fields these tests vary. A loop needs both `loop_start` and
// `end`: with an end alone the position runs on past it, as the last case of the folding test
// shows.
std::shared_ptr<const CompiledPerformancePlan> plan(std::optional<std::string> track, std::optional<double> loop_start,
                                                    std::optional<double> end) {
  auto p = std::make_shared<CompiledPerformancePlan>();
  p->track_id = std::move(track);
  p->loop_start_seconds = loop_start;
  p->duration_seconds = end;
  return p;
}

// Conditions another thread brings about within a few seconds.
template <class Pred>
bool eventually(Pred pred) {
  // Gives up after 5 s and looks every 1 ms, so a condition that never comes true fails the test
  // instead of hanging it.
  return testing::wait_until(pred, 5s, 1ms);
}

// A state nobody has touched already has a rate of 48000, unlike a default AudioStatus, whose
// `sample_rate` is 0. Comparing the written text checks three things at once: the order of the
// keys, that absent values appear as null rather than being left out, and that whole doubles are
// written as 0.0.
TEST(AudioStatus, SeventeenKeysInOrderWithNullsForWhatIsAbsent) {
  EngineState st(kSmallQueues);
  EXPECT_EQ(json::write(status_snapshot(st).to_json()),
            R"({"position":0.0,"duration":0.0,"playing":false,"sample_rate":48000,"playback_rate":1.0,)"
            R"("error":null,"warning":null,"end_remaining_ms":null,"track_id":null,"setlist_active":false,)"
            R"("pedalboard_preparing":false,"setlist_index":null,"setlist_prepared_index":null,)"
            R"("setlist_plan_id":null,"setlist_generation":0,"transition_wait_ms":null,"setlist_error":null})");
}

// Gives each part of the record a value that differs from its default, so a field that is not
// filled in shows up.
TEST(AudioStatus, FilledFromOneSnapshot) {
  EngineState st(kSmallQueues);
  testing::arrange(st)
      .engine_time_ms(10000)
      .position(96000 + 4800)
      .latency_frames(4800)
      .duration_frames(480000)
      .playback_rate_pm(1250)
      .playing(true)
      .song_end_ms(9000)  // passed: the mixer has not stopped yet
      .transition_wait_until_ms(25000)
      .plan(plan("track-7", std::nullopt, std::nullopt))
      .setlist_active(true)
      .pedalboard_pending(true)
      .setlist_index(3)
      .setlist_prepared_index(4)
      .setlist_plan_id(std::make_shared<const std::string>("plan-a"))
      .setlist_generation(7)
      .warning("preset warning")
      .setlist_error("set-list error");

  const json::OrderedValue j = status_snapshot(st).to_json();
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"position", "duration", "playing", "sample_rate", "playback_rate", "error",
                                      "warning", "end_remaining_ms", "track_id", "setlist_active",
                                      "pedalboard_preparing", "setlist_index", "setlist_prepared_index",
                                      "setlist_plan_id", "setlist_generation", "transition_wait_ms", "setlist_error"}));
  // Position counts output frames and duration counts song frames at rate 1, so only the position
  // is multiplied by the rate: (100800 - 4800) / 48000 = 2 s of output, times 1.25 is 2.5 s of
  // song, while 480000 / 48000 stays 10 s.
  EXPECT_DOUBLE_EQ(j["position"].get<double>(), 2.5);  // 96000 audible frames at rate 1.25
  EXPECT_DOUBLE_EQ(j["duration"].get<double>(), 10.0);
  EXPECT_DOUBLE_EQ(j["playback_rate"].get<double>(), 1.25);
  EXPECT_TRUE(j["error"].is_null());
  EXPECT_EQ(j["warning"], "preset warning");
  // Engine time goes on from 10000 while the test runs, so 9000 - now is -1000 or a little less.
  // The bounds leave room for that instead of asking for an exact number.
  EXPECT_LT(j["end_remaining_ms"].get<double>(), -999.0) << "keeps counting below zero";
  EXPECT_GT(j["end_remaining_ms"].get<double>(), -60000.0);
  EXPECT_EQ(j["track_id"], "track-7");
  // Only `pedalboard_pending` was arranged, not `pedalboard_preparing`: the record's flag is true
  // for a pending pedalboard as well.
  EXPECT_EQ(j["pedalboard_preparing"], true);
  EXPECT_EQ(j["setlist_index"], 3);
  EXPECT_EQ(j["setlist_prepared_index"], 4);
  EXPECT_EQ(j["setlist_plan_id"], "plan-a");
  EXPECT_EQ(j["setlist_generation"], 7);
  EXPECT_GT(j["transition_wait_ms"].get<double>(), 0.0);
  // At most 25000 - 10000 = 15000 ms are left, and fewer by the time the status is read.
  EXPECT_LE(j["transition_wait_ms"].get<double>(), 15000.0);
  EXPECT_EQ(j["setlist_error"], "set-list error");

  // Unlike the song's end, the wait does not count below zero: once its instant has passed, here
  // 9999 against an engine time of at least 10000, the field is absent.
  testing::arrange(st).transition_wait_until_ms(9999);  // reached
  EXPECT_FALSE(status_snapshot(st).transition_wait_ms.has_value());
}

// Several causes can hold at once, but the record has room for one. The order is: failed
// pedalboard while stopped, stalled companion, then the state of the output. The first row has all
// three and reports the pedalboard; the third has a stall and a connecting output and reports the
// stall.
TEST(AudioStatus, StopReasonFirstMatchWins) {
  using enum OutputState;
  struct Case {
    bool pedalboard_failed, playing, bridge_stalled;
    OutputState output_state;
    std::optional<std::string_view> error;
  };
  const Case cases[] = {
      {true, false, true, Failed, kStopPedalboardFailed},
      {true, true, false, Starved, kStopStarved},  // the pedalboard text only while stopped
      {false, false, true, Connecting, kStopCompanionStalled},
      {false, false, false, Connecting, kStopOutputConnecting},
      {false, true, false, Failed, kStopOutputFailed},
      {false, false, false, Starved, kStopStarved},
      {false, true, false, Running, std::nullopt},
  };
  for (const Case& c : cases) {
    EngineState st(kSmallQueues);
    testing::arrange(st)
        .pedalboard_failed(c.pedalboard_failed)
        .playing(c.playing)
        .bridge_stalled(c.bridge_stalled)
        .output_state(c.output_state);
    const AudioStatus s = status_snapshot(st);
    // The reasons are string views and the record owns its text, so the expected value is turned
    // into an optional string before the two are compared.
    EXPECT_EQ(s.error, c.error ? std::optional<std::string>(*c.error) : std::nullopt)
        << c.pedalboard_failed << c.playing << c.bridge_stalled << static_cast<uint32_t>(c.output_state);
  }
}

// The audible frame is the position less the latency, but not below zero or the start frame: 48000
// - 24000 = 24000 lies before 36000, so 36000 / 48000 = 0.75 s is read. With a loop from 10 to 20,
// 25 s becomes 10 + (25 - 10) mod 10 = 15 and 45 s becomes 10 + 35 mod 10 = 15. The loop's end is
// exclusive, so exactly 20 s already reads as 10.
TEST(AudioStatus, PositionIsTheAudibleOneFoldedIntoTheLoop) {
  struct Case {
    uint64_t position, latency, start_frame;
    uint32_t rate_pm, sample_rate;
    std::optional<double> loop_start, end;
    double seconds;
  };
  const Case cases[] = {
      {48000, 0, 0, 1000, 48000, std::nullopt, std::nullopt, 1.0},
      {48000, 96000, 0, 1000, 48000, std::nullopt, std::nullopt, 0.0},       // latency above the position
      {48000, 24000, 36000, 1000, 48000, std::nullopt, std::nullopt, 0.75},  // never before the start frame
      {48000, 0, 0, 0, 48000, std::nullopt, std::nullopt, 0.001},            // rate 0 reads as 0.001
      {48000, 0, 0, 1000, 0, std::nullopt, std::nullopt, 48000.0},           // sample rate 0 reads as 1
      {48000 * 25, 0, 0, 1000, 48000, 10.0, 20.0, 15.0},
      {48000 * 20, 0, 0, 1000, 48000, 10.0, 20.0, 10.0},
      {48000 * 45, 0, 0, 1000, 48000, 10.0, 20.0, 15.0},
      {48000 * 25, 0, 0, 1000, 48000, std::nullopt, 20.0, 25.0},  // an end without a loop does not fold
  };
  for (const Case& c : cases) {
    EngineState st(kSmallQueues);
    testing::arrange(st)
        .position(c.position)
        .latency_frames(c.latency)
        .start_frame(c.start_frame)
        .playback_rate_pm(c.rate_pm)
        .sample_rate(c.sample_rate);
    // Cases without an end run with no plan at all, which covers reading the position when the
    // plan slot is empty.
    if (c.end) testing::arrange(st).plan(plan(std::nullopt, c.loop_start, c.end));
    EXPECT_NEAR(playback_position_seconds(st), c.seconds, 1e-9) << c.position;
  }
}

// A failed or connecting output and a failed pedalboard refuse the start. Starvation does not:
// play puts the output back to Running and restarts the render, as what is queued no longer
// serves. A call while already playing is not counted as another start, and a standing preset
// warning makes the timelines resync once.
TEST(Transport, Play) {
  using enum OutputState;
  struct Case {
    const char* name;
    OutputState output_state;
    bool playing, pedalboard_failed, warned;
    bool plays;
    uint64_t starts, render_restarts, resyncs;
    OutputState output_after;
  };
  const Case cases[] = {
      {"stopped", Running, false, false, false, true, 1, 0, 0, Running},
      {"already playing", Running, true, false, false, true, 0, 0, 0, Running},
      {"after starvation", Starved, false, false, false, true, 1, 1, 0, Running},
      {"device failed", Failed, false, false, false, false, 0, 0, 0, Failed},
      {"connecting", Connecting, false, false, false, false, 0, 0, 0, Connecting},
      {"pedalboard failed", Running, false, true, false, false, 0, 0, 0, Running},
      {"with a preset warning", Running, false, false, true, true, 1, 0, 1, Running},
  };
  for (const Case& c : cases) {
    auto st = std::make_shared<EngineState>(kSmallQueues);
    testing::arrange(*st).output_state(c.output_state).playing(c.playing).pedalboard_failed(c.pedalboard_failed);
    if (c.warned) testing::arrange(*st).warning("w");
    testing::arrange(*st).transition_wait_until_ms(5000).song_end_ms(4000);
    // One queued item makes a flush visible: it is still there where play keeps the queued audio,
    // and gone where the render restarts.
    st->route_queues[0].push(FrameQueueItem{});

    play(st);
    EXPECT_EQ(st->transport.playing.load(), c.plays) << c.name;
    EXPECT_EQ(st->transport.start_counter.load(), c.starts) << c.name;
    EXPECT_EQ(st->render.render_generation.load(), c.render_restarts) << c.name;
    EXPECT_EQ(st->route_queues[0].len(), c.render_restarts ? 0u : 1u) << c.name;
    EXPECT_EQ(st->transport.timeline_resync_counter.load(), c.resyncs) << c.name;
    EXPECT_EQ(st->output.output_state.load(), c.output_after) << c.name;
    // The generation advances even when the start is refused, so a start or load that names the
    // earlier one no longer takes effect. The transition wait is cleared in both outcomes too, but
    // the song's end mark is cleared only by a play that succeeds.
    EXPECT_EQ(st->transport.transport_generation.load(), 1u) << c.name;
    EXPECT_EQ(st->setlist.transition_wait_until_ms.load(), 0u) << c.name;
    EXPECT_EQ(st->transport.song_end_ms.load(), c.plays ? 0u : 4000u) << c.name;
  }
}

// With the preparation still running, play returns at once and leaves the start to a thread that
// polls. That thread may outlast the call, which is why play takes the state as a shared pointer.
// The poll is shortened from 2000 to 100 microseconds to keep the test quick.
TEST(Transport, PlayWaitsForThePedalboardPreparation) {
  auto st = std::make_shared<EngineState>(kSmallQueues);
  testing::arrange(*st).pedalboard_preparing(true);
  play(st, TransportSettings{.pedalboard_poll = 100us});
  // Cannot race with the waiting thread, because the preparation flag is still set here and the
  // thread may not start playback before it clears.
  EXPECT_FALSE(st->transport.playing.load());
  testing::arrange(*st).pedalboard_preparing(false);
  EXPECT_TRUE(eventually([&] { return st->transport.playing.load(); }));
  EXPECT_EQ(st->transport.start_counter.load(), 1u);
}

// Runs the thread's body directly on the test's own thread; no preparation is under way, so it
// decides at once and the result can be read without waiting. The outcome rests on the conditions
// at that moment, not on those when play was called.
TEST(Transport, PedalboardStartGivesUpWhenTheTransportMovedOrThePresetFailed) {
  using enum OutputState;
  struct Case {
    const char* name;
    bool moved, failed;
    OutputState output_state;
    bool plays;
  };
  const Case cases[] = {
      {"ready", false, false, Running, true},           {"after starvation", false, false, Starved, true},
      {"transport moved", true, false, Running, false}, {"preset failed", false, true, Running, false},
      {"device failed", false, false, Failed, false},
  };
  for (const Case& c : cases) {
    auto st = std::make_shared<EngineState>(kSmallQueues);
    testing::arrange(*st).transport_generation(5).pedalboard_failed(c.failed).output_state(c.output_state);
    // Generation 5 is in force, so naming 4 stands for a start that another transport command has
    // overtaken in the meantime.
    run_pedalboard_start_thread(st, c.moved ? 4 : 5, {});
    EXPECT_EQ(st->transport.playing.load(), c.plays) << c.name;
  }
}

// Frames that were mixed but not yet heard must be played again after a pause, so the position
// drops by the latency: 10000 - 600 = 9400, but not before the start frame (9800) and not below
// zero. Once the position has moved, the queued audio no longer follows on from it and the render
// restarts. With the companion channel it restarts even when the position stays.
TEST(Transport, PauseFallsBackToTheAudiblePosition) {
  struct Case {
    uint64_t position, latency, start_frame;
    bool channel;  // the companion audio channel is the output
    uint64_t position_after;
    bool restarts;
  };
  const Case cases[] = {
      {10000, 0, 0, false, 10000, false},  // the queued frames stay valid for the next start
      {10000, 600, 0, false, 9400, true}, {10000, 600, 9800, false, 9800, true},
      {300, 600, 0, false, 0, true},      {10000, 0, 0, true, 10000, true},
  };
  for (const Case& c : cases) {
    EngineState st(kSmallQueues);
    testing::arrange(st)
        .playing(true)
        .position(c.position)
        .latency_frames(c.latency)
        .start_frame(c.start_frame)
        .bridge_mode(c.channel)
        .audible_start_ms(7)
        .song_end_ms(8)
        .transition_wait_until_ms(9);
    pause(st);
    EXPECT_FALSE(st.transport.playing.load());
    EXPECT_EQ(st.transport.position.load(), c.position_after) << c.position << "/" << c.latency;
    EXPECT_EQ(st.render.render_generation.load(), c.restarts ? 1u : 0u) << c.position << "/" << c.latency;
    EXPECT_EQ(st.transport.transport_generation.load(), 1u);
    // The marks have to go together with the move. If the latency of 600 stayed in place after
    // falling back to 9400, the next reading would subtract it a second time and show 8800.
    for (uint64_t v :
         {st.transport.latency_frames.load(), st.transport.start_frame.load(), st.transport.audible_start_ms.load(),
          st.transport.song_end_ms.load(), st.setlist.transition_wait_until_ms.load()}) {
      EXPECT_EQ(v, 0u);
    }
  }
}

// Song seconds become output frames by dividing by the rate: 1.0 s is 48000 / 0.5 = 96000 frames
// at half speed and 48000 / 1.25 = 38400 at 1.25. Negative and NaN input lands on 0, and infinity
// is held at the largest 64-bit value instead of overflowing.
TEST(Transport, Seek) {
  struct Case {
    double seconds;
    uint32_t rate_pm;
    uint64_t frames;
  };
  const Case cases[] = {
      {1.5, 1000, 72000},      {1.0, 500, 96000},
      {1.0, 1250, 38400},      {-3.0, 1000, 0},
      {std::nan(""), 1000, 0}, {std::numeric_limits<double>::infinity(), 1000, std::numeric_limits<uint64_t>::max()},
  };
  for (const Case& c : cases) {
    EngineState st(kSmallQueues);
    testing::arrange(st).playing(true).playback_rate_pm(c.rate_pm).latency_frames(600).start_frame(1000).song_end_ms(5);
    seek(st, c.seconds);
    EXPECT_EQ(st.transport.position.load(), c.frames) << c.seconds;
    EXPECT_TRUE(st.transport.playing.load()) << "a seek while playing continues from the new place";
    // The old start frame of 1000 must not survive, since it is a lower bound for the audible
    // position: after a seek to 0 the reading would still stand at frame 1000.
    EXPECT_EQ(st.transport.latency_frames.load() + st.transport.start_frame.load() + st.transport.song_end_ms.load(),
              0u);
    EXPECT_EQ(st.transport.transport_generation.load(), 1u);
    EXPECT_EQ(st.transport.timeline_resync_counter.load(), 1u);
    EXPECT_EQ(st.transport.config_counter.load(), 1u);
    EXPECT_EQ(st.render.render_generation.load(), 1u);
  }
}

// A caller that scheduled a start under generation 4 cancels it by naming 5, the value that start
// left in force. If another command has moved the generation since, nothing changes. On a match
// the generation advances in any case, but playback stops only if the start is still to be heard;
// the position then falls back by the latency, 48000 - 600 = 47400.
TEST(Transport, CancelStart) {
  struct Case {
    const char* name;
    bool matching, playing;
    uint64_t audible_start_ms;
    uint64_t generation_after;
    bool playing_after;
    uint64_t position_after;
  };
  // Engine time is about 10 s; the start is scheduled under generation 4, which left 5 in force.
  const Case cases[] = {
      {"not yet heard", true, true, 20000, 6, false, 47400},
      {"already heard", true, true, 5000, 6, true, 48000},
      {"not playing", true, false, 20000, 6, false, 48000},
      {"other generation", false, true, 20000, 5, true, 48000},
  };
  for (const Case& c : cases) {
    EngineState st(kSmallQueues);
    testing::arrange(st)
        .engine_time_ms(10000)
        .transport_generation(5)
        .playing(c.playing)
        .position(48000)
        .latency_frames(600)
        .start_frame(40000)
        .audible_start_ms(c.audible_start_ms);
    cancel_start(st, c.matching ? 5 : 4);
    EXPECT_EQ(st.transport.transport_generation.load(), c.generation_after) << c.name;
    EXPECT_EQ(st.transport.playing.load(), c.playing_after) << c.name;
    EXPECT_EQ(st.transport.position.load(), c.position_after) << c.name;
    // Only a withdrawn start moves the position, so the position expected by the case also tells
    // whether the latency mark and the queued audio should be gone.
    const bool withdrawn = c.position_after != 48000;
    EXPECT_EQ(st.transport.latency_frames.load(), withdrawn ? 0u : 600u) << c.name;
    EXPECT_EQ(st.render.render_generation.load(), withdrawn ? 1u : 0u) << c.name;
  }
}

// A click without a song still needs a length. It is at least 0.1 s, which also catches NaN: 0.1 x
// 48000 = 4800 frames. Fractions round up, so 1.00001 s, or 48000.48 frames, gives 48001.
// `duration_frames` counts at rate 1 and `duration_out_frames` at the playback rate, hence 96000
// and 192000 for 2 s at half speed.
TEST(Transport, ClickOnlyRunLength) {
  struct Case {
    double seconds;
    uint32_t rate_pm;
    uint64_t frames, out_frames;
  };
  const Case cases[] = {
      {0.05, 1000, 4800, 4800},  // at least 0.1 s
      {std::nan(""), 1000, 4800, 4800},
      {2.0, 500, 96000, 192000},
      {1.00001, 1000, 48001, 48001},  // rounded up
  };
  for (const Case& c : cases) {
    auto engine = start_engine();
    testing::arrange(*engine->state).playback_rate_pm(c.rate_pm);
    engine->click_only(c.seconds);
    EXPECT_EQ(engine->state->transport.duration_frames.load(), c.frames) << c.seconds;
    EXPECT_EQ(engine->state->transport.duration_out_frames.load(), c.out_frames) << c.seconds;
  }
}

// A loaded song in the middle of a set list, with a scheduled start pending.
void fill_song_and_setlist(AudioEngine& engine) {
  EngineState& st = *engine.state;
  // The marks, indices and flags are deliberately set to values other than their cleared ones; a
  // field that a teardown forgets would otherwise pass unnoticed.
  testing::arrange(st)
      .stems(testing::stem_set({testing::index_stem(4800)}, 48000))
      .plan(plan("t", std::nullopt, std::nullopt))
      .playing(true)
      .position(4000)
      .duration_frames(4800)
      .duration_out_frames(4800)
      .latency_frames(10)
      .start_frame(20)
      .audible_start_ms(30)
      .song_end_ms(40)
      .offset_ms(250)
      .playback_rate_pm(1100)
      .setlist_active(true)
      .transition_barrier(true)
      .setlist_index(2)
      .setlist_prepared_index(3)
      .setlist_confirmed_index(3)
      .confirmation_valid_until_ms(12345)
      .transition_wait_until_ms(99999)
      .setlist_plan_id(std::make_shared<const std::string>("plan"))
      .pedalboard_preparing(true)
      .pedalboard_pending(true)
      .pedalboard_failed(true)
      .warning("w");
}

// Both calls share one teardown, so they run through the same checks. They differ in two results:
// click-only resets the song's offset and sets a new length, while unload keeps the offset and
// leaves the length at 0.
TEST(Transport, UnloadAndClickOnlyEndTheSongAndTheSetList) {
  for (const bool click : {false, true}) {
    auto engine = start_engine();
    EngineState& st = *engine->state;
    fill_song_and_setlist(*engine);
    // Taken after the state has been filled, so the checks below measure only what the call itself
    // adds.
    const uint64_t setlist_generation = st.setlist.setlist_generation.load();
    const uint64_t song_counter = st.setlist.setlist_song_counter.load();

    if (click) {
      engine->click_only(1.0);
    } else {
      engine->unload();
    }
    const char* name = click ? "click-only" : "unload";
    EXPECT_EQ(st.setlist.setlist_generation.load(), setlist_generation + 1) << name;
    EXPECT_EQ(st.setlist.setlist_song_counter.load(), song_counter + 1) << name;
    EXPECT_FALSE(st.setlist.setlist_active.load()) << name;
    EXPECT_FALSE(st.setlist.transition_barrier.load()) << name;
    EXPECT_EQ(st.setlist.setlist_prepared_index.load(), kNoIndex) << name;
    EXPECT_EQ(st.setlist.setlist_confirmed_index.load(), kNoIndex) << name;
    // The current index is kept although the set list has ended; `setlist_active`, not the index,
    // tells whether there is one.
    EXPECT_EQ(st.setlist.setlist_index.load(), 2u) << name;
    EXPECT_EQ(st.setlist.confirmation_valid_until_ms.load(), 0u) << name;
    EXPECT_EQ(st.setlist.transition_wait_until_ms.load(), 0u) << name;
    EXPECT_EQ(st.setlist_plan_id_slot.load(), nullptr) << name;
    EXPECT_FALSE(st.setlist.pedalboard_preparing.load() || st.setlist.pedalboard_pending.load() ||
                 st.setlist.pedalboard_failed.load())
        << name;
    EXPECT_EQ(st.transport.transport_generation.load(), 1u) << name;
    EXPECT_EQ(engine->preset_timeline_generation->load(), 1u) << name;
    EXPECT_FALSE(st.setlist.warning.read().has_value()) << name;
    EXPECT_FALSE(st.transport.playing.load()) << name;
    EXPECT_EQ(st.stems_slot.load(), nullptr) << name;
    EXPECT_EQ(st.plan_slot.load(), nullptr) << name;
    EXPECT_EQ(st.transport.position.load(), 0u) << name;
    EXPECT_EQ(st.transport.latency_frames.load() + st.transport.start_frame.load() +
                  st.transport.audible_start_ms.load() + st.transport.song_end_ms.load(),
              0u)
        << name;
    // The offset of 250 belongs to the song and would shift a bare click, so click-only clears it.
    // The playback rate is the user's setting and outlives both calls.
    EXPECT_EQ(st.mix.load()->offset_ms, click ? 0 : 250) << name;
    EXPECT_EQ(st.mix.load()->playback_rate_pm, 1100u) << name;
    EXPECT_EQ(st.transport.duration_frames.load(), click ? 48000u : 0u) << name;
  }
}

// Looks at the same teardown from the front end's side: cleared slots and indices have to arrive
// as absent values, not as leftovers or sentinel numbers such as `kNoIndex`.
TEST(Transport, StatusAfterUnload) {
  auto engine = start_engine();
  fill_song_and_setlist(*engine);
  engine->unload();
  engine->unload();  // harmless: only the generations move again
  const AudioStatus s = status_snapshot(*engine->state);
  EXPECT_EQ(s.position, 0.0);
  EXPECT_EQ(s.duration, 0.0);
  EXPECT_FALSE(s.playing);
  EXPECT_FALSE(s.setlist_active);
  EXPECT_EQ(s.track_id, std::nullopt);
  EXPECT_EQ(s.setlist_prepared_index, std::nullopt);
  EXPECT_EQ(s.setlist_plan_id, std::nullopt);
  EXPECT_EQ(s.warning, std::nullopt);
  EXPECT_EQ(s.transition_wait_ms, std::nullopt);
  // Two unloads, two steps: the generations advance even when there is nothing left to end, so
  // work begun between the two calls is withdrawn as well.
  EXPECT_EQ(s.setlist_generation, 2u);
  EXPECT_DOUBLE_EQ(s.playback_rate, 1.1);
  EXPECT_EQ(engine->state->transport.transport_generation.load(), 2u);
}

// A preset chosen by hand is claimed only for the song now loaded: the plan's track must match
// exactly, case included, and with an active set list the entry must be the current one. Without a
// set list the entry is ignored, so 9 passes. A claim advances the preset timeline generation and
// clears the pending and failed flags.
TEST(Transport, ClaimManualPreset) {
  struct Case {
    const char* name;
    std::optional<std::string> plan_track;
    bool setlist_active;
    std::string track;
    uint32_t entry;
    bool claimed;
  };
  const Case cases[] = {
      {"no set list", "song", false, "song", 9, true},    {"current entry", "song", true, "song", 2, true},
      {"other entry", "song", true, "song", 3, false},    {"other track", "song", false, "Song", 2, false},
      {"no plan", std::nullopt, false, "song", 2, false},
  };
  for (const Case& c : cases) {
    auto engine = start_engine();
    EngineState& st = *engine->state;
    // Without a track no plan is installed at all, so that case checks an empty plan slot rather
    // than a plan with no track.
    if (c.plan_track) testing::arrange(st).plan(plan(c.plan_track, std::nullopt, std::nullopt));
    testing::arrange(st)
        .setlist_active(c.setlist_active)
        .setlist_index(2)
        .pedalboard_preparing(true)
        .pedalboard_pending(true)
        .pedalboard_failed(true);
    EXPECT_EQ(engine->claim_manual_preset(c.track, c.entry), c.claimed) << c.name;
    EXPECT_EQ(engine->preset_timeline_generation->load(), c.claimed ? 1u : 0u) << c.name;
    EXPECT_EQ(st.setlist.pedalboard_pending.load(), !c.claimed) << c.name;
    EXPECT_EQ(st.setlist.pedalboard_failed.load(), !c.claimed) << c.name;
    // The preparing flag stays set whether or not the claim succeeds, so a preparation already
    // under way still counts as running.
    EXPECT_TRUE(st.setlist.pedalboard_preparing.load()) << c.name;
  }
}

// The latency is stored in microseconds and reported in milliseconds, 12500 becoming 12.5. Engine
// time runs on after it is arranged, so it can only be checked from below.
TEST(Transport, ClockNamesTheGenerationAndTheLatencyToAdd) {
  EngineState st(kSmallQueues);
  testing::arrange(st).engine_time_ms(5000).transport_generation(12).output_latency_us(12500);
  AudioClock c = engine_clock(st);
  EXPECT_GE(c.now_ms, 5000.0);
  EXPECT_EQ(c.generation, 12u);
  EXPECT_DOUBLE_EQ(c.output_latency_ms, 12.5);
  std::vector<std::string> keys;
  const json::OrderedValue j = c.to_json();
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"nowMs", "generation", "outputLatencyMs"}));

  // The stored 12500 microseconds are still there; the zero comes from the mode alone.
  testing::arrange(st).bridge_mode(true);
  EXPECT_EQ(engine_clock(st).output_latency_ms, 0.0) << "the companion channel reports no device latency";
}

// The mask has one bit per route, with bit 0 for the first. "*" sets the lowest `route_count`
// bits, so 5 routes give 2^5 - 1 = 31, and a count of 0 is treated as one route. A single id sets
// the bit of its place in the list: "output-2" is second and gives 2. Ids are compared exactly, so
// a different case or a trailing space is an error that quotes the id as given.
TEST(OutputRoutes, ResolveMask) {
  struct Case {
    uint32_t route_count;
    std::vector<std::string> ids;
    std::string output_id;
    Result<uint64_t> expected;
  };
  const std::vector<std::string> two = {"output-1", "output-2"};
  const Case cases[] = {
      {0, two, "*", uint64_t{1}},
      {5, two, "*", uint64_t{31}},
      {16, two, "*", uint64_t{65535}},
      {2, two, "output-2", uint64_t{2}},
      {2, two, "Output-2", err("unknown audio output id: Output-2")},
      {2, two, "output-2 ", err("unknown audio output id: output-2 ")},
      {2, two, "", err("unknown audio output id: ")},
  };
  for (const Case& c : cases) {
    EngineState st(kSmallQueues);
    testing::arrange(st).route_count(c.route_count).route_ids(c.ids);
    Result<uint64_t> r = resolve_output_mask(st, c.output_id);
    // Has to be an ASSERT: the branches below read either the value or the error text of both
    // results, which is only valid when they agree on success.
    ASSERT_EQ(r.ok(), c.expected.ok()) << c.output_id;
    if (r.ok()) {
      EXPECT_EQ(*r, *c.expected) << c.output_id;
    } else {
      EXPECT_EQ(r.error_text(), c.expected.error_text());
    }
  }

  // Looking up a single id reads the id list under its lock and must report a poisoned lock as an
  // error. "*" needs only the route count, so it still resolves.
  EngineState poisoned(kSmallQueues);
  testing::arrange(poisoned).poison_route_ids();
  EXPECT_EQ(resolve_output_mask(poisoned, "output-1").error_text(), "audio output route lock is poisoned");
  EXPECT_EQ(*resolve_output_mask(poisoned, "*"), 1u) << "every route needs no lock";
}

}  // namespace
}  // namespace gw::audio
