#include "audio/engine/mixer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "audio/engine/mix_kernels.h"
#include "audio/engine/transport.h"
#include "audio/testing/audio_test_support.h"
#include "audio/testing/engine_state_builder.h"

namespace gw::audio {
namespace {

using testing::stem_set;

constexpr double kRate = 48000.0;

struct MixRig {
  std::shared_ptr<EngineState> st = std::make_shared<EngineState>();
  MixerContext ctx;

  explicit MixRig(bool primary = true) {
    testing::arrange(*st).playing(true);
    ctx = build_mixer_context(st, 0, 2, {make_mixer_route(0, 0, 1, false)}, 48000, primary);
  }

  void load_stems() { testing::arrange(*st).stems(stem_set({testing::sine_stem(440, 48000, 0.1)}, 48000)); }

  // Frames for output positions [from, from + count), each with `value` on both channels.
  void queue(uint64_t from, uint64_t count, float value) {
    for (uint64_t p = from; p < from + count; ++p) {
      ASSERT_TRUE(st->route_queues[0].push(FrameQueueItem{static_cast<double>(p) / kRate, 1.0 / kRate, value, value}));
    }
  }
  void queue_at(double time_in_frames, float value) {
    st->route_queues[0].push(FrameQueueItem{time_in_frames / kRate, 1.0 / kRate, value, value});
  }

