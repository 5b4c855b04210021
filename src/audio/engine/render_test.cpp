/*
 * Drives the renderer pass by pass on the test's own thread: a test arranges an EngineState, calls
 * run_pass and reads the frames back from the route queues. The stem offset test skips the
 * renderer and calls render_stems on a plain buffer, while the rate change test listens through a
 * mixer. Many stems carry their own frame index or a constant, so a wrong offset, lane or loop
 * jump shows up as a wrong number. Where the stems and output run at 1000 Hz, one frame is one
 * millisecond.
 */
#include "audio/engine/render.h"

#include <gtest/gtest.h>

#include <cmath>

#include "audio/engine/mixer.h"
#include "audio/engine/transport.h"
#include "audio/testing/audio_test_support.h"
#include "audio/testing/engine_state_builder.h"

namespace gw::audio {
namespace {

using testing::drain;
using testing::index_stem;
using testing::make_stem;
using testing::sine_stem;
using testing::stem_set;

// Both channels hold the same value in each frame, so a lane's sample tells which stems were
// summed into it.
LoadedStem constant_stem(uint64_t frames, float value, uint64_t mask) {
  return make_stem(frames, [=](uint64_t) { return value; }, [=](uint64_t) { return value; }, mask);
}

// Runs render passes, draining queue 0 after each, until `frames` frames were produced.
std::vector<FrameQueueItem> render_frames(Renderer& renderer, EngineState& st, size_t frames) {
  // Draining after each pass makes room for the next chunk, so the renderer does not stop for
  // being ahead. Only queue 0 is emptied, and the loop ends only if passes keep filling it. A
  // request for 3000 frames takes two chunks of 2048; the resize then drops the surplus 1096.
  std::vector<FrameQueueItem> out;
  while (out.size() < frames) {
    renderer.run_pass();
    for (const FrameQueueItem& f : drain(st.route_queues[0])) out.push_back(f);
  }
  out.resize(frames);
  return out;
}

// Frequency from the positive-going zero crossings in the middle half of the signal.
double measured_frequency(const std::vector<FrameQueueItem>& frames, size_t first, size_t last, double rate) {
  // A negative first_crossing means none was found yet. The range must hold at least two
  // crossings, or the division at the end has no period to measure.
  double first_crossing = -1, last_crossing = -1;
  int crossings = 0;
  for (size_t i = first + 1; i < last; ++i) {
    const double a = frames[i - 1].left, b = frames[i].left;
    if (a < 0 && b >= 0) {
      // Linear interpolation places the crossing between two samples, which keeps the error well
      // under a frame: a = -0.1 and b = 0.3 give 0.25 of a frame after i - 1.
      const double at = static_cast<double>(i - 1) + a / (a - b);
      if (first_crossing < 0) first_crossing = at;
      last_crossing = at;
      ++crossings;
    }
  }
  // N crossings enclose N - 1 whole periods, hence the subtraction.
  return (crossings - 1) / ((last_crossing - first_crossing) / rate);
}

TEST(Render, StretchKeepsPitchAndScalesLength) {
  for (const double rate : {0.75, 1.25}) {
    auto st = std::make_shared<EngineState>();
    testing::arrange(*st)
        .playback_rate_pm(static_cast<uint32_t>(rate * 1000))
        .stems(stem_set({sine_stem(440, 48000, 2.0)}, 48000));
    Renderer renderer(st);
    // Half a second more than the stretched stem needs, so that its end falls inside the capture.
    // At rate 0.75 that is 2.0 / 0.75 + 0.5 s, or 152000 frames, of which about 128000 should
    // sound.
    const auto frames = render_frames(renderer, *st, static_cast<size_t>((2.0 / rate + 0.5) * 48000));
    ASSERT_TRUE(renderer.lane_stretches(0));

    // Finds the sounding span by level, so silence before and after it does not count towards the
    // length.
    size_t first = frames.size(), last = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
      if (std::abs(frames[i].left) > 0.05f) {
        first = std::min(first, i);
        last = i;
      }
    }
    const double expected_length = 2.0 * 48000 / rate;
    EXPECT_NEAR(static_cast<double>(last - first), expected_length, expected_length * 0.01) << rate;
    // Only the middle half is measured, which keeps the stretcher's start and end out of the
    // pitch. Without pitch correction, rate 1.25 would read 550 Hz, far outside the 1 % tolerance.
    const double hz = measured_frequency(frames, first + (last - first) / 4, first + 3 * (last - first) / 4, 48000);
    EXPECT_NEAR(hz, 440.0, 4.4) << rate;

    // Time stamps count song seconds, not output seconds: one output frame advances the song by
    // rate / 48000, so at 0.75 frame 1000 lies at 0.015625 s.
    EXPECT_DOUBLE_EQ(frames[1000].step, rate / 48000);
    EXPECT_DOUBLE_EQ(frames[1000].time, 1000.0 / 48000 * rate);
  }
}

TEST(Render, RateWithinHalfPerMilleOfOneBypassesTheStretcher) {
  // Exactly 1000 must bypass the stretcher and deliver the samples unchanged, while 1001 must
  // already stretch. The 4096 frames span two chunks, so index 4095 also shows that no frame is
  // lost or repeated where they meet.
  for (const uint32_t pm : {1000u, 1001u}) {
    auto st = std::make_shared<EngineState>();
    testing::arrange(*st).playback_rate_pm(pm).stems(stem_set({index_stem(10000)}, 48000));
    Renderer renderer(st);
    const auto frames = render_frames(renderer, *st, 4096);
    EXPECT_EQ(renderer.lane_stretches(0), pm != 1000);
    EXPECT_DOUBLE_EQ(frames[5].step, pm / 1000.0 / 48000);
    if (pm == 1000) {
      for (size_t j : {size_t{0}, size_t{1}, size_t{4095}}) {
        EXPECT_EQ(frames[j].left, static_cast<float>(j));
        EXPECT_EQ(frames[j].right, -static_cast<float>(j));
      }
    }
  }
}

TEST(Render, LanesFollowRouteMasks) {
  auto st = std::make_shared<EngineState>();
  testing::arrange(*st).route_count(4).stems(
      stem_set({constant_stem(48000, 0.25f, 0b001), constant_stem(48000, 0.5f, 0b110)}, 48000));
  Renderer renderer(st);
  ASSERT_EQ(renderer.run_pass(), Renderer::Pass::Rendered);
  // Mask 0b001 feeds lane 0 and 0b110 feeds lanes 1 and 2; no stem reaches lane 3. The levels are
  // exact in binary, so sums can be compared with EXPECT_EQ.
  const float expected[4] = {0.25f, 0.5f, 0.5f, 0.0f};
  for (size_t l = 0; l < 4; ++l) {
    const auto frames = drain(st->route_queues[l]);
    ASSERT_EQ(frames.size(), kRenderChunkFrames) << "lane " << l << " (silent lanes still push)";
    EXPECT_EQ(frames[100].left, expected[l]) << "lane " << l;
  }
  for (size_t l = 4; l < kRouteQueueCount; ++l) EXPECT_EQ(st->route_queues[l].len(), 0u);

  testing::arrange(*st).bridge_mode(true);  // companion channel: one lane carries every stem
  // Advancing the generation makes the next pass rebuild its lanes for the new mode; keep = false
  // also empties the queues, so only new frames are counted below. The single lane then holds 0.25
  // + 0.5.
  notify_state_changed(*st, false);
  renderer.run_pass();
  EXPECT_EQ(renderer.lane_count(), 1u);
  const auto one_lane = drain(st->route_queues[0]);
  ASSERT_EQ(one_lane.size(), kRenderChunkFrames);
  EXPECT_EQ(one_lane[100].left, 0.75f);
  for (size_t l = 1; l < kRouteQueueCount; ++l) EXPECT_EQ(st->route_queues[l].len(), 0u);
}

TEST(Render, PlanLoopReadsFromLoopStartWithUnwrappedTimes) {
  auto st = std::make_shared<EngineState>();
  testing::arrange(*st).sample_rate(1000).stems(stem_set({index_stem(30000)}, 1000));
  auto plan = std::make_shared<CompiledPerformancePlan>();
  plan->duration_seconds = 20;
  plan->loop_start_seconds = 10;
  // The loop runs from frame 10000 to 20000 and rendering starts 500 frames before its end. Output
  // frame 2999 is song frame 22499, which reads 22499 - 20000 + 10000 = 12499, yet its time stays
  // at 22.499 s.
  testing::arrange(*st).plan(plan).position(19500);
  Renderer renderer(st);
  const auto frames = render_frames(renderer, *st, 3000);
  EXPECT_EQ(frames[0].left, 19500.0f);
  EXPECT_EQ(frames[499].left, 19999.0f);
  EXPECT_EQ(frames[500].left, 10000.0f);  // source frame 20000 reads 10000
  EXPECT_EQ(frames[2999].left, 12499.0f);
  EXPECT_DOUBLE_EQ(frames[2999].time, 22.499);
}

TEST(Render, PlanBlockWithOwnStemsTakesOverAtItsStart) {
  auto st = std::make_shared<EngineState>();
  testing::arrange(*st).sample_rate(1000).stems(stem_set({index_stem(60000)}, 1000));
  auto plan = std::make_shared<CompiledPerformancePlan>();
  plan->blocks.resize(2);
  plan->blocks[0].seconds = 0;
  plan->blocks[1].seconds = 30;
  plan->blocks[1].stems = *stem_set({constant_stem(60000, -7.0f, 1)}, 1000);
  // The second block starts at frame 30000, so the change of stems falls at output frame 500, in
  // the middle of a single chunk rather than at its edge.
  testing::arrange(*st).plan(plan).position(29500);
  Renderer renderer(st);
  const auto frames = render_frames(renderer, *st, 2048);
  EXPECT_EQ(frames[499].left, 29999.0f);
  EXPECT_EQ(frames[500].left, -7.0f);
  EXPECT_EQ(frames[2047].left, -7.0f);
}

TEST(Render, StemOffsetsAndResampling) {
  struct Case {
    const char* name;
    int64_t global_ms, stem_ms;
    uint32_t stem_rate;
    uint64_t first_frame;  // first destination frame that is not silent
    float first_value;
  };
  const Case cases[] = {
      {"later", 0, 500, 1000, 500, 1.0f},
      {"earlier", 0, -500, 1000, 0, 501.0f},
      {"global and own add", 200, 300, 1000, 500, 1.0f},
      {"half rate interpolates", 0, 0, 500, 0, 1.0f},
  };
  for (const Case& c : cases) {
    // Values start at 1, so the first real sample cannot be mistaken for silence. With an offset
    // of -500 ms, output starts at sample 500, whose value is 501.
    auto stem = make_stem(2000, [](uint64_t i) { return static_cast<float>(i + 1); }, [](uint64_t) { return 0.0f; }, 1);
    stem.offset_ms = c.stem_ms;
    stem.volume = 1.0f;
    auto set = stem_set({stem}, c.stem_rate);
    std::vector<float> dst(2 * 1000, 0.0f);
    render_stems(*set, 0, 1000, c.global_ms, 1, dst);
    size_t first = 0;
    while (first < 1000 && dst[2 * first] == 0.0f) ++first;
    EXPECT_EQ(first, c.first_frame) << c.name;
    // If the whole buffer is silent, first is 1000 and reading that frame would run past the end
    // of dst.
    if (first < 1000) {
      EXPECT_FLOAT_EQ(dst[2 * first], c.first_value) << c.name;
    }
  }

  auto stem = make_stem(10, [](uint64_t i) { return static_cast<float>(2 * i); }, [](uint64_t) { return 0.0f; }, 1);
  std::vector<float> dst(8, 0.0f);
  // At 500 Hz into 1000 Hz, output frame 1 reads source position 0.5, between the values 0 and 2.
  // dst[2] is its left channel.
  render_stems(*stem_set({stem}, 500), 0, 1000, 0, 1, dst);
  EXPECT_FLOAT_EQ(dst[2], 1.0f) << "frame 1 at double rate lies halfway between samples 0 and 1";

  // The unary plus turns each lambda into a plain function pointer, giving the list one common
  // type. Each change alone must keep the stem out of the mix.
  for (auto mutate : {+[](LoadedStem& s) { s.enabled = false; }, +[](LoadedStem& s) { s.volume = 0.0f; },
                      +[](LoadedStem& s) { s.route_mask = 0b10; }}) {
    LoadedStem skipped = stem;
    mutate(skipped);
    std::vector<float> silent(8, 0.0f);
    render_stems(*stem_set({skipped}, 1000), 0, 1000, 0, 1, silent);
    EXPECT_EQ(silent, std::vector<float>(8, 0.0f));
  }
}

// A rate change while playing keeps the queued frames playing until the re-rendered ones are ready and then
// switches without a gap.
TEST(Render, RateChangeWhilePlayingLeavesNoGap) {
  auto st = std::make_shared<EngineState>();
  testing::arrange(*st).stems(stem_set({sine_stem(440, 48000, 10.0)}, 48000)).playing(true);
  Renderer renderer(st);
  MixerContext mixer = build_mixer_context(st, 0, 2, {make_mixer_route(0, 0, 1, false)}, 48000, true);
  // Fills the queue to its target first, so the rate change meets queued audio that can be carried
  // over.
  while (renderer.run_pass() != Renderer::Pass::Ahead) {}

  std::vector<float> block(2 * 480);
  std::vector<float> heard;
  bool switched = false;
  // 400 blocks of 480 frames are 4 s of output, well inside the 10 s stem, with the rate change
  // after 1 s. One pass a block can add 2048 frames against the 480 taken.
  for (int b = 0; b < 400; ++b) {
    if (b == 100) set_playback_rate(*st, 0.8);
    mix_output_block(mixer, block);
    for (size_t i = 0; i < block.size(); i += 2) heard.push_back(block[i]);
    renderer.run_pass();
    // Blocks up to the change are left out, since the renderer is not carrying before it either.
    if (b > 100 && !renderer.carrying()) switched = true;
  }
  ASSERT_TRUE(switched);
  EXPECT_EQ(st->output.underrun_counter.load(), 0u);
  size_t silent = 0;
  for (float v : heard) silent += v == 0.0f;
  // One exact zero is allowed because a sine can itself pass through 0.0; a gap would give a run
  // of them.
  EXPECT_LE(silent, 1u) << "silent frames after the rate change";
  EXPECT_TRUE(st->transport.playing.load());
}

}  // namespace
}  // namespace gw::audio
