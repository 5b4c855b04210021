/*
 * Checks the synthesized bank in two ways: exact buffer lengths at several rates, and single
 * samples recomputed here from the same formulas. The expected values repeat the constants of the
 * synthesis, so a change to a sound's length, gain or frequency has to be made here as well.
 */
#include "audio/engine/click.h"

#include <gtest/gtest.h>

#include <cmath>

namespace gw::audio {
namespace {

TEST(ClickBank, LengthsPerSoundAndRate) {
  struct Case {
    uint32_t rate;
    size_t lengths[kClickSoundCount];
  };
  const Case cases[] = {
      {48000, {1152, 2784, 624, 2208, 1633}},  // Wood: 0.034 * 48000 lands just above 1632
      {44100, {1059, 2558, 574, 2029, 1500}},
      {0, {2, 2, 2, 2, 2}},  // read as 1 Hz, and never shorter than two samples
  };
  for (const Case& c : cases) {
    const ClickBank bank = synthesize_click_bank(c.rate);
    for (uint32_t s = 0; s < kClickSoundCount; ++s) {
      EXPECT_EQ(bank.entry(s, false).size(), c.lengths[s]) << "rate " << c.rate << " sound " << s;
      EXPECT_EQ(bank.entry(s, true).size(), c.lengths[s]);
    }
  }
}

TEST(ClickBank, FirstSamplesAndAccentScale) {
  const ClickBank bank = synthesize_click_bank(48000);
  // Sound 2 has its own gain of 0.72, and the normal form scales by 0.72 again, giving about
  // 0.518.
  EXPECT_FLOAT_EQ(bank.entry(2, false)[0], 0.72f * 0.72f) << "sin(0) = +0 counts as positive";
  EXPECT_FLOAT_EQ(bank.entry(2, true)[0], 0.72f);
  // Sound 2 is left out because its square wave starts at full level.
  for (uint32_t s : {0u, 1u, 3u, 4u}) EXPECT_EQ(bank.entry(s, true)[0], 0.0f) << "sound " << s << " starts at sin(0)";

  // k = 1 of Click: t = 1/1151, u = 1/48000.
  const float t = 1.0f / 1151.0f, u = 1.0f / 48000.0f;
  const float click1 = (std::sin(8482.301f * u) + 0.34f * std::sin(29530.973f * u)) * std::pow(1.0f - t, 5.0f);
  EXPECT_NEAR(bank.entry(0, true)[1], click1, 1e-6);
  // The plain ratio holds because click1 is about 0.37, well inside the clamp.
  EXPECT_NEAR(bank.entry(0, false)[1], click1 * 0.72f, 1e-6);

  // Pulse k = 1: the attack a = 28 t and the sine window both apply.
  const float tp = 1.0f / 2207.0f;
  const float pulse1 = std::sin(2701.7698f * u) * (28.0f * tp) * std::pow(std::sin(3.1415927f * tp), 1.45f) * 0.9f;
  EXPECT_NEAR(bank.entry(3, true)[1], pulse1, 1e-7);

  for (const auto& buffer : bank.buffers) {
    for (float v : buffer) ASSERT_LE(std::abs(v), 1.0f);
    // Wood's exponential is still about 0.0055 at t = 1, so the last sample needs a tolerance.
    EXPECT_NEAR(buffer.back(), 0.0f, 0.01f) << "every sound decays to silence";
  }
}

}  // namespace
}  // namespace gw::audio