  std::vector<float> mix(size_t frames) {
    std::vector<float> block(2 * frames, 9.0f);
    mix_output_block(ctx, block);
    return block;
  }
};

TEST(Mixer, StoppedTransportGivesSilenceAndResetsTheRamp) {
  MixRig rig;
  testing::arrange(*rig.st).playing(false);
  rig.queue(0, 480, 0.5f);
  EXPECT_EQ(rig.mix(480), std::vector<float>(960, 0.0f));
  EXPECT_EQ(rig.st->transport.position.load(), 0u);
  EXPECT_EQ(rig.st->route_queues[0].len(), 480u) << "a stopped mixer takes nothing";

  testing::arrange(*rig.st).playing(true).backing_volume_pm(500);
  const auto block = rig.mix(480);
  EXPECT_FLOAT_EQ(block[0], 0.25f) << "the first block starts with the ramp at its target";
  EXPECT_EQ(rig.st->transport.position.load(), 480u);
}

TEST(Mixer, FrameMatching) {
  {
    SCOPED_TRACE("frames on the clock play in order");
    MixRig rig;
    testing::arrange(*rig.st).position(1000);
    for (uint64_t p = 1000; p < 1003; ++p) rig.queue_at(static_cast<double>(p), 0.001f * static_cast<float>(p - 999));
    const auto block = rig.mix(3);
    EXPECT_FLOAT_EQ(block[0], 0.001f);
    EXPECT_FLOAT_EQ(block[1], 0.001f);
    EXPECT_FLOAT_EQ(block[4], 0.003f);
    EXPECT_EQ(rig.st->transport.position.load(), 1003u);
  }
  {
    SCOPED_TRACE("stale frames are skipped, at most four per output frame");
    MixRig rig;
    testing::arrange(*rig.st).position(1000);
    for (uint64_t p = 995; p < 1004; ++p) rig.queue_at(static_cast<double>(p), 0.001f * static_cast<float>(p - 990));
    const auto block = rig.mix(3);
    EXPECT_EQ(block[0], 0.0f) << "five stale frames: the fourth skip gives up";
    EXPECT_FLOAT_EQ(block[2], 0.011f);  // frame 1001
    EXPECT_FLOAT_EQ(block[4], 0.012f);
  }
  {
    SCOPED_TRACE("a future frame is held and the previous one repeats while within half a step");
    MixRig rig;
    rig.queue_at(0.5, 0.1f);
    rig.queue_at(1.6, 0.2f);
    const auto block = rig.mix(3);
    EXPECT_FLOAT_EQ(block[0], 0.1f);
    EXPECT_FLOAT_EQ(block[2], 0.1f);
    EXPECT_FLOAT_EQ(block[4], 0.2f);
  }
  {
    SCOPED_TRACE("a new render generation drops held frames");
    MixRig rig;
    rig.queue_at(0.0, 0.1f);
    rig.queue_at(5.0, 0.2f);  // held as `next` by the second output frame
    rig.mix(2);
    ASSERT_TRUE(rig.ctx.routes[0].next.has_value());
    testing::arrange(*rig.st).render_generation(rig.st->render.render_generation.load() + 1);
    rig.mix(1);
    EXPECT_FALSE(rig.ctx.routes[0].previous.has_value());
  }
}

TEST(Mixer, BackingVolumeRampsWithinTwentyMilliseconds) {
  MixRig rig;
  rig.queue(0, 4000, 0.8f);
  rig.mix(480);
  testing::arrange(*rig.st).backing_volume_pm(500);
  rig.mix(480);
  EXPECT_NEAR(rig.ctx.ramp, 0.75f, 1e-4);
  const auto second = rig.mix(480);
  EXPECT_NEAR(rig.ctx.ramp, 0.625f, 1e-4);
  EXPECT_NEAR(second[2 * 479], 0.8f * 0.625f, 1e-4);

  testing::arrange(*rig.st).backing_volume_pm(1500).backing_gain_pm(500);  // applied at once, on top of the ramp
  const auto full = rig.mix(960);
  EXPECT_FLOAT_EQ(rig.ctx.ramp, 1.5f);
  EXPECT_NEAR(full[2 * 959], 0.8f * 1.5f * 0.5f, 1e-5);
}

// The render thread empties a queue while the mixer pops from it: the mixer may take a frame from the middle
// of the old contents, far ahead of the clock, and must not hold it once the queue is refilled.
TEST(Mixer, AFramePoppedDuringAClearIsNotHeld) {
  MixRig rig;
  rig.load_stems();
  rig.queue(0, 1000, 0.5f);
  FrameQueueItem dropped;
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(rig.st->route_queues[0].pop(dropped));  // the clear under way
  rig.mix(1);                                                                       // takes frame 500
  rig.st->route_queues[0].clear();
  rig.queue(1, 300, 0.25f);
  const uint64_t underruns = rig.st->output.underrun_counter.load();
  rig.mix(64);  // fades back in
  const auto block = rig.mix(128);
  EXPECT_EQ(rig.st->output.underrun_counter.load(), underruns);
  EXPECT_FLOAT_EQ(block[0], 0.25f);
  EXPECT_FLOAT_EQ(block[254], 0.25f);
}

TEST(Mixer, DryRouteFadesBackIn) {
  MixRig rig;
  rig.load_stems();
  rig.queue(0, 480, 0.5f);
  rig.mix(480);
  EXPECT_EQ(rig.st->output.underrun_counter.load(), 0u);

  const auto dry = rig.mix(480);
  EXPECT_EQ(dry, std::vector<float>(960, 0.0f));
  EXPECT_EQ(rig.st->output.underrun_counter.load(), 1u);

  rig.queue(960, 480, 0.5f);
  const auto back = rig.mix(480);
  EXPECT_EQ(rig.st->output.underrun_counter.load(), 1u);
  for (size_t i = 0; i <= 64; ++i) {
    EXPECT_FLOAT_EQ(back[2 * i], 0.5f * static_cast<float>(i) / 64.0f) << i;
  }
  EXPECT_FLOAT_EQ(back[2 * 200], 0.5f);
}

TEST(Mixer, TwoSecondsOfStarvationStopPlayback) {
  MixRig rig;
  rig.load_stems();
  for (int b = 0; b < 199; ++b) rig.mix(480);
  EXPECT_TRUE(rig.st->transport.playing.load());
  EXPECT_EQ(rig.st->output.output_state.load(), OutputState::Running);
  rig.mix(480);  // 96000 starved frames
  EXPECT_FALSE(rig.st->transport.playing.load());
  EXPECT_EQ(rig.st->output.output_state.load(), OutputState::Starved);
  EXPECT_EQ(rig.st->output.underrun_counter.load(), 200u);

  MixRig secondary(false);  // a second device never counts, unless it feeds the companion channel
  secondary.load_stems();
  secondary.mix(480);
  EXPECT_EQ(secondary.st->output.underrun_counter.load(), 0u);
  testing::arrange(*secondary.st).bridge_mode(true);
  secondary.mix(480);
  EXPECT_EQ(secondary.st->output.underrun_counter.load(), 1u);
}

TEST(Mixer, SoftLimiter) {
  struct Case {
    float a, b, expected;
  };
  const Case cases[] = {
      {0.3f, 0.9f, 0.92f + 0.08f * (1.0f - std::exp(-3.5f))},  // about 0.99758
      {-0.3f, -0.9f, -(0.92f + 0.08f * (1.0f - std::exp(-3.5f)))},
      {1.5f, 0.0f, 1.0f},
      {-1.5f, 0.0f, -1.0f},
      {0.5f, 0.2f, 0.7f},
      {0.46f, 0.46f, 0.92f},
      {100.0f, 100.0f, 1.0f},
  };
  for (const Case& c : cases) EXPECT_NEAR(soft_mix_add(c.a, c.b), c.expected, 1e-6) << c.a << " + " << c.b;
  EXPECT_LT(soft_mix_add(0.9f, 0.9f), 1.0f);
}

// Where the peaks stay below the limiter the mixer adds plainly; the result must still be the limiter's for
// every sample: three routes on one pair of channels, some pieces quiet and some loud, with the click on.
TEST(Mixer, BlockSumEqualsTheSoftAddOfEverySample) {
  MixRig rig;
  testing::arrange(*rig.st).click_enabled(true).click_route_mask(0b010).click_volume_pm(900);
  rig.ctx = build_mixer_context(
      rig.st, 0, 2,
      {make_mixer_route(0, 0, 1, false), make_mixer_route(1, 0, 1, false), make_mixer_route(2, 0, 1, true)}, 48000,
      true);
  constexpr size_t kFrames = 3 * 1024;
  const auto value = [](size_t route, size_t p, int ch) {
    const float loud = (p / 700) % 2 == 1 ? 0.45f : 0.05f;
    return loud * std::sin(0.01f * static_cast<float>(p * (route + 1) + static_cast<size_t>(ch) * 17));
  };
  for (size_t r = 0; r < 3; ++r) {
    for (size_t p = 0; p < kFrames; ++p) {
      ASSERT_TRUE(rig.st->route_queues[r].push(
          FrameQueueItem{static_cast<double>(p) / kRate, 1.0 / kRate, value(r, p, 0), value(r, p, 1)}));
    }
  }
  const auto mixed = rig.mix(kFrames);

  // The click alone, from a mix of silent frames on the click route.
  auto quiet = std::make_shared<EngineState>();
  testing::arrange(*quiet).playing(true).click_enabled(true).click_route_mask(0b1).click_volume_pm(900);
  MixerContext click_only = build_mixer_context(quiet, 0, 2, {make_mixer_route(0, 0, 1, false)}, 48000, true);
  for (size_t p = 0; p < kFrames; ++p) {
    ASSERT_TRUE(quiet->route_queues[0].push(FrameQueueItem{static_cast<double>(p) / kRate, 1.0 / kRate, 0.0f, 0.0f}));
  }
  std::vector<float> click(2 * kFrames);
  mix_output_block(click_only, click);

  size_t limited = 0;
  for (size_t p = 0; p < kFrames; ++p) {
    const float c = click[2 * p];
    float left = soft_mix_add(0.0f, soft_mix_add(value(0, p, 0), 0.0f));
    float right = soft_mix_add(0.0f, soft_mix_add(value(0, p, 1), 0.0f));
    left = soft_mix_add(left, soft_mix_add(value(1, p, 0), c));
    right = soft_mix_add(right, soft_mix_add(value(1, p, 1), c));
    left = soft_mix_add(left, soft_mix_add((value(2, p, 0) + value(2, p, 1)) * 0.5f, 0.0f));
    ASSERT_EQ(mixed[2 * p], left) << "frame " << p;
    ASSERT_EQ(mixed[2 * p + 1], right) << "frame " << p;
    if (std::abs(left) > 0.92f) ++limited;
  }
  EXPECT_GT(limited, 0u) << "the loud pieces must reach the limiter";
}

// A route whose frames come in step with the clock is levelled straight into the channels it alone plays on;
// every sample must still be what the limiter makes of it, to the bit: quiet and loud routes, signed zeros
// (which a sum from silence makes positive), a NaN, a backing level below 1, into one buffer per channel and
// into an interleaved block, in blocks of odd lengths.
TEST(Mixer, RoutesInStepAreLevelledStraightIntoTheirChannels) {
  constexpr size_t kRoutes = 4;
  constexpr size_t kFrames = 1500;
  struct Case {
    const char* name;
    float amplitude;
    uint32_t backing_pm;
    bool negative_zeros;
    bool nan;
  };
  const Case cases[] = {{"quiet", 0.5f, 1000, false, false},
                        {"loud enough for the limiter", 1.4f, 1000, false, false},
                        {"negative zeros", 0.0f, 1000, true, false},
                        {"a NaN on the left", 0.3f, 1000, false, true},
                        {"backing at 0.7", 0.9f, 700, false, false}};
  for (const Case& c : cases) {
    for (const bool planar : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (planar ? ", one buffer per channel" : ", interleaved"));
      auto st = std::make_shared<EngineState>();
      testing::arrange(*st).playing(true).backing_volume_pm(c.backing_pm);
      std::vector<MixerRoute> routes;
      for (size_t r = 0; r < kRoutes; ++r) routes.push_back(make_mixer_route(r, 2 * r, 2 * r + 1, false));
      MixerContext ctx = build_mixer_context(st, 0, 2 * kRoutes, std::move(routes), 48000, true);
      const auto value = [&](size_t r, size_t p, int ch) {
        if (c.negative_zeros) return -0.0f;
        if (c.nan && r == 1 && p == 700 && ch == 0) return std::numeric_limits<float>::quiet_NaN();
        return c.amplitude * std::sin(0.013f * static_cast<float>(p * (r + 1)) + static_cast<float>(ch));
      };
      for (size_t r = 0; r < kRoutes; ++r) {
        for (size_t p = 0; p < kFrames; ++p) {
          ASSERT_TRUE(st->route_queues[r].push(
              FrameQueueItem{static_cast<double>(p) / kRate, 1.0 / kRate, value(r, p, 0), value(r, p, 1)}));
        }
      }
      std::vector<float> mixed;
      for (size_t done = 0, b = 0; done < kFrames - 300; ++b) {
        const size_t frames = 97 + (131 * b) % 200;
        std::vector<float> block(2 * kRoutes * frames, 9.0f);
        if (planar) {
          std::vector<std::vector<float>> channels(2 * kRoutes, std::vector<float>(frames, 9.0f));
          std::vector<float*> pointers;
          for (auto& ch : channels) pointers.push_back(ch.data());
          mix_output_planes(ctx, pointers, frames);
          for (size_t i = 0; i < frames; ++i) {
            for (size_t ch = 0; ch < 2 * kRoutes; ++ch) block[2 * kRoutes * i + ch] = channels[ch][i];
          }
        } else {
          mix_output_block(ctx, block);
        }
        mixed.insert(mixed.end(), block.begin(), block.end());
        done += frames;
      }
      const float k = static_cast<float>(c.backing_pm) / 1000.0f;
      size_t limited = 0;
      for (size_t p = 0; p < mixed.size() / (2 * kRoutes); ++p) {
        for (size_t r = 0; r < kRoutes; ++r) {
          for (int ch = 0; ch < 2; ++ch) {
            const float expected = soft_mix_add(0.0f, soft_mix_add(value(r, p, ch) * k, 0.0f));
            const float got = mixed[2 * kRoutes * p + 2 * r + static_cast<size_t>(ch)];
            if (std::isnan(expected)) {
              ASSERT_TRUE(std::isnan(got)) << "frame " << p << ", route " << r;
              continue;
            }
            ASSERT_EQ(std::memcmp(&got, &expected, sizeof got), 0)
                << "frame " << p << ", route " << r << ": " << got << " against " << expected;
            if (std::abs(got) > 0.92f) ++limited;
          }
        }
      }
      if (c.amplitude > 1.0f) EXPECT_GT(limited, 0u);
    }
  }
}

// The AVX2 loops must mix the same bits as the plain ones, and a block of one buffer per channel (JACK's
// ports) the same as an interleaved one: odd block lengths, a ring that wraps inside a block, gaps that fade
// back in, quiet pieces and limited ones, the click, routes on neighbouring and on crossed channels, a mono
// route, and NaN samples on either side.
TEST(Mixer, WideAndPlainLoopsMixTheSame) {
  const auto mix_all = [](bool wide, bool planar) {
    kernels::set_wide(wide);
    auto st = std::make_shared<EngineState>(EngineSettings{.queue_capacity = 1000});
    testing::arrange(*st).playing(true).click_enabled(true).click_route_mask(0b1010).click_frames_per_beat(700);
    testing::arrange(*st).stems(stem_set({testing::sine_stem(440, 48000, 0.1)}, 48000));
    MixerContext ctx = build_mixer_context(st, 0, 5,
                                           {make_mixer_route(0, 0, 1, false), make_mixer_route(1, 1, 2, false),
                                            make_mixer_route(2, 0, 0, true), make_mixer_route(3, 4, 1, false)},
                                           48000, true);
    uint64_t fed[4] = {0, 0, 0, 0};
    std::vector<float> all;
    for (size_t b = 0; b < 40; ++b) {
      for (size_t r = 0; r < 4; ++r) {
        while (st->route_queues[r].len() < 900) {
          const uint64_t p = fed[r]++;
          if (p % 1500 == 700 + 100 * r) fed[r] += 40;  // a gap
          const float loud = (p / 900) % 2 ? 0.7f : 0.05f;
          float left = loud * std::sin(0.01f * static_cast<float>(p * (r + 1)));
          float right = -left * 0.5f;
          if (p == 5000 + r) left = std::numeric_limits<float>::quiet_NaN();
          if (p == 7000 + r) right = std::numeric_limits<float>::quiet_NaN();
          st->route_queues[r].push(FrameQueueItem{static_cast<double>(p) / kRate, 1.0 / kRate, left, right});
        }
      }
      const size_t frames = 97 + (131 * b) % 300;
      std::vector<float> block(5 * frames);
      if (planar) {
        std::vector<std::vector<float>> channels(5, std::vector<float>(frames, 9.0f));
        std::vector<float*> pointers;
        for (auto& c : channels) pointers.push_back(c.data());
        mix_output_planes(ctx, pointers, frames);
        for (size_t i = 0; i < frames; ++i) {
          for (size_t c = 0; c < 5; ++c) block[5 * i + c] = channels[c][i];
        }
      } else {
        mix_output_block(ctx, block);
      }
      all.insert(all.end(), block.begin(), block.end());
    }
    return all;
  };
  const bool was = kernels::wide();
  const auto plain = mix_all(false, false);
  struct Variant {
    const char* name;
    std::vector<float> mixed;
  };
  const Variant variants[] = {{"AVX2 loops", mix_all(true, false)},
                              {"plain loops, one buffer per channel", mix_all(false, true)},
                              {"AVX2 loops, one buffer per channel", mix_all(true, true)}};
  kernels::set_wide(was);
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    ASSERT_EQ(plain.size(), v.mixed.size());
    for (size_t i = 0; i < plain.size(); ++i) {
      ASSERT_EQ(std::memcmp(&plain[i], &v.mixed[i], sizeof(float)), 0) << "sample " << i;
    }
  }
  size_t nans = 0;
  for (float x : plain) nans += std::isnan(x) ? 1 : 0;
  EXPECT_GT(nans, 0u);
}

