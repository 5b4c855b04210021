/*
 * Tests the deadline check, the life of numbered probes, the limits on samples and the choice of
 * the offset estimate. Apart from the deadline test, all times are plain millisecond values handed
 * to the set, so the expected offsets can be worked out by hand and compared exactly.
 */
#include "native_group/clock/clock_probes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

namespace gw::native_group {
namespace {

TEST(DeadlinePassed, OnlyOnceTheClockIsStrictlyPast) {
  // A base in the future holds the reading at exactly the epoch base.
  const clock::NativeClock frozen(5000.0, clock::now() + std::chrono::hours(1));
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double deadline;
    bool passed;
  };
  // The clock reads 5000, and equality does not count as past. NaN gives false because every
  // comparison with it is false.
  const Case cases[] = {{5000, false}, {4999.999, true}, {5000.001, false}, {NAN, false}, {inf, false}, {-inf, true}};
  for (const auto& c : cases) EXPECT_EQ(deadline_passed(frozen, c.deadline), c.passed) << c.deadline;

  // Each member reads its own clock: 2.5 s ahead, a deadline 2 s away has passed.
  const clock::NativeClock local(clock::native_now_ms(), clock::now());
  const clock::NativeClock ahead(clock::native_now_ms() + 2500, clock::now());
  // The second clock is already about 500 ms beyond this deadline, while the first has 2 s left,
  // which leaves room for a slow test run.
  const double deadline = local.now_ms() + 2000;
  EXPECT_FALSE(deadline_passed(local, deadline));
  EXPECT_TRUE(deadline_passed(ahead, deadline));
}

TEST(ClockProbeSet, NumbersProbesAndForgetsUnansweredOnesAtEight) {
  ClockProbeSet set;
  EXPECT_EQ(set.start_probe(0), 1u);
  EXPECT_EQ(set.start_probe(0), 2u);
  // Six more make eight waiting. The ninth start then clears them all before storing its own, so
  // one is left and the numbering still goes on to 9.
  for (int i = 0; i < 6; ++i) set.start_probe(0);
  EXPECT_EQ(set.pending_probes(), 8u);
  EXPECT_EQ(set.start_probe(100), 9u);
  EXPECT_EQ(set.pending_probes(), 1u);
  for (std::uint64_t old = 1; old <= 8; ++old) EXPECT_EQ(set.take_probe(old, 110, 2605), std::nullopt) << old;
  EXPECT_TRUE(set.samples().empty());
  EXPECT_EQ(set.take_probe(9, 110, 2605), 2500.0);  // 2605 - midpoint of 100 and 110
  EXPECT_EQ(set.pending_probes(), 0u);
}

TEST(ClockProbeSet, UnknownRepliesChangeNothingAndRejectedOnesStillUseUpTheProbe) {
  ClockProbeSet set;
  const auto probe = set.start_probe(1000);
  // The midpoint of 1000 and 1010 is 1005, and 3505 - 1005 = 2500.
  ASSERT_EQ(set.take_probe(probe, 1010, 3505), 2500.0);
  EXPECT_EQ(set.take_probe(probe, 1010, 9999), std::nullopt);  // answered already
  EXPECT_EQ(set.take_probe(77, 1010, 9999), std::nullopt);
  EXPECT_EQ(set.samples().size(), 1u);

  const auto late = set.start_probe(2000);
  // The round trip is 10000.5 ms, just over the limit. The probe is taken out all the same, so
  // nothing is pending afterwards.
  EXPECT_EQ(set.take_probe(late, 12000.5, 0), std::nullopt);
  EXPECT_EQ(set.pending_probes(), 0u);
  EXPECT_EQ(set.samples().size(), 1u);
}

TEST(ClockProbeSet, AcceptsRoundTripsFromZeroToTenSeconds) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double send, receive, peer;
    std::optional<double> offset;
  };
  // A round trip of 0 is valid and an offset may be negative: 500 - 1000 = -500. With a peer time
  // of 1.7e308 the half round trip of 5 is lost in rounding, so the offset equals the peer time.
  const Case cases[] = {
      {1000, 1010, 3505, 2500},
      {1000, 1000, 500, -500},
      {0, 10000, 5000, 0},
      {0, 10000.001, 5000, std::nullopt},
      {1000, 999.999, 1000, std::nullopt},
      {NAN, 1000, 1000, std::nullopt},
      {1000, 1000, inf, std::nullopt},
      {-inf, 1000, 1000, std::nullopt},
      {0, 10, 1.7e308, 1.7e308},
      {-1.7e308, -1.7e308, 1.7e308, std::nullopt},  // the offset overflows
  };
  for (const auto& c : cases) {
    ClockProbeSet set;
    EXPECT_EQ(set.add_sample(c.send, c.receive, c.peer), c.offset) << c.send << " " << c.receive << " " << c.peer;
    // Each case has a fresh set, so a rejected sample must leave it empty.
    EXPECT_EQ(set.samples().size(), c.offset ? 1u : 0u);
  }
}

TEST(ClockProbeSet, EstimateIsTheFastestOfTheNewestEight) {
  ClockProbeSet ties;
  ties.add_sample(0, 40, 100);                       // offset 80
  ties.add_sample(100, 120, 300);                    // offset 190
  EXPECT_EQ(ties.add_sample(200, 220, 450), 240.0);  // equal round trip: the newest wins
  EXPECT_EQ(ties.add_sample(300, 330, 0), 240.0);    // a slower sample does not move it

  ClockProbeSet window;
  EXPECT_EQ(window.add_sample(0, 1, 10.5), 10.0);  // the fastest, and the first
  // Each of these takes 5 ms and has offset 52.5 - 2.5 = 50, so the first sample, at 1 ms, stays
  // the best while the window fills to eight. The ninth takes 6 ms with offset 97 and therefore
  // loses to them.
  for (int i = 1; i <= 7; ++i) EXPECT_EQ(window.add_sample(i * 100, i * 100 + 5, i * 100 + 52.5), 10.0) << i;
  // The ninth sample pushes the fastest out; the estimate falls back to the best of the others.
  EXPECT_EQ(window.add_sample(900, 906, 1000), 50.0);
  EXPECT_EQ(window.samples().size(), 8u);
}

TEST(TakePendingPing, RemovesTheFirstMatchOnly) {
  std::deque<std::uint64_t> pings{5, 7, 5};
  // Only the front 5 goes; the second one still waits for a reply of its own.
  EXPECT_TRUE(take_pending_ping(pings, 5));
  EXPECT_EQ(pings, (std::deque<std::uint64_t>{7, 5}));
  EXPECT_FALSE(take_pending_ping(pings, 9));
  EXPECT_EQ(pings, (std::deque<std::uint64_t>{7, 5}));
}

}  // namespace
}  // namespace gw::native_group
