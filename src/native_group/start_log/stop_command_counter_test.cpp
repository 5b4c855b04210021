/*
 * Checks that numbering starts from the clock's whole milliseconds, then counts on by one without
 * reading the time again, and that threads sharing one counter get no number twice.
 */
#include "native_group/start_log/stop_command_counter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace gw::native_group {
namespace {

// The instant passed lies an hour ahead of the test; the exact values expected below rely on such
// a clock reading `ms` unchanged.
clock::NativeClock frozen_at(double ms) { return clock::NativeClock(ms, clock::now() + std::chrono::hours(1)); }

TEST(StopCommandCounter, StartsFromTheNativeTimeAtFirstUse) {
  StopCommandCounter counter;
  EXPECT_EQ(counter.next(frozen_at(1718000000123.9)), 1718000000123u);
  EXPECT_EQ(counter.next(frozen_at(5)), 1718000000124u);  // later calls only count on

  // A restarted process numbers on from where time has moved, past every earlier number.
  StopCommandCounter restarted;
  EXPECT_GT(restarted.next(frozen_at(1718000000500.0)), 1718000000124u);

  // A reading below 1 starts at 1, because the counter keeps 0 to mean that no number was given
  // yet.
  StopCommandCounter before_1970;
  EXPECT_EQ(before_1970.next(frozen_at(0)), 1u);
  EXPECT_EQ(before_1970.next(frozen_at(0)), 2u);
}

TEST(StopCommandCounter, EveryCallerGetsItsOwnNumber) {
  StopCommandCounter counter;
  const clock::NativeClock clock = frozen_at(1000);
  constexpr int kThreads = 8, kEach = 500;
  // Sized before the threads start, so each one appends to its own vector and needs no lock.
  std::vector<std::vector<std::uint64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) got[t].push_back(counter.next(clock));
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::uint64_t> all;
  for (const auto& g : got) all.insert(all.end(), g.begin(), g.end());
  std::sort(all.begin(), all.end());
  // 4000 numbers from 1000 to 4999 without a repeat leave no gap either, so no failed exchange
  // used up a number.
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(all.front(), 1000u);
  EXPECT_EQ(all.back(), 1000u + kThreads * kEach - 1);
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

}  // namespace
}  // namespace gw::native_group