TEST(Mixer, SixteenBitConversion) {
  struct Case {
    float x;
    int16_t s16;
    uint16_t u16;
  };
  const Case cases[] = {
      {1.0f, 32767, 65535},  {-1.0f, -32768, 0},   {0.0f, 0, 32768},       {0.5f, 16384, 49152},
      {-0.00001f, 0, 32768}, {2.0f, 32767, 65535}, {-0.75f, -24576, 8192}, {std::nanf(""), 0, 32768},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sample_to_i16(c.x), c.s16) << c.x;
    EXPECT_EQ(sample_to_u16(c.x), c.u16) << c.x;
  }
}

TEST(Mixer, SixteenBitCallbacksMatchTheFloatMix) {
  MixRig f32, s16, u16;
  for (MixRig* rig : {&f32, &s16, &u16}) {
    for (uint64_t p = 0; p < 1000; ++p) {
      const float v = 0.9f * std::sin(static_cast<float>(p) * 0.05f);
      rig->st->route_queues[0].push(FrameQueueItem{static_cast<double>(p) / kRate, 1.0 / kRate, v, -v});
    }
  }
  auto cb32 = make_output_callback_f32(std::move(f32.ctx));
  auto cb16 = make_output_callback_16(std::move(s16.ctx), 100);  // smaller than the device block
  auto cbu16 = make_output_callback_16(std::move(u16.ctx), 100);
  std::vector<float> reference(2 * 480 + 1, 7.0f);
  std::vector<int16_t> signed_block(2 * 480 + 1, 7);
  std::vector<uint16_t> unsigned_block(2 * 480 + 1, 7);
  const OutputTimestamps timing{};
  on_output_data_f32(cb32, reference, timing);
  on_output_data_i16(cb16, signed_block, timing);
  on_output_data_u16(cbu16, unsigned_block, timing);
  for (size_t i = 0; i < reference.size(); ++i) {
    EXPECT_EQ(signed_block[i], sample_to_i16(reference[i])) << i;
    EXPECT_EQ(unsigned_block[i], sample_to_u16(reference[i])) << i;
  }
  EXPECT_EQ(reference.back(), 0.0f) << "the trailing partial frame stays silent";
  EXPECT_EQ(unsigned_block.back(), 32768);
  EXPECT_EQ(s16.st->transport.position.load(), 480u);
}

