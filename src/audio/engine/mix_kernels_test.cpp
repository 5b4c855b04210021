#include "audio/engine/mix_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace gw::audio::kernels {
namespace {

// Runs `body` with the plain loops and, where the processor has them, the AVX2 loops.
template <class F>
void for_each_width(F&& body) {
  const bool was = wide();
  for (const bool on : {false, true}) {
    set_wide(on);
    if (on && !wide()) continue;
    SCOPED_TRACE(on ? "AVX2 loops" : "plain loops");
    body();
  }
  set_wide(was);
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// The peak decides between the plain sum and the limiter, so it must be the mixer's frame-by-frame peak in
// every lane of the vector loop and in its tail, NaN included.
TEST(MixKernels, LevelGivesTheFrameByFramePeak) {
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  constexpr float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    size_t at;  // frame of the pair under test among 13 quiet ones
    float left, right, expected;
  };
  const Case cases[] = {
      {"largest sample in a vector lane", 2, 0.25f, -0.75f, 0.375f},
      {"largest sample in the tail", 12, -0.5f, 0.125f, 0.25f},
      {"NaN on the left hides its frame", 5, nan, 0.75f, 0.03125f},
      {"NaN on the left in the tail", 12, nan, 0.75f, 0.03125f},
      {"NaN on the right hides only itself", 6, 0.5f, nan, 0.25f},
      {"infinity counts", 3, 0.0f, -inf, inf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> in(26), k2(26), lr(26);
    for (size_t i = 0; i < in.size(); ++i) {
      in[i] = (i % 2 ? -0.0625f : 0.0625f);
      k2[i] = 0.5f;
    }
    in[2 * c.at] = c.left;
    in[2 * c.at + 1] = c.right;
    for_each_width([&] {
      EXPECT_EQ(level(in.data(), k2.data(), lr.data(), in.size()), c.expected);
      for (size_t i = 0; i < in.size(); ++i) {
        const float v = in[i] * k2[i];
        EXPECT_EQ(std::memcmp(&lr[i], &v, sizeof v), 0) << i;
      }
      // The same with one gain, written apart into two channels as a sum from silence.
      std::vector<float> left(in.size() / 2), right(in.size() / 2);
      EXPECT_EQ(level_into(in.data(), 0.5f, left.data(), right.data(), 1, left.size()), c.expected);
      for (size_t f = 0; f < left.size(); ++f) {
        const float l = 0.0f + in[2 * f] * 0.5f;
        const float r = 0.0f + in[2 * f + 1] * 0.5f;
        EXPECT_EQ(std::memcmp(&left[f], &l, sizeof l), 0) << f;
        EXPECT_EQ(std::memcmp(&right[f], &r, sizeof r), 0) << f;
      }
      // And into neighbouring channels of an interleaved block, whose other channels it leaves alone.
      constexpr size_t kStride = 5;
      std::vector<float> block(kStride * left.size(), 0.75f);
      EXPECT_EQ(level_into(in.data(), 0.5f, block.data() + 1, block.data() + 2, kStride, left.size()), c.expected);
      for (size_t f = 0; f < left.size(); ++f) {
        for (size_t ch = 0; ch < kStride; ++ch) {
          const float v = ch == 1 ? left[f] : ch == 2 ? right[f] : 0.75f;
          EXPECT_EQ(std::memcmp(&block[kStride * f + ch], &v, sizeof v), 0) << f << " " << ch;
        }
      }
    });
  }
}

TEST(MixKernels, SumsMatchThePlainLoops) {
  std::vector<float> x(37), lr(2 * 19), c2(2 * 19);
  for (size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.7f * static_cast<float>(i)) * 0.3f;
  for (size_t i = 0; i < lr.size(); ++i) {
    lr[i] = i % 5 == 0 ? -0.0f : std::cos(0.3f * static_cast<float>(i));
    c2[i] = i % 3 == 0 ? 0.0f : 0.01f * static_cast<float>(i);
  }
  std::vector<std::vector<float>> results;
  for_each_width([&] {
    std::vector<float> dst(37, 0.125f);
    add_scaled(dst.data(), x.data(), 0.7f, dst.size());
    std::vector<float> out(5 * 19, 0.0f);
    const auto channel = [&](size_t c) { return out.data() + c; };
    add_pairs(channel(1), channel(2), 5, lr.data(), c2.data(), 19);  // neighbouring channels
    add_pairs(channel(4), channel(0), 5, lr.data(), c2.data(), 19);  // any others
    add_pairs(channel(2), channel(3), 5, c2.data(), lr.data(), 19);  // onto a channel that holds a sum
    add_pairs(channel(0), channel(2), 5, c2.data(), lr.data(), 19);
    dst.insert(dst.end(), out.begin(), out.end());
    // One buffer per channel, as JACK's ports are: the vector loop and its tail.
    std::vector<float> left(19, 0.5f), right(19, -0.25f);
    add_pairs(left.data(), right.data(), 1, lr.data(), c2.data(), 19);
    dst.insert(dst.end(), left.begin(), left.end());
    dst.insert(dst.end(), right.begin(), right.end());
    results.push_back(dst);
  });
  for (const auto& r : results) {
    EXPECT_TRUE(same_bits(r, results.front()));
    for (size_t i = 0; i < x.size(); ++i) EXPECT_EQ(r[i], 0.125f + x[i] * 0.7f) << i;
    EXPECT_EQ(r[37 + 5 * 3 + 1], 0.0f + (lr[6] + c2[6]));
    EXPECT_EQ(r[37 + 5 * 3 + 2], ((0.0f + (lr[7] + c2[7])) + (c2[6] + lr[6])) + (c2[7] + lr[7]));
    for (size_t f = 0; f < 19; ++f) {
      EXPECT_EQ(r[37 + 5 * 19 + f], 0.5f + (lr[2 * f] + c2[2 * f])) << f;
      EXPECT_EQ(r[37 + 5 * 19 + 19 + f], -0.25f + (lr[2 * f + 1] + c2[2 * f + 1])) << f;
    }
  }
}

}  // namespace
}  // namespace gw::audio::kernels
