// The engine's threads against each other: render thread, device callbacks and commands.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <span>
#include <thread>
#include <vector>

#include "audio/engine/mix_params.h"
#include "audio/engine/mixer.h"
#include "audio/engine/render.h"
#include "audio/engine/transport.h"
#include "audio/facade/audio_engine.h"
#include "audio/testing/audio_test_support.h"
#include "audio/testing/engine_state_builder.h"

namespace gw::audio {
namespace {

using testing::sine_stem;
using testing::stem_set;

EngineSettings quick_settings() {
  EngineSettings s;
  s.render_ahead_sleep = std::chrono::microseconds(200);
  s.render_idle_sleep = std::chrono::microseconds(200);
  s.render_fill_frames = 4096;  // keeps each round short
  return s;
}

FrameQueueItem item(double time) { return FrameQueueItem{time, 1.0, static_cast<float>(time), 0.0f}; }

// Frames go in as single pushes and as chunks that wrap the ring; the consumer reads in place, a block at a
// time, and must see every frame once, in order, with its time.
TEST(RouteQueue, ProducerAndConsumerDeliverEveryFrameOnceInOrder) {
  RouteQueue queue(64);
  constexpr int kFrames = 60000;
  std::thread producer([&] {
    int sent = 0;
    while (sent < kFrames) {
      const size_t want = static_cast<size_t>(std::min(kFrames - sent, sent % 3 == 0 ? 1 : 37));
      if (queue.free_frames() < want) {
        std::this_thread::yield();
        continue;
      }
      if (want == 1) {
        ASSERT_TRUE(queue.push(item(sent)));
      } else {
        const auto area = queue.write_area(want);
        size_t k = 0;
        for (const std::span<float>& piece : area) {
          for (size_t j = 0; j < piece.size(); j += 2, ++k) piece[j] = static_cast<float>(sent + static_cast<int>(k));
        }
        ASSERT_TRUE(queue.commit(want, sent, 1.0));
      }
      sent += static_cast<int>(want);
    }
  });
  int expected = 0;
  RouteCursor cursor;
  while (expected < kFrames) {
    queue.begin_read(cursor);
    FrameQueueItem out;
    int taken = 0;
    while (taken < 16 && queue.read(cursor, out)) {
      ASSERT_EQ(out.time, expected);
      ASSERT_EQ(out.left, static_cast<float>(expected));
      ++expected;
      ++taken;
    }
    ASSERT_TRUE(queue.end_read(cursor));
    if (taken == 0) std::this_thread::yield();
  }
  producer.join();
  EXPECT_EQ(queue.len(), 0u);
}

// Stale frames must never reach a queue after it was emptied: each round moves the position far away and
// only frames stamped in the new region may show up.
TEST(EngineThreads, NotifyEmptiesQueuesWhileRenderThreadPushes) {
  auto engine = AudioEngine::start(quick_settings());
  EngineState& st = *engine->state;
  testing::arrange(st).stems(stem_set({sine_stem(440, 48000, 1.0)}, 48000));
  constexpr uint64_t kFar = 48000ull * 1000;
  const double boundary = static_cast<double>(kFar) / 48000.0;
  size_t seen = 0;
  for (int round = 0; round < 200; ++round) {
    const bool far = round % 2 == 1;
    testing::arrange(st).position(far ? kFar : 0);
    notify_state_changed(st, false);
    if (round % 3 == 0) {  // let the render thread catch up now and then
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
      while (st.route_queues[0].len() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    }
    for (const FrameQueueItem& f : testing::drain(st.route_queues[0])) {
      ++seen;
      ASSERT_EQ(f.time >= boundary, far) << "frame from the previous generation at round " << round;
    }
  }
  EXPECT_GT(seen, 0u) << "the render thread never pushed, so nothing was tested";
}

// A device thread mixes while commands swap songs and plans, change the rate and restart rendering.
TEST(EngineThreads, MixerRunsAgainstRenderThreadAndCommands) {
  auto engine = AudioEngine::start(quick_settings());
  EngineState& st = *engine->state;
  testing::arrange(st).route_count(2).playing(true).click_enabled(true);
  std::weak_ptr<const LoadedStemSet> first_song;
  {
    auto song = stem_set({sine_stem(440, 48000, 1.0, 0.5f, 0b11)}, 48000);
    first_song = song;
    testing::arrange(st).stems(std::move(song));
  }

  std::atomic<bool> stop{false};
  std::thread device([&] {
    auto cb = make_output_callback_16(build_mixer_context(
        engine->state, 0, 4, {make_mixer_route(0, 0, 1, false), make_mixer_route(1, 2, 3, false)}, 48000, true));
    std::vector<int16_t> block(4 * 256);
    while (!stop.load()) {
      testing::arrange(st).playing(true);
      on_output_data_i16(cb, block, OutputTimestamps{});
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });

  for (int round = 0; round < 60; ++round) {
    switch (round % 5) {
      case 0:
        testing::arrange(st).stems(stem_set({sine_stem(220 + round, 48000, 0.5, 0.5f, 0b11)}, 48000));
        break;
      case 1: {
        auto plan = std::make_shared<CompiledPerformancePlan>();
        plan->duration_seconds = 2.0;
        plan->loop_start_seconds = 0.5;
        plan->blocks.push_back(CompiledPlanBlock{0.0, 100.0 + round, 0.0, 4, std::nullopt});
        testing::arrange(st).plan(std::move(plan));
        break;
      }
      case 2:
        set_playback_rate_clamped(*engine->state, round % 2 ? 0.8 : 1.1);
        break;
      case 3:
        notify_state_changed(st, false);
        break;
      case 4:
        set_offset(*engine->state, round);
        break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  stop = true;
  device.join();
  st.stems_slot.reclaim();
  EXPECT_TRUE(first_song.expired()) << "a replaced song must be released once no audio thread reads it";
}

// Readers off the audio path take the transport as one value while commands and the audio thread change it:
// a snapshot must never hold half of a change. Each writer keeps an invariant that any mixed read breaks.
TEST(EngineThreads, TransportSnapshotsNeverHoldHalfAChange) {
  struct Case {
    const char* writer;
    std::function<void(EngineState&, int)> step;          // the i-th change, from 1
    std::function<bool(const TransportSnapshot&)> whole;  // what every snapshot shows
  };
  auto looping = std::make_shared<CompiledPerformancePlan>();
  looping->duration_seconds = 2.0;
  looping->loop_start_seconds = 1.99;  // a pass every 10 frames
  // Loop passes up to a position, reckoned as the engine does.
  const auto passes = [](uint64_t p) {
    const double seconds = 1.0 / 1000.0 * static_cast<double>(p);
    return seconds < 2.0 ? uint64_t{0} : static_cast<uint64_t>(std::floor((seconds - 2.0) / (2.0 - 1.99))) + 1;
  };
  const Case cases[] = {
      {"seeks, paused and playing",
       [](EngineState& st, int i) {
         if (i % 7 == 0) pause(st);
         if (i % 7 == 3) {
           auto lock = st.transport_lock.lock_ignoring_poison();
           start_playback(st);
         }
         seek(st, i);
       },
       [](const TransportSnapshot& s) { return s.position == s.timeline_resync_counter * 1000; }},
      {"the audio thread's advance through a loop",
       [looping](EngineState& st, int i) {
         const uint64_t from = static_cast<uint64_t>(i - 1) * 7;
         advance_position(st, from, from + 7, *st.mix.load(), looping.get());
       },
       [passes](const TransportSnapshot& s) {
         return s.loop_counter == passes(s.position) && s.start_counter == s.loop_counter &&
                s.timeline_resync_counter == s.loop_counter;
       }},
  };
  for (const Case& c : cases) {
    EngineState st;
    testing::arrange(st).sample_rate(1000).plan(looping);
    constexpr int kChanges = 20000;
    std::atomic<bool> done{false};
    std::thread writer([&] {
      for (int i = 1; i <= kChanges; ++i) c.step(st, i);
      done = true;
    });
    uint64_t reads = 0, torn = 0;
    while (!done.load()) {
      ++reads;
      if (!c.whole(transport_snapshot(st))) ++torn;
    }
    writer.join();
    EXPECT_EQ(torn, 0u) << c.writer << ": " << torn << " of " << reads << " snapshots mixed two changes";
    EXPECT_TRUE(c.whole(transport_snapshot(st))) << c.writer;
  }
}

// A set list's next song armed to follow: a device thread mixes while the render thread renders the current
// song to its end and queues the next behind it, and a status poll settles it into the slots once started.
// What the device plays turns from the current song's last frame to the next one's first.
TEST(EngineThreads, FollowOnStartsOnTheFrameAfterTheLastWhileStatusPolls) {
  constexpr uint64_t kFrames = 12000;
  // Left: the song's mark times the frame's share of the song, so the ratio to the right survives a fade.
  const auto song = [&](float mark) {
    return stem_set({testing::make_stem(
                        kFrames, [=](uint64_t i) { return mark * (0.1f + 0.8f * float(i) / float(kFrames)); },
                        [=](uint64_t) { return mark; })},
                    48000);
  };
  const auto plan = [&](std::string track) {
    auto p = std::make_shared<CompiledPerformancePlan>();
    p->track_id = std::move(track);
    p->duration_seconds = double(kFrames) / 48000.0;
    return p;
  };
  auto engine = AudioEngine::start(quick_settings());
  EngineState& st = *engine->state;
  testing::arrange(st).stems(song(0.2f)).plan(plan("a")).duration_frames(kFrames).duration_out_frames(kFrames);
  {
    auto lock = st.transport_lock.lock_ignoring_poison();
    arm_follow_on(st, {.stems = song(0.4f), .plan = plan("b")}, 1, st.setlist.setlist_generation.load());
  }
  notify_state_changed(st, false);
  {
    auto lock = st.transport_lock.lock_ignoring_poison();
    start_playback(st);  // as a play does, waking the render thread
  }

  std::vector<std::pair<float, float>> heard;  // the device thread's until it ends
  std::atomic<bool> done{false};
  std::thread device([&] {
    MixerContext mixer = build_mixer_context(engine->state, 0, 2, {make_mixer_route(0, 0, 1, false)}, 48000, true);
    std::vector<float> block(2 * 256);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // A device that waits for the render thread rather than starving: on until well into the next song.
    while (heard.size() < 2 * kFrames - 2048 && std::chrono::steady_clock::now() < until) {
      if (st.route_queues[0].len() < 512) {
        std::this_thread::yield();
        continue;
      }
      mix_output_block(mixer, block);
      for (size_t i = 0; i < 256; ++i) heard.emplace_back(block[2 * i], block[2 * i + 1]);
    }
    done = true;
  });
  while (!done.load()) {
    (void)status_snapshot(st);
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  device.join();

  // The frame each heard sample is, within its song (-1: silence).
  const auto frame_of = [&](const std::pair<float, float>& lr) {
    if (lr.second == 0.0f) return -1.0;
    return (double(lr.first) / double(lr.second) - 0.1) / 0.8 * double(kFrames);
  };
  size_t last_a = 0;
  for (size_t i = 0; i < heard.size(); ++i) {
    if (std::abs(frame_of(heard[i]) - double(kFrames - 1)) < 0.5) last_a = i;
  }
  ASSERT_GT(last_a, 0u) << "a was never heard to its end";
  ASSERT_LT(last_a + 1, heard.size());
  EXPECT_NEAR(frame_of(heard[last_a + 1]), 0.0, 0.5) << "b follows a's last frame";
  EXPECT_NEAR(frame_of(heard[last_a + 2]), 1.0, 0.5);
  EXPECT_EQ(st.setlist.setlist_index.load(), 1u);
  EXPECT_EQ(status_snapshot(st).track_id, "b");
}

}  // namespace
}  // namespace gw::audio