TEST(Mixer, ClickFollowsGridAccentsAndAnchor) {
  const ClickBank bank = synthesize_click_bank(48000);
  const float accent = bank.entry(2, true)[0];  // Tick
  const float normal = bank.entry(2, false)[0];
  const float tenth = bank.entry(2, false)[10];
  struct Case {
    double at_s;
    uint64_t anchor;
    float expected;
  };
  const Case cases[] = {
      {0.0, 0, accent},     {0.5, 0, normal},
      {1.0, 0, normal},     {2.0, 0, accent},
      {4.0, 0, accent},     {1.0, 60000, 0.0f},
      {1.5, 60000, normal}, {0.5 + 10.0 / kRate, 0, tenth},  // inside a beat: the sample since the beat began
      {0.25, 0, 0.0f},                                       // past the end of the buffer
  };
  for (const Case& c : cases) {
    MixRig rig;
    testing::arrange(*rig.st)
        .click_enabled(true)
        .click_sound(2)
        .click_volume_pm(1000)
        .click_anchor_frames(c.anchor)
        .position(static_cast<uint64_t>(std::llround(c.at_s * kRate)));
    const auto block = rig.mix(4);
    EXPECT_NEAR(block[0], c.expected, 1e-6) << c.at_s << " s";
    EXPECT_EQ(block[0], block[1]) << "the click is heard on both channels";
  }

  MixRig off;
  testing::arrange(*off.st).click_enabled(true).click_sound(2).click_route_mask(0b10);
  EXPECT_EQ(off.mix(4)[0], 0.0f) << "route 0 does not carry the click";
}

