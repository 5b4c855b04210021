/*
 * Checks the engine's start and shutdown, the waking of its render thread, and the arithmetic
 * behind rate, position, loop, metronome and volume changes. Tests that need the threads or the
 * engine's defaults start a whole AudioEngine; the others work on a bare EngineState, where
 * nothing runs in the background. Most follow one pattern: arrange the state, call one transport
 * or mixing function, then read the atomics and the mix snapshot it left. Rates and gains ending
 * in _pm are per mille, so 1000 means unchanged.
 */
#include "audio/facade/audio_engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "audio/engine/mix_params.h"
#include "audio/engine/render.h"
#include "audio/engine/setlist_state.h"
#include "audio/engine/transport.h"
#include "audio/testing/audio_test_support.h"
#include "audio/testing/engine_state_builder.h"

namespace gw::audio {
namespace {

using testing::sine_stem;
using testing::stem_set;

// Sleeps of 200 microseconds make the render thread look at its state often, so the tests wait
// only briefly for it.
EngineSettings quick_settings() {
  EngineSettings s;
  s.render_ahead_sleep = std::chrono::microseconds(200);
  s.render_idle_sleep = std::chrono::microseconds(200);
  return s;
}

// The loop runs from loop_start to the plan's end, both in seconds; a plan without
// loop_start_seconds plays through once.
std::shared_ptr<const CompiledPerformancePlan> looping_plan(double loop_start, double end) {
  auto plan = std::make_shared<CompiledPerformancePlan>();
  plan->duration_seconds = end;
  plan->loop_start_seconds = loop_start;
  return plan;
}

TEST(AudioEngine, StartsWithFreshStateAndStopsCleanly) {
  auto engine = AudioEngine::start(quick_settings());
  ASSERT_TRUE(engine->state);
  EXPECT_EQ(engine->midi_timeline_generation->load(), 0u);
  EXPECT_EQ(engine->preset_timeline_generation->load(), 0u);
  EXPECT_TRUE(engine->output_commands.lock()->has_value());
  EXPECT_EQ(*engine->pending_open.lock(), nullptr);
  // The output thread serves requests: a release hands its ticket back.
  auto [reply, answer] = rt::oneshot<OpenTicket>();
  auto ticket = std::make_shared<PendingOpen>(clock::now());
  // The lock is a temporary that ends with this statement, so the mutex is free again before the
  // wait for the answer begins.
  ASSERT_TRUE((*engine->output_commands.lock())
                  ->send(OutputCommand{OutputCommand::Release{std::move(reply), OpenTicket(ticket)}}));
  auto back = answer.recv_for(std::chrono::seconds(5));
  ASSERT_TRUE(back.ok());
  // Compares the pointers: the very ticket that was sent must come back, not an equal one.
  EXPECT_EQ(back->shared(), ticket);
  engine.reset();  // joins both threads; a hang here is the failure
}

// With nothing to render the render thread sleeps until a command signals: a load and a seek while paused
// still get their frames, a song a real-time reader held when it was unloaded is released once the reader
// lets go, and the thread stops while asleep.
TEST(AudioEngine, TheRenderThreadRestsUntilACommandGivesItWork) {
  auto engine = AudioEngine::start(quick_settings());
  EngineState& st = *engine->state;
  // One route stands for all here; it counts as filled once it holds the render-ahead amount the
  // state asks for.
  auto queued = [&] { return st.route_queues[0].len(); };
  auto filled = [&] { return testing::wait_until([&] { return queued() >= st.output.render_fill_frames.load(); }); };

  // stop_for_load yields the generation that install_song takes, which ties the installation to
  // this particular stop.
  ASSERT_TRUE(install_song(st, stop_for_load(st), stem_set({sine_stem(440, 48000, 5.0)}, 48000)).ok());
  EXPECT_TRUE(filled()) << "a load wakes the resting thread";
  seek(st, 2.0);
  EXPECT_TRUE(filled()) << "a seek while paused refills the queues it emptied";

  {
    // While this guard lives, the unloaded stems may only be retired, not freed, because a
    // real-time reader could still be using them.
    RtReadGuard reader(st.rt_readers);
    unload(st, *engine->preset_timeline_generation);
    EXPECT_EQ(st.stems_slot.retired_count(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the thread's own pass finds the reader too
  }
  // No command follows the guard's end, so the release has to come about without one: a resting
  // thread must still return to stems it could not free earlier.
  EXPECT_TRUE(testing::wait_until([&] { return st.stems_slot.retired_count() == 0; }));
  engine.reset();  // joins the resting threads; a hang here is the failure
}

TEST(AudioEngine, PlaybackRateClampedAppliesOnlyRealChanges) {
  struct Case {
    double start_rate, requested, returned;
    bool applied;
  };
  // Requests outside 0.5 to 1.25 are clamped to the nearer limit. 1.0004 and 0.8003 lie less than
  // one per mille from the running rate and count as no change, as does NaN, so the running rate
  // is returned.
  const Case cases[] = {
      {1.0, 2.0, 1.25, true},          {1.0, 0.2, 0.5, true},     {1.0, 1.0004, 1.0, false},
      {1.0, std::nan(""), 1.0, false}, {0.8, 0.8003, 0.8, false}, {1.0, 0.75, 0.75, true},
  };
  for (const Case& c : cases) {
    auto engine = AudioEngine::start(quick_settings());
    set_playback_rate(*engine->state, c.start_rate);
    // Read after the starting rate is set, so that only the clamped call can move the counter.
    const uint64_t config = engine->state->transport.config_counter.load();
    EXPECT_DOUBLE_EQ(set_playback_rate_clamped(*engine->state, c.requested), c.returned) << c.requested;
    EXPECT_EQ(engine->state->transport.config_counter.load() != config, c.applied) << c.requested;
    EXPECT_EQ(engine->state->mix.load()->playback_rate_pm, std::lround(c.returned * 1000)) << c.requested;
  }
}

TEST(AudioEngine, RateChangeRescalesFramesAndCarriesQueuedAudio) {
  auto engine = AudioEngine::start(quick_settings());
  EngineState& st = *engine->state;
  // Every value here is in output frames at full rate. Playing at 0.8 takes 1 / 0.8 = 1.25 times
  // as many frames for the same music, so the position goes from 48000 to 60000 and the click
  // phase from 100 to 125. The odd duration, 480001, gives 600001.25 and shows that durations
  // round up.
  testing::arrange(st)
      .position(48000)
      .duration_frames(480001)
      .latency_frames(4800)
      .start_frame(960)
      .click_phase_frames(100)
      .click_anchor_frames(48000);
  const uint64_t generation = st.render.render_generation.load();

  set_playback_rate(*engine->state, 0.8);
  EXPECT_EQ(st.mix.load()->playback_rate_pm, 800u);
  EXPECT_EQ(st.transport.position.load(), 60000u);              // same song time at the slower rate
  EXPECT_EQ(st.transport.duration_out_frames.load(), 600002u);  // ceil(480001 / 0.8)
  EXPECT_EQ(st.transport.latency_frames.load(), 6000u);
  EXPECT_EQ(st.transport.start_frame.load(), 1200u);
  EXPECT_EQ(st.mix.load()->click_phase_frames, 125u);
  EXPECT_EQ(st.mix.load()->click_anchor_frames, 60000u);
  // The beat length was not arranged: 30000 frames at rate 0.8 are 24000 at full rate, which is
  // 120 beats a minute at 48 kHz.
  EXPECT_EQ(st.mix.load()->click_frames_per_beat, 30000u);
  EXPECT_EQ(st.render.carry_rate_pm.load(), 1000u);  // what the queued frames were rendered at
  // The carry generation equals the new render generation, which marks the frames already queued
  // as still usable after the change.
  EXPECT_EQ(st.render.carry_generation.load(), generation + 1);
  EXPECT_EQ(st.render.render_generation.load(), generation + 1);
}

TEST(AudioEngine, RateOfZeroPerMilleReadsAsOneThousandth) {
  auto engine = AudioEngine::start(quick_settings());
  // A rate of zero would divide by zero. Read as one per mille, the 24000 frames of a beat at 120
  // become 24000 / 0.001 = 24000000.
  testing::arrange(*engine->state).playback_rate_pm(0);
  set_metronome(*engine->state, 120, 4, 0);
  EXPECT_EQ(engine->state->mix.load()->click_frames_per_beat, 24000000u);
}

TEST(AudioEngine, SampleRateRescale) {
  EngineState st;
  // Each frame count is scaled by 48000 / 44100, so one second stays one second: 44100 becomes
  // 48000, half a second goes from 22050 to 24000, and 441 becomes 480.
  testing::arrange(st).sample_rate(44100).position(44100).click_frames_per_beat(22050).duration_frames(441);
  rescale_frames_to_sample_rate(st, 48000);
  EXPECT_EQ(st.transport.position.load(), 48000u);
  EXPECT_EQ(st.mix.load()->click_frames_per_beat, 24000u);
  EXPECT_EQ(st.transport.duration_frames.load(), 480u);
  EXPECT_EQ(st.transport.sample_rate.load(), 48000u);
  EXPECT_EQ(st.transport.config_counter.load(), 1u);

  rescale_frames_to_sample_rate(st, 48000);
  EXPECT_EQ(st.transport.config_counter.load(), 1u) << "the same rate changes nothing";

  testing::arrange(st)
      .sample_rate(0)  // read as 1 Hz
      .position(2);
  // With the old rate taken as 1 Hz, position 2 means two seconds, which is 96000 frames at 48
  // kHz.
  rescale_frames_to_sample_rate(st, 48000);
  EXPECT_EQ(st.transport.position.load(), 96000u);
}

TEST(AudioEngine, LoopPassesCounted) {
  struct Case {
    double from_s, to_s;
    uint64_t passes;
  };
  // The loop is 10 seconds long and ends at 20, so passes fall at 20, 30, 40 and so on. Going from
  // 5 to 45 crosses three of them. Landing exactly on 30.0 counts, and moving backwards counts
  // nothing.
  const Case cases[] = {{19.9, 20.1, 1}, {5, 45, 3}, {20.1, 29.9, 0}, {29.9, 30.0, 1}, {45, 5, 0}};
  for (const Case& c : cases) {
    EngineState st;
    testing::arrange(st).plan(looping_plan(10, 20));
    // Each case has its own state, so the three counters start at zero and must rise together,
    // once per pass.
    advance_plan_position(st, static_cast<uint64_t>(c.from_s * 48000), static_cast<uint64_t>(c.to_s * 48000));
    EXPECT_EQ(st.transport.loop_counter.load(), c.passes) << c.from_s << " -> " << c.to_s;
    EXPECT_EQ(st.transport.timeline_resync_counter.load(), c.passes);
    EXPECT_EQ(st.transport.start_counter.load(), c.passes);
  }

  EngineState no_loop;
  auto plan = std::make_shared<CompiledPerformancePlan>();
  plan->duration_seconds = 20;
  testing::arrange(no_loop).plan(plan);
  advance_plan_position(no_loop, 0, 48000 * 45);
  EXPECT_EQ(no_loop.transport.loop_counter.load(), 0u);

  EngineState lead_in;  // the audible position lags `position` by the latency
  testing::arrange(lead_in).plan(looping_plan(10, 20)).latency_frames(48000);
  // With a latency of 48000 frames the listener is one second behind. Position 21 s less one frame
  // is heard just short of the loop end at 20 s; one frame more reaches it and counts the pass.
  advance_plan_position(lead_in, 48000 * 20, 48000 * 21 - 1);
  EXPECT_EQ(lead_in.transport.loop_counter.load(), 0u);
  advance_plan_position(lead_in, 48000 * 20, 48000 * 21);
  EXPECT_EQ(lead_in.transport.loop_counter.load(), 1u);
}

TEST(AudioEngine, NotifyKeepCarriesAndOtherwiseEmptiesQueues) {
  EngineState st;
  testing::arrange(st).playback_rate_pm(750);
  for (RouteQueue& q : st.route_queues) q.push(FrameQueueItem{});
  // Keeping the queues records the rate their frames were rendered at, 750, and sets the carry
  // generation to the new render generation.
  notify_state_changed(st, true);
  EXPECT_EQ(st.render.carry_generation.load(), 1u);
  EXPECT_EQ(st.render.carry_rate_pm.load(), 750u);
  EXPECT_EQ(st.render.render_generation.load(), 1u);
  for (RouteQueue& q : st.route_queues) EXPECT_EQ(q.len(), 1u);

  notify_state_changed(st, false);
  // All ones is a value the render generation does not reach by counting, so nothing is carried
  // over.
  EXPECT_EQ(st.render.carry_generation.load(), ~uint64_t{0});
  EXPECT_EQ(st.render.render_generation.load(), 2u);
  for (RouteQueue& q : st.route_queues) EXPECT_EQ(q.len(), 0u);
}

TEST(AudioEngine, PedalboardReadyOnlyForTheCurrentEntry) {
  struct Case {
    bool has_plan, setlist;
    std::optional<uint32_t> entry;
    bool ready, applies;
  };
  // Without a plan no entry is current. With a plan but no set list the entry number is ignored,
  // so 7 is accepted. In a set list the number must be given and equal the current index, 3; a
  // missing number or 2 changes nothing.
  const Case cases[] = {
      {false, false, std::nullopt, true, false},
      {true, false, std::nullopt, false, true},
      {true, false, 7u, true, true},
      {true, true, std::nullopt, true, false},
      {true, true, 2u, true, false},
      {true, true, 3u, false, true},
  };
  for (const Case& c : cases) {
    auto engine = AudioEngine::start(quick_settings());
    EngineState& st = *engine->state;
    if (c.has_plan) {
      auto plan = std::make_shared<CompiledPerformancePlan>();
      plan->track_id = "song-a";
      testing::arrange(st).plan(plan);
    }
    // Both flags start as true, so a call that is ignored shows up as flags left standing.
    testing::arrange(st).setlist_active(c.setlist).setlist_index(3).pedalboard_preparing(true).pedalboard_pending(true);
    set_pedalboard_ready(*engine->state, "song-a", c.entry, c.ready);
    EXPECT_EQ(!st.setlist.pedalboard_preparing.load(), c.applies);
    EXPECT_EQ(!st.setlist.pedalboard_pending.load(), c.applies);
    // Failure is recorded only when the call applies and reports not ready; an ignored call must
    // not mark the current entry as failed.
    EXPECT_EQ(st.setlist.pedalboard_failed.load(), c.applies && !c.ready);
  }
  EngineState st;
  auto plan = std::make_shared<CompiledPerformancePlan>();
  plan->track_id = "song-a";
  testing::arrange(st).plan(plan);
  EXPECT_FALSE(is_current_entry(st, "song-A", std::nullopt)) << "compared byte for byte";
}

TEST(AudioEngine, OffsetKeepsQueuedAudio) {
  auto engine = AudioEngine::start(quick_settings());
  EngineState& st = *engine->state;
  const uint64_t generation = st.render.render_generation.load();
  // The offset is cut towards zero to whole milliseconds, so -250.9 becomes -250. NaN reads as 0,
  // and a value too large for the integer ends at its maximum instead of overflowing.
  set_offset(*engine->state, -250.9);
  EXPECT_EQ(st.mix.load()->offset_ms, -250);
  EXPECT_EQ(st.render.carry_generation.load(), generation + 1);
  set_offset(*engine->state, std::nan(""));
  EXPECT_EQ(st.mix.load()->offset_ms, 0);
  set_offset(*engine->state, 1e300);
  EXPECT_EQ(st.mix.load()->offset_ms, std::numeric_limits<int64_t>::max());
}

TEST(AudioEngine, MetronomeGrid) {
  struct Case {
    uint32_t sample_rate, rate_pm;
    double bpm;
    uint32_t beats;
    double phase;
    uint32_t frames_per_beat, beats_per_bar;
    uint64_t phase_frames;
  };
  const double nan = std::nan("");
  // Frames per beat are sample rate * 60 / bpm, divided by the playback rate: 48000 * 60 / 120 =
  // 24000, and 19200 at 1250 per mille. A tempo of zero, below zero or NaN reads as 1, giving
  // 2880000, and a huge one still leaves one frame per beat. The phase is in seconds, so 0.25 at
  // 44100 Hz is 11025 frames; a negative or NaN phase becomes 0, and zero beats become one.
  const Case cases[] = {
      {48000, 1000, 120, 4, 0, 24000, 4, 0},        {48000, 500, 120, 4, 0, 48000, 4, 0},
      {48000, 1250, 120, 4, 0, 19200, 4, 0},        {48000, 1000, 0, 4, 0, 2880000, 4, 0},
      {48000, 1000, -5, 4, 0, 2880000, 4, 0},       {48000, 1000, nan, 4, 0, 2880000, 4, 0},
      {48000, 1000, 1e12, 4, 0, 1, 4, 0},           {48000, 1000, 120, 0, -1, 24000, 1, 0},
      {44100, 1000, 120, 3, 0.25, 22050, 3, 11025}, {48000, 500, 120, 4, nan, 48000, 4, 0},
  };
  for (const Case& c : cases) {
    auto engine = AudioEngine::start(quick_settings());
    EngineState& st = *engine->state;
    testing::arrange(st).sample_rate(c.sample_rate).playback_rate_pm(c.rate_pm).position(12345);
    set_metronome(*engine->state, c.bpm, c.beats, c.phase);
    EXPECT_EQ(st.mix.load()->click_frames_per_beat, c.frames_per_beat) << c.bpm;
    EXPECT_EQ(st.mix.load()->click_beats_per_bar, c.beats_per_bar);
    EXPECT_EQ(st.mix.load()->click_phase_frames, c.phase_frames);
    // The grid is anchored at the position where the metronome was set, not at the start of the
    // song.
    EXPECT_EQ(st.mix.load()->click_anchor_frames, 12345u);
  }
}

TEST(AudioEngine, ClickSoundAndLevels) {
  auto engine = AudioEngine::start(quick_settings());
  EngineState& st = *engine->state;
  // Sound numbers above the highest, 4, are held to it.
  set_metronome_sound(*engine->state, 9);
  EXPECT_EQ(st.mix.load()->click_sound, 4u);
  set_metronome_enabled(*engine->state, true);
  EXPECT_TRUE(st.mix.load()->click_enabled);

  // An absent volume leaves its gain as it was, here the initial 1000. Given values are held
  // between 0 and 2000 per mille.
  set_volumes(*engine->state, std::nullopt, 0.5);
  EXPECT_EQ(st.mix.load()->backing_gain_pm, 1000u);
  EXPECT_EQ(st.mix.load()->click_volume_pm, 500u);
  set_volumes(*engine->state, -1.0, 3.0);
  EXPECT_EQ(st.mix.load()->backing_gain_pm, 0u);
  EXPECT_EQ(st.mix.load()->click_volume_pm, 2000u);

  // Backing volume has a lower ceiling, 1500, and drops fractions: 0.3337 gives 333, not 334.
  // Infinity is not clamped to the ceiling but, like NaN, falls back to 1000.
  const std::pair<double, uint32_t> backing[] = {{2.0, 1500}, {1.0, 1000},          {0.3337, 333},
                                                 {-1, 0},     {std::nan(""), 1000}, {INFINITY, 1000}};
  for (auto [volume, pm] : backing) {
    set_backing_volume(*engine->state, volume);
    EXPECT_EQ(st.mix.load()->backing_volume_pm, pm) << volume;
  }
}

}  // namespace
}  // namespace gw::audio
