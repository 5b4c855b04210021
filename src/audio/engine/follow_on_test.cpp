// A set list's next song armed to follow the current one: the render thread queues it behind the current
// song's last frame and the mixer starts it on the frame after, inside one device block, or after the break
// between them.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "audio/engine/mixer.h"
#include "audio/engine/render.h"
#include "audio/engine/setlist_state.h"
#include "audio/engine/transport.h"
#include "audio/testing/audio_test_support.h"
#include "audio/testing/engine_state_builder.h"

namespace gw::audio {
namespace {

constexpr uint32_t kSampleRate = 48000;
constexpr uint64_t kFrames = 24000;  // each song: half a second

// Left: the frame's index / 65536 (exact in a float); right: which song.
LoadedStem marked_stem(float mark) {
  return testing::make_stem(
      kFrames, [](uint64_t i) { return static_cast<float>(i) / 65536.0f; }, [mark](uint64_t) { return mark; });
}

std::shared_ptr<const CompiledPerformancePlan> ending_plan(const std::string& track, double start_seconds) {
  auto plan = std::make_shared<CompiledPerformancePlan>();
  plan->track_id = track;
  plan->duration_seconds = static_cast<double>(kFrames) / kSampleRate;
  CompiledPlanBlock block;
  block.seconds = start_seconds;
  plan->blocks.push_back(block);
  return plan;
}

struct Heard {
  float frame;  // the index it carries
  float mark;
};

TEST(FollowOn, TheNextSongStartsOnTheFrameAfterTheLast) {
  struct Case {
    const char* name;
    uint64_t latency_frames;    // the song before was a timed start heard this much later
    double next_start_seconds;  // the next song begins at its first block
    bool seek_after_arming;     // a transport command withdraws the follow-on
    size_t block = 333;         // device block: the song's end falls inside one
    double gap_seconds = 0.0;   // the break between the songs
  };
  const Case cases[] = {
      {"at once", 0, 0.0, false},
      {"heard later", 300, 0.0, false},
      {"from the next song's first block", 300, 0.25, false},
      {"withdrawn by a seek", 300, 0.0, true},
      // 9000 frames from where it stands: the last frame ends the 36th block.
      {"the song's last frame ends a block", 0, 0.0, false, 250},
      {"after a break of 0.25 s", 300, 0.0, false, 333, 0.25},
      {"after a break that ends inside a block", 0, 0.25, false, 333, 0.0101},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = std::make_shared<EngineState>();
    testing::arrange(*st)
        .stems(testing::stem_set({marked_stem(0.2f)}, kSampleRate))
        .plan(ending_plan("a", 0.0))
        .duration_frames(kFrames)
        .duration_out_frames(kFrames)
        .latency_frames(c.latency_frames)
        .position(kFrames - 9000)
        .setlist_generation(5)
        .setlist_index(0)
        .playing(true);
    const uint64_t songs_before = st->setlist.setlist_song_counter.load();
    {
      auto lock = st->transport_lock.lock_ignoring_poison();
      arm_follow_on(*st,
                    {.stems = testing::stem_set({marked_stem(0.4f)}, kSampleRate),
                     .plan = ending_plan("b", c.next_start_seconds),
                     .start_seconds = c.next_start_seconds},
                    1, 5, c.gap_seconds);
    }
    Renderer renderer(st);
    MixerContext mixer = build_mixer_context(st, 0, 2, {make_mixer_route(0, 0, 1, false)}, kSampleRate, true);
    if (c.seek_after_arming) seek(*st, (kFrames - 8000) / double(kSampleRate));

    // Blocks dated on the device's clock, one after another.
    const auto epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(st->epoch().time_since_epoch());
    std::vector<Heard> heard;
    std::vector<float> block(2 * c.block);
    for (int n = 0; n < 200 && st->transport.playing.load(); ++n) {
      while (renderer.run_pass() == Renderer::Pass::Rendered) {}
      const auto at =
          epoch + std::chrono::seconds(1) + std::chrono::nanoseconds(n * c.block * 1'000'000'000LL / kSampleRate);
      const OutputTimestamps timing{at, at};
      mix_output_block(mixer, block, &timing);
      for (size_t i = 0; i < c.block; ++i) heard.push_back({block[2 * i] * 65536.0f, block[2 * i + 1]});
    }

    // Song a from where it was, frame after frame, to its last; then b from its first, frame after frame.
    const uint64_t b_first = static_cast<uint64_t>(c.next_start_seconds * kSampleRate);
    size_t i = 0;
    std::optional<float> expected = heard.front().frame;
    for (; i < heard.size() && heard[i].mark == 0.2f; ++i) {
      ASSERT_EQ(heard[i].frame, *expected) << "a, heard frame " << i;
      expected = heard[i].frame + 1;
    }
    ASSERT_EQ(heard[i - 1].frame, float(kFrames - 1)) << "a is heard to its last frame";
    if (c.seek_after_arming) {
      EXPECT_NE(st->transport.song_end_ms.load(), 0u) << "a ended as a song does";
      for (; i < heard.size(); ++i) ASSERT_EQ(heard[i].mark, 0.0f) << "nothing after a, heard frame " << i;
      EXPECT_EQ(st->setlist.setlist_index.load(), 0u);
      continue;
    }
    const size_t gap = static_cast<size_t>(std::llround(c.gap_seconds * kSampleRate));
    for (size_t k = 0; k < gap && i < heard.size(); ++i, ++k)
      ASSERT_EQ(heard[i].mark, 0.0f) << "the break, frame " << k;
    ASSERT_LT(i, heard.size()) << "b never started";
    for (uint64_t k = b_first; i < heard.size() && k < kFrames; ++i, ++k) {
      ASSERT_EQ(heard[i].mark, 0.4f) << "heard frame " << i;
      ASSERT_EQ(heard[i].frame, float(k)) << "b, heard frame " << i;
    }
    EXPECT_EQ(st->output.underrun_counter.load(), 0u);
    EXPECT_EQ(st->setlist.setlist_index.load(), 1u);
    EXPECT_EQ(st->setlist.setlist_song_counter.load(), songs_before + 1) << "a's timelines end";
    EXPECT_EQ(st->transport.follow_state.load(), kFollowStarted);
    EXPECT_EQ(st->plan_slot.load()->track_id, "a") << "the slots change when it settles";
    {
      // A stem change made for a arrives now: b settles into the slots and the change is dropped.
      auto lock = st->transport_lock.lock_ignoring_poison();
      replace_stems(*st, testing::stem_set({marked_stem(0.3f)}, kSampleRate), false);
    }
    EXPECT_EQ(st->plan_slot.load()->track_id, "b");
    EXPECT_EQ(st->stems_slot.load()->stems.front().pcm->samples()[1], 0.4f);
    EXPECT_EQ(st->transport.follow_state.load(), kFollowNone);
  }
}

// A group member's song keeps to its device's timeline: cycles the device lost just before the song's end
// skip the song up to its last frame, no further, and the next song, armed to follow, starts there and makes
// up the rest, so both stay where the band stands.
TEST(FollowOn, ALossAtTheSongsEndIsMadeUpInTheSongThatFollows) {
  constexpr size_t kBlock = 333;
  auto st = std::make_shared<EngineState>();
  testing::arrange(*st)
      .stems(testing::stem_set({marked_stem(0.2f)}, kSampleRate))
      .plan(ending_plan("a", 0.0))
      .duration_frames(kFrames)
      .duration_out_frames(kFrames)
      .position(kFrames - 9000)
      .setlist_generation(5)
      .setlist_index(0)
      .playing(false);
  const auto epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(st->epoch().time_since_epoch());
  const auto date = [&](uint64_t frame) {
    return epoch + std::chrono::seconds(1) + std::chrono::nanoseconds(frame * 1'000'000'000LL / kSampleRate);
  };
  {
    auto lock = st->transport_lock.lock_ignoring_poison();
    begin_scheduled_start(*st, std::nullopt, 0, 0, kSampleRate, true);  // on an agreed instant, 1 s in
    arm_follow_on(*st,
                  {.stems = testing::stem_set({marked_stem(0.4f)}, kSampleRate),
                   .plan = ending_plan("b", 0.0),
                   .start_seconds = 0.0},
                  1, 5, 0.0, true);
  }
  Renderer renderer(st);
  MixerContext mixer = build_mixer_context(st, 0, 2, {make_mixer_route(0, 0, 1, false)}, kSampleRate, true);

  // Block 25 comes two blocks late (the device lost them), and so do all after it: by block 26 a has 342
  // frames left of the 666 to make up.
  std::vector<Heard> heard;
  std::vector<float> block(2 * kBlock);
  for (uint64_t n = 0; n < 30; ++n) {
    while (renderer.run_pass() == Renderer::Pass::Rendered) {}
    const auto at = date(n * kBlock + (n >= 25 ? 2 * kBlock : 0));
    const OutputTimestamps timing{at, at, true};
    mix_output_block(mixer, block, &timing);
    for (size_t i = 0; i < kBlock; ++i) heard.push_back({block[2 * i] * 65536.0f, block[2 * i + 1]});
  }
  // a to where block 26 began; then b from its first frame; from block 27 on, b where the band stands.
  const size_t b_from = 26 * kBlock;
  for (size_t i = 0; i < b_from; ++i) {
    ASSERT_EQ(heard[i].mark, 0.2f) << "heard frame " << i;
    ASSERT_EQ(heard[i].frame, float(kFrames - 9000 + i)) << "a, heard frame " << i;
  }
  for (size_t i = b_from; i < b_from + kBlock; ++i) {
    ASSERT_EQ(heard[i].mark, 0.4f) << "heard frame " << i;
    ASSERT_EQ(heard[i].frame, float(i - b_from)) << "b, heard frame " << i;
  }
  const size_t made_up = 2 * kBlock - 342;
  for (size_t i = b_from + kBlock; i < heard.size(); ++i) {
    ASSERT_EQ(heard[i].mark, 0.4f) << "heard frame " << i;
    ASSERT_EQ(heard[i].frame, float(i - b_from + made_up)) << "b, heard frame " << i;
  }
  EXPECT_EQ(st->setlist.setlist_index.load(), 1u);
}

}  // namespace
}  // namespace gw::audio