// The output clock is a sum of rounded seconds; every click sample must still sound once, in order, from
// the beat's own frame on.
TEST(Mixer, ClickPlaysEachSampleOnceOnItsFrame) {
  const ClickBank bank = synthesize_click_bank(48000);
  for (const uint32_t sound : {0u, 2u}) {
    for (const uint64_t start : {uint64_t{0}, uint64_t{7 * 48000 + 100}}) {
      MixRig rig;
      testing::arrange(*rig.st)
          .click_enabled(true)
          .click_sound(sound)
          .click_volume_pm(500)  // below the limiter
          .position(start);
      int wrong = 0;
      uint64_t first_wrong = 0;
      for (int b = 0; b < 400; ++b) {
        const uint64_t at = rig.st->transport.position.load();
        const auto block = rig.mix(256);
        for (uint64_t i = 0; i < 256; ++i) {
          const uint64_t p = at + i, since = p % 24000;
          const auto& buffer = bank.entry(sound, (p / 24000) % 4 == 0);
          const float expected = since < buffer.size() ? 0.5f * buffer[since] : 0.0f;
          if (block[2 * i] != expected && wrong++ == 0) first_wrong = p;
        }
      }
      EXPECT_EQ(wrong, 0) << "sound " << sound << " from frame " << start << ", first at frame " << first_wrong;
    }
  }
}

