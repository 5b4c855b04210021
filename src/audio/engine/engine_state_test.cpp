/*
 * Exercises the pieces of engine state that threads share, without an audio device: a bounded
 * queue, a counted wake-up, a slot whose replaced value is kept while a real-time reader holds a
 * guard, and the values of an EngineState nobody has configured. Slot and guards work through one
 * shared reader counter, so each slot test owns that counter and hands it to both.
 */
#include "audio/engine/engine_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stop_token>
#include <thread>
#include <vector>

namespace gw::audio {
namespace {

// The time is what the queue test reads back, so it identifies an item.
FrameQueueItem item(double time) { return FrameQueueItem{time, 1.0, static_cast<float>(time), 0.0f}; }

TEST(RouteQueue, FifoBoundedAndReusableAfterWrapping) {
  RouteQueue queue(5);
  FrameQueueItem out;
  EXPECT_FALSE(queue.pop(out));
  for (int round = 0; round < 7; ++round) {  // wraps the ring several times
    // Times differ between rounds (round 3 pushes 30 to 34), so an item left over from an earlier
    // round would fail the comparison below.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(queue.push(item(round * 10 + i)));
    EXPECT_FALSE(queue.push(item(99))) << "a full queue must refuse, not overwrite";
    EXPECT_EQ(queue.len(), 5u);
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(queue.pop(out));
      EXPECT_EQ(out.time, round * 10 + i);
    }
    EXPECT_FALSE(queue.pop(out));
    EXPECT_EQ(queue.len(), 0u);
  }
}

// The render thread's wait ends on a signal given before or during it, and on a stop request; the hour-long
// limit means a lost wake-up hangs the test.
TEST(RenderWake, SignalOrStopEndsTheWait) {
  RenderWake wake;
  // The count is read before the signal. The wait compares against it, so a signal that falls
  // between the two ends the wait at once.
  const uint64_t seen = wake.count();
  wake.signal();
  wake.wait(seen, {}, std::chrono::hours(1));  // signalled before the wait began
  EXPECT_EQ(wake.count(), seen + 1);

  // The capture reads the count on this thread, before signal() runs. Read inside the new thread,
  // it could already include the signal, and the wait would sit out its hour.
  std::thread waiter([&, now = wake.count()] { wake.wait(now, {}, std::chrono::hours(1)); });
  wake.signal();
  waiter.join();

  std::stop_source stop;
  // Nothing signals this time, so the stop request has to end the wait.
  std::thread stopped([&, now = wake.count()] { wake.wait(now, stop.get_token(), std::chrono::hours(1)); });
  stop.request_stop();
  stopped.join();
}

TEST(SharedSlot, ReplacedValueOutlivesRealtimeReaders) {
  struct Write {};
  std::atomic<uint64_t> readers{0};
  SharedSlot<int, Write> slot(readers);
  auto first = std::make_shared<const int>(1);
  // Watches without owning. The move below hands over the test's own reference, so the pointer
  // expires exactly when the slot lets the value go.
  std::weak_ptr<const int> watch = first;
  slot.store(Write{}, std::move(first));

  {
    RtReadGuard guard(readers);
    const int* seen = slot.peek(guard);
    slot.store(Write{}, std::make_shared<const int>(2));
    // The guard is still open, so this pass must leave the replaced value alone.
    slot.reclaim();
    ASSERT_FALSE(watch.expired()) << "released while a real-time reader may still use it";
    EXPECT_EQ(*seen, 1);
    EXPECT_EQ(*slot.peek(guard), 2);
  }
  // Closing the guard frees nothing by itself; the value stays retired until the next reclaim().
  EXPECT_EQ(slot.retired_count(), 1u);
  slot.reclaim();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(*slot.load(), 2);

  slot.reset(Write{});
  RtReadGuard guard(readers);
  EXPECT_EQ(slot.peek(guard), nullptr);
  EXPECT_EQ(slot.load(), nullptr);
}

// Each writer changes its own member of one shared value; a copy taken before another writer's swap would
// drop that writer's change.
TEST(SharedSlot, UpdatesFromSeveralThreadsAreNeverLost) {
  struct Write {};
  struct Pair {
    int a = 0, b = 0;
  };
  std::atomic<uint64_t> readers{0};
  SharedSlot<Pair, Write> slot(readers, std::make_shared<const Pair>());
  constexpr int kRounds = 2000;
  std::thread first([&] {
    for (int i = 0; i < kRounds; ++i) slot.update(Write{}, [](Pair& p) { ++p.a; });
  });
  std::thread second([&] {
    for (int i = 0; i < kRounds; ++i) slot.update(Write{}, [](Pair& p) { ++p.b; });
  });
  first.join();
  second.join();
  EXPECT_EQ(slot.load()->a, kRounds);
  EXPECT_EQ(slot.load()->b, kRounds);
  EXPECT_EQ(slot.retired_count(), 0u) << "nothing reads in real time, so every replaced value is released";
}

TEST(EngineState, NeverConfiguredDefaults) {
  EngineState st;
  EXPECT_EQ(st.output.route_count.load(), 1u);
  EXPECT_EQ(st.output.route_ids.read(), std::vector<std::string>{"output-1"});
  EXPECT_EQ(st.transport.sample_rate.load(), 48000u);
  EXPECT_EQ(st.mix.load()->playback_rate_pm, 1000u);
  // 60 s * 48000 / 120 = 24000.
  EXPECT_EQ(st.mix.load()->click_frames_per_beat, 24000u);  // 120 beats per minute
  EXPECT_EQ(st.mix.load()->click_beats_per_bar, 4u);
  // Thousandths: 650 is a volume of 0.65.
  EXPECT_EQ(st.mix.load()->click_volume_pm, 650u);
  EXPECT_FALSE(st.mix.load()->click_enabled);
  EXPECT_EQ(st.mix.load()->click_route_mask, 1u);
  EXPECT_EQ(st.mix.load()->backing_gain_pm, 1000u);
  EXPECT_EQ(st.mix.load()->backing_volume_pm, 1000u);
  EXPECT_EQ(st.render.carry_generation.load(), ~uint64_t{0});
  EXPECT_EQ(st.render.carry_rate_pm.load(), 1000u);
  EXPECT_EQ(st.setlist.setlist_index.load(), kNoIndex);
  EXPECT_EQ(st.setlist.setlist_confirmed_index.load(), kNoIndex);
  EXPECT_FALSE(st.transport.playing.load());
  EXPECT_EQ(st.output.output_state.load(), OutputState::Running);
  for (const RouteQueue& q : st.route_queues) {
    EXPECT_EQ(q.capacity(), 48000u);
    EXPECT_EQ(q.len(), 0u);
  }
}

}  // namespace
}  // namespace gw::audio
