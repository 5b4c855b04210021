#include "audio/setlist/scheduled_start.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "audio/engine/mixer.h"
#include "audio/engine/transport.h"
#include "audio/testing/audio_test_support.h"
#include "audio/testing/engine_state_builder.h"

namespace gw::audio::setlist {
namespace {

using namespace std::chrono_literals;

// Full-size route queues cost tens of megabytes per state; these tests need only a few frames.
const EngineSettings kSmallQueues{.queue_capacity = 2048};

// Engine time that moves only when the start thread sleeps. `on_sleep` runs before each sleep ends.
struct SimClock {
  std::atomic<double> now_ms{0.0};
  std::vector<double> sleeps;
  std::function<void()> on_sleep;

  GroupStartSettings settings() {
    GroupStartSettings s;
    s.now_ms = [this](const EngineState&) { return now_ms.load(); };
    s.sleep = [this](std::chrono::duration<double, std::milli> d) {
      sleeps.push_back(d.count());
      if (on_sleep) on_sleep();
      now_ms.store(now_ms.load() + d.count());
    };
    return s;
  }
};

// A state with the start claimed under generation 4, as play_at leaves it.
std::shared_ptr<EngineState> claimed_state() {
  auto st = std::make_shared<EngineState>(kSmallQueues);
  testing::arrange(*st).transport_generation(5);
  return st;
}

GroupStartRequest request(std::shared_ptr<EngineState> st, double deadline, std::optional<double> seconds,
                          double latency = 0.0) {
  return GroupStartRequest{seconds, std::move(st), 4, deadline, latency};
}

// Conditions another thread brings about within a few seconds.
template <class Pred>
bool eventually(Pred pred) {
  return testing::wait_until(pred, 5s, 1ms);
}

TEST(GroupStart, StartsAtTheDeadlineAfterCoarseThenFineSleeps) {
  auto st = claimed_state();
  MixerContext mixer = build_mixer_context(st, 0, 2, {make_mixer_route(0, 0, 1, false)}, 48000, true);
  for (uint64_t i = 0; i < 960; ++i) {
    const float v = static_cast<float>(i) / 1000.0f;
    st->route_queues[0].push(FrameQueueItem{2.0 + static_cast<double>(i) / 48000.0, 1.0 / 48000.0, v, v});
  }
  SimClock clock;
  clock.now_ms = 1000.0;
  std::vector<float> block(2 * 480);
  clock.on_sleep = [&] {
    EXPECT_FALSE(st->transport.playing.load()) << "started before the deadline, at " << clock.now_ms.load();
    mix_output_block(mixer, block);
    EXPECT_EQ(st->transport.position.load(), 0u);
  };

  run_group_start_thread(request(st, 1500.0, 2.0, 12.5), clock.settings());
  EXPECT_DOUBLE_EQ(clock.now_ms.load(), 1500.0);
  std::vector<double> expected(8, 50.0);  // down to 100 ms before the deadline
  expected.insert(expected.end(), 50, 2.0);
  EXPECT_EQ(clock.sleeps, expected);

  EXPECT_TRUE(st->transport.playing.load());
  EXPECT_EQ(st->transport.start_counter.load(), 1u);
  EXPECT_EQ(st->transport.position.load(), 96000u);
  EXPECT_EQ(st->transport.start_frame.load(), 96000u);
  EXPECT_EQ(st->transport.latency_frames.load(), 600u);
  EXPECT_EQ(st->transport.audible_start_ms.load(), 1513u);  // ceil(1500 + 12.5)

  mix_output_block(mixer, block);
  EXPECT_FLOAT_EQ(block[0], 0.0f);
  EXPECT_FLOAT_EQ(block[2 * 100], 0.1f) << "the first block after the deadline plays the song from 2 s";
  EXPECT_EQ(st->transport.position.load(), 96480u);
}

// With a device stream the start is decided a device block and two fine steps early, and names the deadline's
// frame on the engine clock for the mixer; the companion channel (no device block) starts at the deadline.
TEST(GroupStart, DecidesOneDeviceBlockEarlyAndNamesTheDeadlinesFrame) {
  struct Case {
    const char* name;
    uint32_t block;
    bool bridge;
    double decided_at;
  };
  const Case cases[] = {{"device block of 256", 256, false, 1100.0 - 256.0 / 48.0 - 4.0},
                        {"companion channel", 256, true, 1100.0},
                        {"no block yet", 0, false, 1100.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = claimed_state();
    testing::arrange(*st).output_block_frames(c.block).bridge_mode(c.bridge);
    SimClock clock;
    clock.now_ms = 1000.0;
    run_group_start_thread(request(st, 1100.0, 2.0), clock.settings());
    EXPECT_NEAR(clock.now_ms.load(), c.decided_at, 1e-9);
    EXPECT_TRUE(st->transport.playing.load());
    EXPECT_EQ(st->transport.position.load(), 96000u) << "no lateness to make up";
    EXPECT_EQ(st->transport.start_clock_frame.load(), 52800u);  // 1100 ms at 48 kHz
  }
}

TEST(GroupStart, PlacesTheStartAndCountsItsOwnLateness) {
  struct Case {
    const char* name;
    std::optional<double> seconds;
    uint32_t rate_pm;
    double late_ms;
    uint64_t position_before;
    uint64_t position, start_frame;
  };
  const Case cases[] = {
      {"woken 3 ms late", 0.0, 1000, 3.0, 0, 144, 0},
      {"half speed", 1.0, 500, 0.0, 0, 96000, 96000},
      {"late at half speed", 1.0, 500, 62.5, 0, 99000, 96000},
      {"from where it stands", std::nullopt, 1000, 5.0, 5000, 5000, 5000},
      {"position never moves back", 1.0, 1000, 0.0, 200000, 200000, 48000},
  };
  for (const Case& c : cases) {
    auto st = claimed_state();
    testing::arrange(*st).playback_rate_pm(c.rate_pm).position(c.position_before);
    SimClock clock;
    clock.now_ms = 1000.0 + c.late_ms;
    run_group_start_thread(request(st, 1000.0, c.seconds), clock.settings());
    EXPECT_TRUE(clock.sleeps.empty()) << c.name << ": a deadline already passed needs no sleep";
    EXPECT_TRUE(st->transport.playing.load()) << c.name;
    EXPECT_EQ(st->transport.position.load(), c.position) << c.name;
    EXPECT_EQ(st->transport.start_frame.load(), c.start_frame) << c.name;
  }
}

// A start that keeps the song's opening (a lone machine's next song) and was woken with less than the device
// block that holds its deadline left begins from its own frame as soon as it can be placed (a device block and
// two fine steps on), instead of skipping what it would have played by then.
TEST(GroupStart, AStartThatKeepsTheOpeningBeginsLateRatherThanSkippingIt) {
  struct Case {
    const char* name;
    double now_ms, deadline_ms;  // when the thread starts waiting; the start is decided at its lead
    LateStart late;
    uint64_t position, clock_frame, audible_ms;
  };
  constexpr double kLead = 256.0 / 48.0 + 4.0;
  const Case cases[] = {
      {"on time", 1000.0, 1100.0, LateStart::KeepOpening, 96000, 52800, 1100},
      {"woken 3 ms after its deadline", 1003.0, 1000.0, LateStart::KeepOpening, 96000,
       static_cast<uint64_t>(std::llround((1003.0 + kLead) * 48.0)), static_cast<uint64_t>(std::ceil(1003.0 + kLead))},
      {"woken inside the block that holds its deadline", 1000.0, 1004.0, LateStart::KeepOpening, 96000,
       static_cast<uint64_t>(std::llround((1000.0 + kLead) * 48.0)), static_cast<uint64_t>(std::ceil(1000.0 + kLead))},
      {"a group member's catches up instead", 1003.0, 1000.0, LateStart::CatchUp, 96144, 48144, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = claimed_state();
    testing::arrange(*st).output_block_frames(256);
    SimClock clock;
    clock.now_ms = c.now_ms;
    GroupStartRequest r = request(st, c.deadline_ms, 2.0);
    r.late = c.late;
    run_group_start_thread(r, clock.settings());
    EXPECT_TRUE(st->transport.playing.load());
    EXPECT_EQ(st->transport.position.load(), c.position);
    EXPECT_EQ(st->transport.start_frame.load(), 96000u);
    EXPECT_EQ(st->transport.start_clock_frame.load(), c.clock_frame);
    EXPECT_EQ(st->transport.audible_start_ms.load(), c.audible_ms);
    EXPECT_EQ(st->transport.start_keeps_timeline.load(), c.late == LateStart::CatchUp)
        << "only a start on an agreed instant keeps to its timeline";
  }
}

TEST(GroupStart, GroupBarrier) {
  struct Case {
    const char* name;
    bool barrier;
    uint32_t index, permitted, confirmed;
    double valid_until_ms;  // engine time is 1000 at the deadline
    bool starts;
  };
  const Case cases[] = {
      {"no barrier", false, 3, 2, kNoIndex, 0, true},
      {"permitted", true, 3, 3, kNoIndex, 0, true},
      {"confirmed and valid", true, 3, 2, 3, 1001, true},
      {"confirmation 1 ms out of date", true, 3, 2, 3, 999, false},
      {"confirmation ends now", true, 3, 2, 3, 1000, false},
      {"confirmed another entry", true, 3, 2, 2, 5000, false},
  };
  for (const Case& c : cases) {
    auto st = claimed_state();
    testing::arrange(*st)
        .transition_barrier(c.barrier)
        .setlist_index(c.index)
        .setlist_permitted_index(c.permitted)
        .setlist_confirmed_index(c.confirmed)
        .confirmation_valid_until_ms(static_cast<uint64_t>(c.valid_until_ms))
        .setlist_error("earlier text");
    SimClock clock;
    clock.now_ms = 1000.0;
    run_group_start_thread(request(st, 1000.0, 0.0), clock.settings());
    EXPECT_EQ(st->transport.playing.load(), c.starts) << c.name;
    EXPECT_EQ(st->setlist.setlist_error.read(), c.starts ? "earlier text" : std::string(kGroupNotConfirmed)) << c.name;
  }
}

TEST(GroupStart, EndsSilentlyWhenWithdrawnOrTheOutputIsDown) {
  struct Case {
    const char* name;
    std::function<void(EngineState&)> during_wait;
    std::function<void(EngineState&)> at_deadline;
  };
  const std::vector<Case> cases = {
      {"paused while waiting", [](EngineState& st) { pause(st); }, nullptr},
      {"seek while waiting", [](EngineState& st) { seek(st, 3.0); }, nullptr},
      {"start cancelled", [](EngineState& st) { cancel_start(st, 5); }, nullptr},
      {"output connecting", nullptr,
       [](EngineState& st) { testing::arrange(st).output_state(OutputState::Connecting); }},
      {"output failed", nullptr, [](EngineState& st) { testing::arrange(st).output_state(OutputState::Failed); }},
  };
  for (const Case& c : cases) {
    auto st = claimed_state();
    testing::arrange(*st)
        .transition_barrier(true)  // a refusal would write the set-list error; a silent end must not
        .setlist_index(1);
    SimClock clock;
    clock.now_ms = 0.0;
    int sleeps = 0;
    clock.on_sleep = [&] {
      if (++sleeps == 3 && c.during_wait) c.during_wait(*st);
      if (clock.now_ms.load() >= 298.0 && c.at_deadline) c.at_deadline(*st);
    };
    run_group_start_thread(request(st, 300.0, 1.0), clock.settings());
    EXPECT_FALSE(st->transport.playing.load()) << c.name;
    EXPECT_EQ(st->transport.start_counter.load(), 0u) << c.name;
    EXPECT_FALSE(st->setlist.setlist_error.read().has_value()) << c.name;
    if (c.during_wait) EXPECT_EQ(sleeps, 3) << c.name << ": a withdrawn start notices within one sleep";
  }
}

TEST(PlayAt, ChecksTheRequestBeforeClaimingTheStart) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double deadline;
    std::optional<double> seconds;
    double latency;
    const char* error;  // nullptr: accepted
  };
  // Engine time is 10,000 ms.
  const Case cases[] = {
      {10000, std::nullopt, 2000, nullptr},
      {10000, std::nullopt, 2000.5, "invalid output latency"},
      {10000, std::nullopt, -1, "invalid output latency"},
      {10000, std::nullopt, nan, "invalid output latency"},
      {nan, std::nullopt, nan, "invalid output latency"},  // latency is checked first
      {10000, 86400.0, 0, nullptr},
      {10000, -0.0, 0, nullptr},
      {10000, 86400.1, 0, "invalid native start deadline"},
      {10000, -1.0, 0, "invalid native start deadline"},
      {10000, nan, 0, "invalid native start deadline"},
      {611000, std::nullopt, 0, nullptr},
      {611000.5, std::nullopt, 0, "invalid native start deadline"},
      {-86390000, std::nullopt, 0, nullptr},
      {-86390001, std::nullopt, 0, "invalid native start deadline"},
      {nan, std::nullopt, 0, "invalid native start deadline"},
  };
  for (const Case& c : cases) {
    auto st = std::make_shared<EngineState>(kSmallQueues);
    testing::arrange(*st).transport_generation(7).playing(true);
    GroupStartSettings settings;
    settings.now_ms = [](const EngineState&) { return 10000.0; };
    settings.sleep = [](std::chrono::duration<double, std::milli>) { std::this_thread::sleep_for(100us); };
    settings.stack_size = 256 * 1024;
    Result<void> r = play_at(st, c.deadline, 7, c.seconds, c.latency, settings);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.deadline;
      EXPECT_EQ(r.error_text(), c.error) << c.deadline << " " << c.latency;
      EXPECT_EQ(st->transport.transport_generation.load(), 7u) << "a refused request claims nothing";
      EXPECT_TRUE(st->transport.playing.load());
    } else {
      ASSERT_TRUE(r.ok()) << c.deadline << " " << r.error_text();
      EXPECT_EQ(st->transport.transport_generation.load(), 8u);
      if (c.deadline > 10000) EXPECT_FALSE(st->transport.playing.load()) << "the transport waits for the deadline";
      pause(*st);  // ends the waiting thread
    }
  }
}

TEST(PlayAt, OneClaimPerGenerationAndTheNewestStartWins) {
  auto st = std::make_shared<EngineState>(kSmallQueues);
  GroupStartSettings settings;
  settings.fine_step = 200us;
  settings.coarse_step = 1ms;
  const double far = engine_time_ms(*st) + 600000.0;
  ASSERT_TRUE(play_at(st, far, 0, 1.0, 0, settings).ok());
  EXPECT_EQ(play_at(st, far, 0, 1.0, 0, settings).error_text(), "native start superseded");

  // A generation read before a seek is stale.
  const uint64_t seen = engine_clock(*st).generation;
  seek(*st, 0.0);
  EXPECT_EQ(play_at(st, far, seen, 1.0, 0, settings).error_text(), "native start superseded");

  // The newer start, already due, plays; the first one can never start afterwards.
  const uint64_t current = engine_clock(*st).generation;
  ASSERT_TRUE(play_at(st, engine_time_ms(*st), current, 0.5, 0, settings).ok());
  ASSERT_TRUE(eventually([&] { return st->transport.playing.load(); }));
  EXPECT_EQ(st->transport.start_frame.load(), 24000u);
  EXPECT_EQ(st->transport.start_counter.load(), 1u);
}

// A song paused (or ended) at 4.17 s and started again from an earlier place: it waits there, its audio from
// there rendered and its timelines re-placed, not where it was paused.
TEST(PlayAt, AStartFromAPlaceBehindThePositionMovesItThereAtOnce) {
  struct Case {
    const char* name;
    std::optional<double> seconds;
    uint64_t position;
  };
  const Case cases[] = {
      {"from the top", 0.0, 0},
      {"from an earlier second", 1.0, 48000},
      {"from where it stands", std::nullopt, 200000},
      {"from a later second: raised at the start", 10.0, 200000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = std::make_shared<EngineState>(kSmallQueues);
    testing::arrange(*st).position(200000).song_end_ms(5000);
    GroupStartSettings settings;
    ASSERT_TRUE(play_at(st, engine_time_ms(*st) + 600000.0, 0, c.seconds, 0, settings).ok());
    const bool moved = c.position != 200000;
    EXPECT_EQ(st->transport.position.load(), c.position);
    EXPECT_EQ(st->transport.song_end_ms.load() == 0, moved);
    EXPECT_EQ(st->transport.config_counter.load() != 0, moved) << "the audio queued from the old place is dropped";
    EXPECT_EQ(st->transport.timeline_resync_counter.load() != 0, moved);
    EXPECT_FALSE(st->transport.playing.load());
    pause(*st);  // ends the waiting thread
  }
}

// A start whose instant passed seconds ago (a member joining a running song) begins where the song stands
// by now: the claim puts the position there at once, forward or back, so the audio from there is what gets
// rendered before the start. Left at the instant's place, the start would jump past everything queued and
// the output would starve. A start only a little late keeps what is queued from the instant's place.
TEST(PlayAt, AStartWhoseInstantPassedMovesThePositionToWhereItStandsByNow) {
  struct Case {
    const char* name;
    uint64_t position;
    uint32_t rate_pm;
    double late_ms;
    uint64_t claimed;
  };
  const Case cases[] = {
      {"standing at the top", 0, 1000, 10000.0, 528000},
      {"standing further on", 1'000'000, 1000, 10000.0, 528000},
      {"at half speed", 0, 500, 10000.0, 576000},
      {"a little late, behind the place", 0, 1000, 20.0, 0},
      {"a little late, further on", 1'000'000, 1000, 20.0, 48000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = std::make_shared<EngineState>(kSmallQueues);
    testing::arrange(*st).position(c.position).playback_rate_pm(c.rate_pm);
    // The claim reads the clock `late_ms` after an instant that started the song 1 s in; the waiting thread
    // then sees the instant still ahead and leaves the position to what the claim made of it.
    auto reads = std::make_shared<std::atomic<int>>(0);  // the thread may read it after this case
    GroupStartSettings settings;
    const double now = 10000.0 + c.late_ms;
    settings.now_ms = [reads, now](const EngineState&) { return reads->fetch_add(1) == 0 ? now : 0.0; };
    settings.sleep = [](std::chrono::duration<double, std::milli>) { std::this_thread::sleep_for(1ms); };
    ASSERT_TRUE(play_at(st, 10000.0, 0, 1.0, 0, settings).ok());
    EXPECT_EQ(st->transport.position.load(), c.claimed);
    EXPECT_EQ(st->transport.config_counter.load() != 0, c.claimed != c.position)
        << "the audio queued from the old place is dropped";
    pause(*st);
  }
}

TEST(PlayAt, ThroughTheOutputCheckOnTheRealClock) {
  struct Case {
    OutputState output_state;
    const char* error;
  };
  const Case refused[] = {{OutputState::Failed, "audio output unavailable"},
                          {OutputState::Connecting, "audio output unavailable"}};
  for (const Case& c : refused) {
    auto st = std::make_shared<EngineState>(kSmallQueues);
    testing::arrange(*st).output_state(c.output_state);
    EXPECT_EQ(play_at_if_available(st, 0, 0, std::nullopt, std::nullopt).error_text(), c.error);
    EXPECT_EQ(st->transport.transport_generation.load(), 0u);
    EXPECT_EQ(st->output.output_state.load(), c.output_state);
  }

  auto st = std::make_shared<EngineState>(kSmallQueues);
  // The mixer starved: a new start clears it and renders afresh.
  testing::arrange(*st).output_state(OutputState::Starved);
  st->route_queues[0].push(FrameQueueItem{});
  GroupStartSettings settings;
  settings.fine_window_ms = 20.0;
  settings.fine_step = 500us;
  settings.coarse_step = 5ms;
  const double deadline = engine_time_ms(*st) + 30.0;
  ASSERT_TRUE(play_at_if_available(st, deadline, 0, std::nullopt, std::nullopt, settings).ok());
  EXPECT_EQ(st->output.output_state.load(), OutputState::Running);
  EXPECT_EQ(st->route_queues[0].len(), 0u);
  ASSERT_TRUE(eventually([&] { return st->transport.playing.load(); }));
  EXPECT_GE(engine_time_ms(*st), deadline) << "started before its deadline";
  EXPECT_EQ(st->transport.audible_start_ms.load(), static_cast<uint64_t>(std::ceil(deadline)));
  EXPECT_EQ(st->transport.latency_frames.load(), 0u) << "an absent latency counts as 0";
}

}  // namespace
}  // namespace gw::audio::setlist