TEST(Mixer, ClickGridFollowsTheBlockAtTheWrappedTime) {
  auto plan = std::make_shared<CompiledPerformancePlan>();
  plan->duration_seconds = 20;
  plan->loop_start_seconds = 10;
  plan->blocks.resize(2);
  plan->blocks[0] = CompiledPlanBlock{0.0, 120.0, 0.0, 4, std::nullopt};
  plan->blocks[1] = CompiledPlanBlock{15.0, 60.0, 0.0, 3, std::nullopt};
  const ClickBank bank = synthesize_click_bank(48000);
  struct Case {
    double at_s;
    float expected;
  };
  const Case cases[] = {
      {20.0, bank.entry(2, true)[0]},   // wraps to 10 s: beat 20 at 120 bpm, an accent
      {20.5, bank.entry(2, false)[0]},  // 10.5 s: a normal beat of block 1
      {25.5, 0.0f},                     // 15.5 s lies in block 2 at 60 bpm: no beat starts here
      {26.0, bank.entry(2, false)[0]},  // 16 s: beat 16 of 3 per bar
  };
  for (const Case& c : cases) {
    MixRig rig;
    testing::arrange(*rig.st).plan(plan).click_enabled(true).click_sound(2).click_volume_pm(1000).position(
        static_cast<uint64_t>(std::llround(c.at_s * kRate)));
    EXPECT_NEAR(rig.mix(2)[0], c.expected, 1e-6) << c.at_s << " s";
  }
}

TEST(Mixer, PlanEndStopsAtTheLastFrame) {
  MixRig rig;
  auto plan = std::make_shared<CompiledPerformancePlan>();
  plan->duration_seconds = 60;
  testing::arrange(*rig.st).plan(plan).position(60 * 48000 - 100);
  const double before_ms = engine_time_ms(*rig.st);
  rig.mix(480);
  const double after_ms = engine_time_ms(*rig.st);
  EXPECT_EQ(rig.st->transport.position.load(), 60u * 48000);
  EXPECT_FALSE(rig.st->transport.playing.load());
  const double song_end = static_cast<double>(rig.st->transport.song_end_ms.load());
  EXPECT_GE(song_end, std::ceil(before_ms + 100.0 / 48.0) - 1);
  EXPECT_LE(song_end, std::ceil(after_ms + 100.0 / 48.0) + 1);
}

// A song without a plan ends with its audio (the length its load measured, at the playback rate); one whose
// plan has no end, or with nothing loaded, plays on.
TEST(Mixer, ASongWithoutAPlanEndsWithItsAudio) {
  struct Case {
    const char* name;
    bool plan_without_end;
    uint64_t length;
    uint32_t rate_pm;
    uint64_t end;  // 0: plays on
  };
  const Case cases[] = {
      {"no plan", false, 10 * 48000, 1000, 10 * 48000},
      {"no plan, faster", false, 10 * 48000, 1250, 8 * 48000},
      {"nothing loaded", false, 0, 1000, 0},
      {"a plan without an end", true, 10 * 48000, 1000, 0},
  };
  for (const Case& c : cases) {
    MixRig rig;
    testing::arrange(*rig.st).duration_frames(c.length).playback_rate_pm(c.rate_pm);
    if (c.plan_without_end) testing::arrange(*rig.st).plan(std::make_shared<CompiledPerformancePlan>());
    const uint64_t from = (c.end != 0 ? c.end : 10 * 48000) - 100;
    testing::arrange(*rig.st).position(from);
    rig.mix(480);
    EXPECT_EQ(rig.st->transport.position.load(), c.end != 0 ? c.end : from + 480) << c.name;
    EXPECT_EQ(rig.st->transport.playing.load(), c.end == 0) << c.name;
    EXPECT_EQ(rig.st->transport.song_end_ms.load() != 0, c.end != 0) << c.name;
  }
}

