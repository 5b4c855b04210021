#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "ab_host/ab_host_core.h"
#include "ab_host/testing/ab_host_test_support.h"

namespace gw::ab_host {
namespace {

using namespace testing;

class ConnectionLock : public ::testing::TestWithParam<Transport> {};

// Each caller gets its own reply or, after its lock wait, the busy answer; how long that takes is the
// benchmarks' business.
TEST_P(ConnectionLock, CallersTakeTurnsAndEachGetsItsOwnReplyOrTheBusyAnswer) {
  constexpr int kCallers = 8;
  constexpr int kCalls = 6;
  StandInConfig config;
  for (int i = 0; i < kCallers; ++i) config.targets.push_back({"t" + std::to_string(i), "", ""});
  // Late replies make the callers pile up: with seven of them ahead, one caller would wait about 7
  // x 40 = 280 ms, close to the lock wait below.
  config.faults.push_back({.command = "control", .kind = FaultKind::Late, .delay_ms = 40});
  auto standin = start_standin(config);
  ASSERT_TRUE(standin);
  CompanionSettings settings = quick_settings(standin->port());
  settings.lock_wait = milliseconds(300);  // short enough that some callers give up
  const std::shared_ptr<AbHostCore> shared = companion_core(settings, GetParam(), standin);
  AbHostCore& core = *shared;

  std::mutex mu;
  int answered = 0;
  int busy = 0;
  std::vector<std::string> problems;
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    // The target is captured by value because `i` changes while the threads run.
    callers.emplace_back([&, target = "t" + std::to_string(i)] {
      for (int n = 0; n < kCalls; ++n) {
        PreparedOutcome done = core.request_prepared(
            json::Value{{"ccs", json::Value::array()}, {"command", "control"}, {"targetId", target}});
        // Taken after the request has returned, so this mutex does not itself make the callers
        // take turns.
        std::lock_guard lock(mu);
        if (done.is_reply()) {
          ++answered;
          // A reply read by the wrong caller would name another target.
          if (done.reply().targetId != target) problems.push_back(target + " got " + done.reply().targetId);
        } else if (!done.is_superseded() && done.error_text() == kBusyText) {
          ++busy;
        } else {
          problems.push_back(target + ": " + (done.is_superseded() ? "superseded" : done.error_text()));
        }
      }
    });
  }
  for (std::thread& t : callers) t.join();

  EXPECT_EQ(problems, std::vector<std::string>{});
  EXPECT_EQ(answered + busy, kCallers * kCalls);
  EXPECT_GT(answered, 0);
  EXPECT_EQ(standin->requests().size(), static_cast<std::size_t>(answered));
  EXPECT_EQ(standin->most_in_flight(), 1);
  EXPECT_EQ(standin->connections(), 1u);
  EXPECT_EQ(standin->violations(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Transports, ConnectionLock, ::testing::Values(Transport::Loopback, Transport::InMemory),
                         transport_name);

}  // namespace
}  // namespace gw::ab_host
