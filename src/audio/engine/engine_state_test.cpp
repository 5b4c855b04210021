#include "audio/engine/engine_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace gw::audio {
namespace {

FrameQueueItem item(double time) { return FrameQueueItem{time, 1.0, static_cast<float>(time), 0.0f}; }

TEST(RouteQueue, FifoBoundedAndReusableAfterWrapping) {
  RouteQueue queue(5);
  FrameQueueItem out;
  EXPECT_FALSE(queue.pop(out));
  for (int round = 0; round < 7; ++round) {  // wraps the ring several times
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

TEST(SharedSlot, ReplacedValueOutlivesRealtimeReaders) {
  std::atomic<uint64_t> readers{0};
  SharedSlot<int> slot(readers);
  auto first = std::make_shared<const int>(1);
  std::weak_ptr<const int> watch = first;
  slot.store(std::move(first));

  {
    RtReadGuard guard(readers);
    const int* seen = slot.peek(guard);
    slot.store(std::make_shared<const int>(2));
    slot.reclaim();
    ASSERT_FALSE(watch.expired()) << "released while a real-time reader may still use it";
    EXPECT_EQ(*seen, 1);
    EXPECT_EQ(*slot.peek(guard), 2);
  }
  EXPECT_EQ(slot.retired_count(), 1u);
  slot.reclaim();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(*slot.load(), 2);

  slot.reset();
  RtReadGuard guard(readers);
  EXPECT_EQ(slot.peek(guard), nullptr);
  EXPECT_EQ(slot.load(), nullptr);
}

TEST(EngineState, NeverConfiguredDefaults) {
  EngineState st;
  EXPECT_EQ(st.route_count.load(), 1u);
  EXPECT_EQ(*st.route_ids.lock(), std::vector<std::string>{"output-1"});
  EXPECT_EQ(st.sample_rate.load(), 48000u);
  EXPECT_EQ(st.playback_rate_pm.load(), 1000u);
  EXPECT_EQ(st.click_frames_per_beat.load(), 24000u);  // 120 beats per minute
  EXPECT_EQ(st.click_beats_per_bar.load(), 4u);
  EXPECT_EQ(st.click_volume_pm.load(), 650u);
  EXPECT_FALSE(st.click_enabled.load());
  EXPECT_EQ(st.click_route_mask.load(), 1u);
  EXPECT_EQ(st.backing_gain_pm.load(), 1000u);
  EXPECT_EQ(st.backing_volume_pm.load(), 1000u);
  EXPECT_EQ(st.carry_generation.load(), ~uint64_t{0});
  EXPECT_EQ(st.carry_rate_pm.load(), 1000u);
  EXPECT_EQ(st.setlist_index.load(), kNoIndex);
  EXPECT_EQ(st.setlist_confirmed_index.load(), kNoIndex);
  EXPECT_FALSE(st.playing.load());
  EXPECT_EQ(st.output_state.load(), 0u);
  for (const RouteQueue& q : st.route_queues) {
    EXPECT_EQ(q.capacity(), 48000u);
    EXPECT_EQ(q.len(), 0u);
  }
}

}  // namespace
}  // namespace gw::audio