TEST(Mixer, StreamOfAnOlderOutputGenerationIsSilent) {
  MixRig rig;
  testing::arrange(*rig.st).position(1000);
  rig.queue(1000, 480, 0.5f);
  testing::arrange(*rig.st).output_generation(1);
  EXPECT_EQ(rig.mix(480), std::vector<float>(960, 0.0f));
  EXPECT_EQ(rig.st->transport.position.load(), 1000u);
  EXPECT_EQ(rig.st->route_queues[0].len(), 480u);
}

// A scheduled start names the engine-clock frame at which the position's frame goes out; the callback's time
// places it inside a block. Frame p of the queue carries (p - 999) / 10000, so each sample names its frame.
TEST(Mixer, ScheduledStartBeginsAtItsFrameInsideTheBlock) {
  struct Case {
    const char* name;
    int64_t start;         // the start's clock frame minus the block's
    size_t silent;         // leading silent frames
    uint64_t first_frame;  // the queue frame heard first
    uint64_t position;     // after the block
    bool agreed = true;    // on an agreed instant; a lone machine's start keeps its opening
  };
  const Case cases[] = {
      {"at the block's first frame", 0, 0, 1000, 1480},
      {"inside the block", 100, 100, 1000, 1380},
      {"on the block's last frame", 479, 479, 1000, 1001},
      {"late: what it would have played is skipped", -50, 0, 1050, 1530},
      {"a lone machine's late: from its own frame", -50, 0, 1000, 1480, false},
  };
  auto value = [](uint64_t frame) { return static_cast<float>(frame - 999) / 10000.0f; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MixRig rig;
    rig.load_stems();
    testing::arrange(*rig.st).playing(false).position(1000);
    for (uint64_t p = 1000; p < 3000; ++p) rig.queue(p, 1, value(p));
    const auto second = std::chrono::duration_cast<std::chrono::nanoseconds>(rig.st->epoch().time_since_epoch()) +
                        std::chrono::seconds(1);  // clock frame 48000
    begin_scheduled_start(*rig.st, std::nullopt, 0, 0, static_cast<uint64_t>(48000 + c.start), c.agreed);
    std::vector<float> block(960, 9.0f);
    const OutputTimestamps at{second, second};
    mix_output_block(rig.ctx, block, &at);
    for (size_t i = 0; i < c.silent; ++i) ASSERT_EQ(block[2 * i], 0.0f) << i;
    EXPECT_FLOAT_EQ(block[2 * c.silent], value(c.first_frame));
    EXPECT_FLOAT_EQ(block[958], value(c.first_frame + 479 - c.silent));
    EXPECT_EQ(rig.st->transport.position.load(), c.position);
    EXPECT_EQ(rig.st->output.underrun_counter.load(), 0u);
  }
  {
    SCOPED_TRACE("a start beyond the block waits, silent, and takes nothing");
    MixRig rig;
    testing::arrange(*rig.st).playing(false).position(1000);
    for (uint64_t p = 1000; p < 3000; ++p) rig.queue(p, 1, value(p));
    const auto second = std::chrono::duration_cast<std::chrono::nanoseconds>(rig.st->epoch().time_since_epoch()) +
                        std::chrono::seconds(1);
    begin_scheduled_start(*rig.st, std::nullopt, 0, 0, 48000 + 490);
    std::vector<float> block(960, 9.0f);
    const OutputTimestamps first{second, second};
    mix_output_block(rig.ctx, block, &first);
    EXPECT_EQ(block, std::vector<float>(960, 0.0f));
    EXPECT_EQ(rig.st->transport.position.load(), 1000u);
    EXPECT_EQ(rig.st->route_queues[0].len(), 2000u);
    const OutputTimestamps next{second + std::chrono::microseconds(10000), second + std::chrono::microseconds(10000)};
    mix_output_block(rig.ctx, block, &next);  // clock frame 48480: the start is 10 frames in
    EXPECT_EQ(block[18], 0.0f);
    EXPECT_FLOAT_EQ(block[20], value(1000));
    EXPECT_EQ(rig.st->transport.position.load(), 1470u);
  }
  {
    SCOPED_TRACE("a starved block at the start counts nothing; the next one counts");
    MixRig rig;
    rig.load_stems();
    testing::arrange(*rig.st).playing(false);
    begin_scheduled_start(*rig.st, std::nullopt, 0, 0, 1);
    const auto second = std::chrono::duration_cast<std::chrono::nanoseconds>(rig.st->epoch().time_since_epoch()) +
                        std::chrono::seconds(1);
    const OutputTimestamps at{second, second};
    std::vector<float> block(960, 9.0f);
    mix_output_block(rig.ctx, block, &at);
    EXPECT_EQ(rig.st->output.underrun_counter.load(), 0u);
    mix_output_block(rig.ctx, block, &at);
    EXPECT_EQ(rig.st->output.underrun_counter.load(), 1u);
  }
}

