/*
 * Checks the conversion to Unix milliseconds, native time and the manual clock. Apart from the
 * process-wide clock, the readings are computed from a fixed base, so the expected values are
 * exact and no test sleeps. Waiters append their names to a shared list, which shows both who was
 * woken and in what order.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
  // 2500 microseconds are 2.5 ms on top of the base of 1000.
  EXPECT_DOUBLE_EQ(clock.at(base + std::chrono::microseconds(2500)), 1002.5);
  EXPECT_EQ(clock.at(base - milliseconds(10)), 1000.0);  // a reading before the base counts as no time
}

TEST(NativeClock, ProcessClockIsNearWallTimeAndNeverDecreases) {
  const double wall = epoch_ms(system_clock::now());
  const double a = native_now_ms();
  const double b = native_now_ms();
  EXPECT_LE(a, b);
  // The process-wide base may date from an earlier call, and the wall clock may have been adjusted
  // since, so only rough agreement is required.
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
  // The two advances add up: 1.5 ms and 2 ms make 5003.5.
  EXPECT_DOUBLE_EQ(clock.native_now_ms(), 5003.5);
}

TEST(ManualClock, WakesEachWaiterOnceTheClockReachesItsInstantInDeadlineOrder) {
  const Instant base = now();
  ManualClock clock(0.0, base);
  auto waiters = clock.waiters();
  std::vector<std::string> woken;
  // Registered with the later deadline first, so the order seen below comes from the deadlines and
  // not from the calls.
  waiters->add(base + std::chrono::seconds(30), [&] { woken.push_back("30s"); });
  waiters->add(base + std::chrono::seconds(2), [&] { woken.push_back("2s"); });
  const auto dropped = waiters->add(base + std::chrono::seconds(5), [&] { woken.push_back("dropped"); });
  waiters->remove(dropped);
  EXPECT_EQ(waiters->add(base, [&] { woken.push_back("due"); }), 0u);  // already reached: at once
  EXPECT_EQ(woken, std::vector<std::string>{"due"});
  // Neither the removed waiter nor the one woken at once is listed.
  EXPECT_EQ(clock.deadlines(), (std::vector<Instant>{base + std::chrono::seconds(2), base + std::chrono::seconds(30)}));

  // At 29 s only the 2 s deadline has passed; the next step reaches 29.999 s, and the one after
  // exactly 30 s, which already counts as reached.
  clock.advance(std::chrono::seconds(29));
  EXPECT_EQ(woken, (std::vector<std::string>{"due", "2s"}));
  clock.advance(milliseconds(999));
  EXPECT_EQ(clock.waiting(), 1u);  // a millisecond short of 30 s
  clock.advance(milliseconds(1));
  EXPECT_EQ(woken, (std::vector<std::string>{"due", "2s", "30s"}));
  EXPECT_EQ(clock.waiting(), 0u);
  // Woken waiters have left the map, so a further advance finds nothing to call.
  clock.advance(std::chrono::hours(1));
  EXPECT_EQ(woken.size(), 3u);  // each once
}

}  // namespace
}  // namespace gw::clock
