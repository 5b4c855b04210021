// Scheduled starts against each other and against the transport commands, on real threads.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "audio/engine/mixer.h"
#include "audio/engine/transport.h"
#include "audio/setlist/scheduled_start.h"
#include "audio/testing/audio_test_support.h"
#include "audio/testing/engine_state_builder.h"

namespace gw::audio::setlist {
namespace {

using namespace std::chrono_literals;

const EngineSettings kSmallQueues{.queue_capacity = 2048};

// The wait loop checks the generation once per step, so short steps make a withdrawn start's
// thread end quickly. The fine window stays at its default 100 ms: a deadline nearer than that is
// waited out in 100 us steps.
GroupStartSettings quick_start() {
  GroupStartSettings s;
  s.coarse_step = 200us;
  s.fine_step = 100us;
  s.stack_size = 256 * 1024;
  return s;
}

TEST(ScheduledStartRace, OneGenerationAdmitsExactlyOneStart) {
  auto st = std::make_shared<EngineState>(kSmallQueues);
  const GroupStartSettings settings = quick_start();
  for (int round = 0; round < 40; ++round) {
    // Read once, before any caller runs, so all six name the same generation. The winner's claim
    // moves the counter to g + 1, which makes g stale for the other five.
    const uint64_t g = st->transport.transport_generation.load();
    // A minute ahead is inside the 601 s limit play_at accepts, and too far off for the start to
    // fall due during the round.
    const double deadline = engine_time_ms(*st) + 60000.0;
    std::atomic<bool> go{false};
    std::atomic<int> accepted{0}, superseded{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 6; ++i) {
      callers.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        Result<void> r = play_at(st, deadline, g, 1.0, 0.0, settings);
        if (r.ok()) {
          accepted.fetch_add(1);
        } else if (r.error_text() == "native start superseded") {
          // A refusal for another reason counts in neither total, so it fails the assertions
          // below.
          superseded.fetch_add(1);
        }
      });
    }
    go = true;
    for (auto& t : callers) t.join();
    ASSERT_EQ(accepted.load(), 1) << "round " << round;
    ASSERT_EQ(superseded.load(), 5) << "round " << round;
    ASSERT_EQ(st->transport.transport_generation.load(), g + 1);
    // Without this each round would leave a thread waiting out its minute.
    pause(*st);  // withdraws the waiting start
  }
}

// Starts that fall due at once, cancellations, seeks and pauses from several threads while a device thread
// mixes and the status is polled. Whatever wins, a withdrawn start never plays afterwards.
TEST(ScheduledStartRace, TransportCommandsAgainstDueStarts) {
  auto st = std::make_shared<EngineState>(kSmallQueues);
  testing::arrange(*st).stems(testing::stem_set({testing::sine_stem(440, 48000, 0.5)}, 48000));
  const GroupStartSettings settings = quick_start();
  std::atomic<bool> stop{false};

  std::thread device([&] {
    MixerContext mixer = build_mixer_context(st, 0, 2, {make_mixer_route(0, 0, 1, false)}, 48000, true);
    // 128 stereo frames are about 2.7 ms of sound at 48 kHz, yet a block is mixed roughly every 50
    // us, so mixing meets the commands far more often than at real-time pace.
    std::vector<float> block(2 * 128);
    while (!stop.load()) {
      mix_output_block(mixer, block);
      std::this_thread::sleep_for(50us);
    }
  });
  std::thread starter([&] {
    while (!stop.load()) {
      // Another command may move the generation between this reading and the claim; that refusal
      // is expected, so the result is dropped.
      const AudioClock clock = engine_clock(*st);
      (void)play_at_if_available(st, clock.now_ms + 0.5, clock.generation, 0.25, 5.0, settings);
      std::this_thread::sleep_for(200us);
    }
  });
  std::thread commands([&] {
    for (int i = 0; !stop.load(); ++i) {
      switch (i % 4) {
        case 0:
          pause(*st);
          break;
        case 1:
          seek(*st, 0.1);
          break;
        case 2:
          // Names the generation now in force, which for a claimed start is one above the value
          // given to play_at.
          cancel_start(*st, st->transport.transport_generation.load());
          break;
        case 3:
          play(st);
          break;
      }
      std::this_thread::sleep_for(300us);
    }
  });
  std::thread status([&] {
    while (!stop.load()) {
      (void)status_snapshot(*st).to_json();
      std::this_thread::sleep_for(100us);
    }
  });

  std::this_thread::sleep_for(400ms);
  stop = true;
  // Joined before the last pause, so nothing can claim a new start after it.
  for (std::thread* t : {&device, &starter, &commands, &status}) t->join();

  // Withdraw whatever is pending; no start may land after that.
  pause(*st);
  const uint64_t starts = st->transport.start_counter.load();
  // Far longer than the 0.5 ms deadlines and 100 us steps, so a start that survived the pause
  // would show by now.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(st->transport.playing.load());
  // The counter also catches a start that has already stopped again, which the playing flag alone
  // would miss.
  EXPECT_EQ(st->transport.start_counter.load(), starts);
}

}  // namespace
}  // namespace gw::audio::setlist
