/*
 * Exercises the numeric helpers at the edges of the integer types, where a plain cast would be
 * undefined or arithmetic would overflow. Inputs sit just inside, exactly on and just past each
 * limit, so an off-by-one in a bound shows up. The cases run from float conversion and rounding
 * through clamped arithmetic to products carried in 128 bits.
 */
#include "base/numeric.h"

#include <gtest/gtest.h>

#include <limits>

namespace gw {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(SaturatingCast, UnsignedWidths) {
  EXPECT_EQ(saturating_cast<uint8_t>(kNaN), 0);
  EXPECT_EQ(saturating_cast<uint8_t>(-1.0), 0);
  EXPECT_EQ(saturating_cast<uint8_t>(-0.9), 0);
  // 255.9 is still below the exclusive bound of 256, so it is truncated rather than clamped; the
  // next case sits on the bound.
  EXPECT_EQ(saturating_cast<uint8_t>(255.9), 255);
  EXPECT_EQ(saturating_cast<uint8_t>(256.0), 255);
  EXPECT_EQ(saturating_cast<uint16_t>(70000.0), 65535);
  EXPECT_EQ(saturating_cast<uint32_t>(4294967295.7), 4294967295u);
  EXPECT_EQ(saturating_cast<uint32_t>(-kInf), 0u);
  EXPECT_EQ(saturating_cast<uint64_t>(kInf), std::numeric_limits<uint64_t>::max());
  // 2^64 is the first double above the range; the largest double below it must convert exactly.
  EXPECT_EQ(saturating_cast<uint64_t>(18446744073709551616.0), std::numeric_limits<uint64_t>::max());
  // Doubles have 53 significant bits, so just below 2^64 they are 2048 apart; this is 2^64 - 2048.
  EXPECT_EQ(saturating_cast<uint64_t>(18446744073709549568.0), 18446744073709549568ull);
  EXPECT_EQ(saturating_cast<uint64_t>(1e300), std::numeric_limits<uint64_t>::max());
}

TEST(SaturatingCast, SignedWidths) {
  EXPECT_EQ(saturating_cast<int8_t>(kNaN), 0);
  // Already below the minimum, so it is clamped, to the same value that truncation would give.
  EXPECT_EQ(saturating_cast<int8_t>(-128.9), -128);
  EXPECT_EQ(saturating_cast<int8_t>(-129.0), -128);
  EXPECT_EQ(saturating_cast<int8_t>(127.99), 127);
  EXPECT_EQ(saturating_cast<int16_t>(-1e9), -32768);
  EXPECT_EQ(saturating_cast<int32_t>(-2.7), -2);  // toward zero
  // 2^63 is one past the maximum, while -2^63 is exactly the minimum; a double holds both exactly.
  EXPECT_EQ(saturating_cast<int64_t>(9223372036854775808.0), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(saturating_cast<int64_t>(-9223372036854775808.0), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(saturating_cast<int64_t>(-kInf), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(saturating_cast<int64_t>(1.5f), 1);
}

TEST(RoundSaturating, HalvesGoAwayFromZero) {
  EXPECT_EQ(round_saturating<int32_t>(2.5), 3);
  EXPECT_EQ(round_saturating<int32_t>(-2.5), -3);
  EXPECT_EQ(round_saturating<int32_t>(2.4999), 2);
  EXPECT_EQ(round_saturating<uint32_t>(0.5), 1u);
  // Rounds to -1 first, and only then is clamped to 0.
  EXPECT_EQ(round_saturating<uint32_t>(-0.5), 0u);
  EXPECT_EQ(round_saturating<uint32_t>(4294967295.4), 4294967295u);
  // Rounds up to 2^32, one past the range, and saturates; the .4 case above rounds down and fits.
  EXPECT_EQ(round_saturating<uint32_t>(4294967295.5), 4294967295u);
  EXPECT_EQ(round_saturating<uint32_t>(kNaN), 0u);
  EXPECT_EQ(round_half_away(-0.5), -1.0);
}

TEST(SaturatingArithmetic, ClampsAtBothEnds) {
  constexpr auto u64max = std::numeric_limits<uint64_t>::max();
  constexpr auto i64max = std::numeric_limits<int64_t>::max();
  constexpr auto i64min = std::numeric_limits<int64_t>::min();
  EXPECT_EQ(saturating_add<uint64_t>(u64max, 1), u64max);
  EXPECT_EQ(saturating_sub<uint64_t>(1, 2), 0u);
  // The product is 2^66.
  EXPECT_EQ(saturating_mul<uint64_t>(1ull << 33, 1ull << 33), u64max);
  EXPECT_EQ(saturating_add<int64_t>(i64max, 1), i64max);
  EXPECT_EQ(saturating_add<int64_t>(i64min, -1), i64min);
  EXPECT_EQ(saturating_sub<int64_t>(i64min, 1), i64min);
  // Subtracting a negative number overflows upwards, so the sign of the second operand picks the
  // limit.
  EXPECT_EQ(saturating_sub<int64_t>(i64max, -1), i64max);
  // The true result, 2^63, is one too large. Equal signs select the maximum; in the next case the
  // signs differ and select the minimum.
  EXPECT_EQ(saturating_mul<int64_t>(i64min, -1), i64max);
  EXPECT_EQ(saturating_mul<int64_t>(i64max, -2), i64min);
  EXPECT_EQ(saturating_add<int32_t>(-5, 3), -2);
}

TEST(MulDiv, CarriesTheProductIn128Bits) {
  constexpr auto u64max = std::numeric_limits<uint64_t>::max();
  // The product needs 80 bits before the division brings it back to 64.
  EXPECT_EQ(static_cast<uint64_t>(mul_div(u64max, 48000, 48000)), u64max);
  EXPECT_EQ(static_cast<uint64_t>(mul_div(1ull << 62, 8, 16)), 1ull << 61);
  // The quotient itself is about 1.5 * 2^64, so it has to be clamped; a plain cast would wrap.
  EXPECT_EQ(saturate<uint64_t>(mul_div(u64max, 3, 2)), u64max);
  EXPECT_EQ(static_cast<uint64_t>(mul_div_nearest(3, 1, 2)), 2u);  // 1.5 -> 2
  EXPECT_EQ(static_cast<uint64_t>(mul_div_nearest(44100, 48000, 44100)), 48000u);
  // 7 * 44100 = 308700; adding half the divisor gives 332700, and dividing by 48000 leaves 6.
  EXPECT_EQ(static_cast<uint64_t>(mul_div_nearest(7, 44100, 48000)), 6u);  // 6.43
  EXPECT_EQ(saturate<int32_t>(static_cast<i128>(-1) << 40), std::numeric_limits<int32_t>::min());
}

}  // namespace
}  // namespace gw