// A device that dates its blocks on its own timeline tells by a block dated later than its frames give that it
// lost frames (cycles it skipped, a timeline that moved on): a song started on an agreed instant keeps to the
// timeline and skips what it would have played meanwhile, as every machine of its group does, so it never
// stays behind the others. It does so once the next block still shows the loss: a device may call for the
// lost block again at once, dated as the one that showed the loss, which makes up for it. A lone machine's
// song plays every frame. Frame p of the queue carries (p - 999) / 10000; blocks of 480 frames (10 ms).
TEST(Mixer, SongKeepsToTheDevicesTimeline) {
  struct Case {
    const char* name;
    bool on_timeline;
    std::vector<int64_t> late_us;       // per block after the first: how much later than its frames give
    std::vector<uint64_t> first_frame;  // per block: the queue frame heard first
    bool agreed = true;                 // started on an agreed instant
  };
  const Case cases[] = {
      {"blocks in step play on", true, {0, 0}, {1000, 1480, 1960}},
      {"a block the device lost is skipped", true, {10000, 0, 0}, {1000, 1480, 2440, 2920}},
      {"a timeline that moved on 3 ms", true, {3000, 0}, {1000, 1480, 2104}},
      {"a lost block called for again at once", true, {10000, -10000, 0}, {1000, 1480, 1960, 2440}},
      {"less than a millisecond waits until it adds up", true, {400, 400, 400, 0}, {1000, 1480, 1960, 2440, 2977}},
      {"a device that dates by its callbacks plays every frame", false, {10000, 0}, {1000, 1480, 1960}},
      {"a lone machine's song plays every frame", true, {10000, 0, 0}, {1000, 1480, 1960, 2440}, false},
  };
  auto value = [](uint64_t frame) { return static_cast<float>(frame - 999) / 10000.0f; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MixRig rig;
    rig.load_stems();
    testing::arrange(*rig.st).playing(false).position(1000);
    for (uint64_t p = 1000; p < 6000; ++p) rig.queue(p, 1, value(p));
    auto at = std::chrono::duration_cast<std::chrono::nanoseconds>(rig.st->epoch().time_since_epoch()) +
              std::chrono::seconds(1);
    begin_scheduled_start(*rig.st, std::nullopt, 0, 0, 48000, c.agreed);
    for (size_t k = 0; k < c.first_frame.size(); ++k) {
      if (k > 0) at += std::chrono::milliseconds(10) + std::chrono::microseconds(c.late_us[k - 1]);
      const OutputTimestamps timing{at, at, c.on_timeline};
      std::vector<float> block(960, 9.0f);
      mix_output_block(rig.ctx, block, &timing);
      EXPECT_FLOAT_EQ(block[0], value(c.first_frame[k])) << "block " << k;
      EXPECT_FLOAT_EQ(block[958], value(c.first_frame[k] + 479)) << "block " << k;
    }
    EXPECT_EQ(rig.st->transport.position.load(), c.first_frame.back() + 480);
    EXPECT_EQ(rig.st->output.underrun_counter.load(), 0u);
  }
}

TEST(Mixer, LatencyProbe) {
  struct Case {
    bool primary;
    int64_t callback_us, playback_us;
    uint32_t expected;
  };
  const Case cases[] = {
      {true, 1000, 6500, 5500}, {true, 0, 3000000, 2000000}, {true, 5000, 1000, 0}, {false, 0, 5000, 0}};
  for (const Case& c : cases) {
    MixRig rig(c.primary);
    auto cb = make_output_callback_f32(std::move(rig.ctx));
    std::vector<float> block(8);
    on_output_data_f32(
        cb, block,
        OutputTimestamps{std::chrono::microseconds(c.callback_us), std::chrono::microseconds(c.playback_us)});
    EXPECT_EQ(rig.st->output.output_latency_us.load(), c.expected) << c.callback_us << " -> " << c.playback_us;
  }
}

}  // namespace
}  // namespace gw::audio
