#include "base/clock.h"

#include <gtest/gtest.h>

namespace gw::clock {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

TEST(EpochMs, ConvertsAndClampsBefore1970) {
  EXPECT_EQ(epoch_ms(system_clock::time_point{}), 0.0);
  EXPECT_EQ(epoch_ms(system_clock::time_point{} - std::chrono::seconds(5)), 0.0);
  EXPECT_DOUBLE_EQ(epoch_ms(system_clock::time_point{} + std::chrono::microseconds(1'700'000'000'123'456)),
                   1'700'000'000'123.456);
}

TEST(NativeClock, AdvancesWithTheMonotonicClockOnly) {
  const Instant base = now();
  const NativeClock clock(1000.0, base);
  EXPECT_EQ(clock.at(base), 1000.0);
  EXPECT_DOUBLE_EQ(clock.at(base + std::chrono::microseconds(2500)), 1002.5);
  EXPECT_EQ(clock.at(base - milliseconds(10)), 1000.0);  // a reading before the base counts as no time
}

TEST(NativeClock, ProcessClockIsNearWallTimeAndNeverDecreases) {
  const double wall = epoch_ms(system_clock::now());
  const double a = native_now_ms();
  const double b = native_now_ms();
  EXPECT_LE(a, b);
  EXPECT_NEAR(a, wall, 5000.0);
}

TEST(ManualClock, MovesOnlyWhenAdvancedAndKeepsBothReadingsTogether) {
  const Instant base = now();
  ManualClock clock(5000.0, base);
  EXPECT_EQ(clock.now(), base);
  EXPECT_EQ(clock.native_now_ms(), 5000.0);
  clock.advance(std::chrono::microseconds(1500));
  clock.advance(milliseconds(2));
  EXPECT_EQ(clock.now(), base + std::chrono::microseconds(3500));
  EXPECT_DOUBLE_EQ(clock.native_now_ms(), 5003.5);
}

}  // namespace
}  // namespace gw::clock
