#include "audio/devices/cycle_dating.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace gw::audio::devices {
namespace {

using namespace std::chrono_literals;

struct Dating {
  std::string name;
  std::uint64_t server_now_us;
  std::uint64_t cycle_start_us;
  std::uint64_t period_us;
  std::optional<std::chrono::nanoseconds> before_now;  // how long before our reading the block is dated
};

TEST(JackCycleStart, DatesABlockByItsCycleOnOurClock) {
  const clock::Instant now = clock::now();
  // The server's clock may be another than ours: only the age of the cycle on it counts.
  const Dating cases[] = {
      {"process call right at the cycle's start", 5'000'000, 5'000'000, 5'333, 0ns},
      {"process call that ran 3 ms into its cycle", 5'003'000, 5'000'000, 5'333, 3ms},
      {"server running 40 ms behind its timeline", 5'040'000, 5'000'000, 5'333, 40ms},
      {"server clock far from ours", 9'000'000'000'250, 9'000'000'000'000, 5'333, 250us},
      {"estimate a little ahead of the server's now", 5'000'000, 5'000'030, 5'333, -30us},
      {"estimate more than a cycle ahead is no reading", 5'000'000, 5'200'000, 5'333, std::nullopt},
      {"a cycle start a second old is no reading", 6'000'001, 5'000'000, 5'333, std::nullopt},
      {"no cycle yet", 5'000'000, 0, 5'333, std::nullopt},
  };
  for (const Dating& c : cases) {
    const auto dated = jack_cycle_start(now, c.server_now_us, c.cycle_start_us, c.period_us);
    ASSERT_EQ(dated.has_value(), c.before_now.has_value()) << c.name;
    if (dated) EXPECT_EQ(now - *dated, *c.before_now) << c.name;
  }
}

constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kFrames = 256;
// A cycle of 256 frames at 48 kHz as the server's microsecond clock gives it.
constexpr auto kLength = std::chrono::microseconds(5'333);

// One process call: when it ran on our clock and on the server's (both from the test's zero), what the
// server said of its cycle (its start, the next one's, its frame time), and the date the block must get
// (from the test's zero; none: only the rule that a block never goes out before the one before has played
// out is checked).
struct Call {
  std::chrono::microseconds now;
  std::optional<std::chrono::microseconds> cycle_start;  // none: no cycle times at all
  std::uint32_t frame;
  std::optional<std::chrono::nanoseconds> dated;
  std::chrono::microseconds length = kLength;  // the next cycle's start less this one's
};

struct Sequence {
  std::string name;
  std::vector<Call> calls;
};

TEST(CycleDating, DatesFollowTheFramesAndNeverGoBack) {
  const clock::Instant zero = clock::now();
  // The server's clock stands 9'000 s from ours.
  constexpr std::uint64_t kServerZeroUs = 9'000'000'000;
  const auto at = [](std::chrono::microseconds t) { return std::chrono::nanoseconds(t); };
  const Sequence cases[] = {
      {"a server running on time",
       {{70us, 0us, 1000, at(0us)}, {5'404us, 5'333us, 1256, at(5'333us)}, {10'737us, 10'667us, 1512, at(10'667us)}}},
      // Seen on a loaded machine: a start estimated 200 ms ahead (no reading: the call's own instant),
      // then a start on a server 10 ms behind its own timeline, which put the block before the one before.
      {"an estimate gone astray, then one from a server behind its timeline",
       {{5'000us, 205'000us, 1000, at(5'000us)}, {10'400us, 400us, 1256, at(10'333us)}}},
      {"a cycle our client missed: the block goes out two periods on",
       {{70us, 0us, 1000, at(0us)}, {10'740us, 10'666us, 1512, at(10'666us)}}},
      {"one cycle's start put 11 ms late, the next back on the timeline",
       {{70us, 0us, 1000, at(0us)},
        {16'300us, 16'200us, 1256, at(5'333us)},
        {16'420us, 10'667us, 1512, at(10'667us)},
        {16'500us, 16'000us, 1768, at(16'000us)}}},
      {"a stalled server starts again 20 ms later: its timeline moved on",
       {{70us, 0us, 1000, at(0us)},
        {25'400us, 25'333us, 1256, at(5'333us)},
        {30'740us, 30'667us, 1512, at(30'667us)},
        {36'070us, 36'000us, 1768, at(36'000us)}}},
      {"a server drifting within the tolerance is followed",
       {{70us, 0us, 1000, at(0us)}, {5'600us, 5'533us, 1256, at(5'533us)}, {11'100us, 11'000us, 1512, at(11'000us)}}},
      {"a server whose cycles last a little less than their frames at the nominal rate is followed",
       {{70us, 0us, 1000, at(0us), 5'320us},
        {5'390us, 5'320us, 1256, at(5'320us), 5'320us},
        {10'710us, 10'640us, 1512, at(10'640us), 5'320us}}},
      {"a loaded server whose cycles run 1.4 % long is followed",
       {{70us, 0us, 1000, at(0us), 5'408us},
        {5'500us, 5'408us, 1256, at(5'408us), 5'408us},
        {10'900us, 10'816us, 1512, at(10'816us), 5'408us},
        {16'300us, 16'224us, 1768, at(16'224us), 5'408us}}},
      {"a start estimated a little early never puts the block before the one before has played",
       {{70us, 0us, 1000, at(0us)}, {5'370us, 5'000us, 1256, at(5'333us)}}},
      {"a length of the cycle far off its frames is not taken",
       {{70us, 0us, 1000, at(0us), 90'000us}, {5'404us, 5'000us, 1256, std::chrono::nanoseconds(5'333'333)}}},
      {"no cycle times: the call's own instant, never before the block before has played",
       {{70us, 0us, 1000, at(0us)},
        {2'000us, std::nullopt, 0, at(5'333us)},
        {12'000us, std::nullopt, 0, at(12'000us)}}},
      // Seen on a loaded machine: a client that missed a cycle is called twice, both calls reading the
      // cycle it catches up to.
      {"a cycle called for twice: both calls' blocks are dated by it",
       {{70us, 0us, 1000, at(0us)},
        {10'740us, 10'666us, 1512, at(10'666us)},
        {10'750us, 10'666us, 1512, at(10'666us)},
        {16'100us, 16'000us, 1768, at(16'000us)}}},
      {"after an xrun, times that count no cycle: the server's timeline moved on",
       {{70us, 0us, 1000, at(0us)},
        {7'000us, 6'900us, 1000, at(0us), -1'000us},
        {12'100us, 12'000us, 1256, at(5'333us)},
        {17'400us, 17'333us, 1512, at(17'333us)}}},
      {"a frame count started again: the server's estimate",
       {{70us, 0us, 1000, at(0us)}, {20'070us, 20'000us, 5, at(20'000us)}}},
  };
  // Dates never go back, and a block goes out once the one before has played out, by the length the server
  // gave that cycle; a second call for one cycle (its frame time where it stood) shares the first's date.
  for (const Sequence& s : cases) {
    CycleDating dating;
    std::optional<clock::Instant> before;
    std::optional<clock::Instant> played_out;
    std::optional<std::uint32_t> frame_before;
    for (size_t k = 0; k < s.calls.size(); ++k) {
      const Call& c = s.calls[k];
      CycleReading reading;
      if (c.cycle_start) {
        const std::uint64_t start = kServerZeroUs + static_cast<std::uint64_t>(c.cycle_start->count());
        reading = {true, kServerZeroUs + static_cast<std::uint64_t>(c.now.count()), start,
                   start + static_cast<std::uint64_t>(c.length.count()), c.frame};
      }
      const clock::Instant dated = dating.date(zero + c.now, reading, kFrames, kRate);
      const bool repeat = c.cycle_start && frame_before == c.frame;
      if (repeat) {
        EXPECT_EQ(dated - zero, *before - zero) << s.name << ", call " << k;
      } else {
        if (played_out) EXPECT_GE(dated - zero, *played_out - zero) << s.name << ", call " << k;
        const bool told = c.cycle_start && c.length > 0us && c.length < 6ms;
        played_out = dated + (told ? std::chrono::nanoseconds(c.length) : std::chrono::nanoseconds(5'333'333));
        before = dated;
      }
      if (c.dated) EXPECT_EQ(dated - zero, *c.dated) << s.name << ", call " << k;
      if (c.cycle_start) frame_before = c.frame;
    }
  }
}

}  // namespace
}  // namespace gw::audio::devices
