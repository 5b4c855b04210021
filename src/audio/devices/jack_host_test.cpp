#include "audio/devices/jack_host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace gw::audio::devices::detail {
namespace {

using namespace std::chrono_literals;

struct Dating {
  std::string name;
  std::uint64_t server_now_us;
  std::uint64_t cycle_start_us;
  std::uint64_t period_us;
  std::chrono::nanoseconds before_now;  // how long before our reading the block is dated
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
      {"estimate more than a cycle ahead is no reading", 5'000'000, 5'200'000, 5'333, 0ns},
      {"a cycle start a second old is no reading", 6'000'001, 5'000'000, 5'333, 0ns},
      {"no cycle yet", 5'000'000, 0, 5'333, 0ns},
  };
  for (const Dating& c : cases) {
    EXPECT_EQ(now - jack_cycle_start(now, c.server_now_us, c.cycle_start_us, c.period_us), c.before_now) << c.name;
  }
}

}  // namespace
}  // namespace gw::audio::devices::detail
