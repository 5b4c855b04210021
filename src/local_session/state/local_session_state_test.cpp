/*
 * Drives the operation functions through block_on, against real tasks on a two-thread runtime.
 * Each session's tasks sleep until its token fires and then record their end, so the recorded
 * count shows whether a stop really waited for them.
 */
#include "local_session/state/local_session_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <vector>

namespace gw::local_session {
namespace {

using namespace std::chrono_literals;

class SessionOperations : public ::testing::Test {
 protected:
  // A session whose tasks run until its token fires; each notes in `ended` that it ended, and the one at
  // `panicking` then throws.
  ActiveSession session(std::size_t tasks, std::shared_ptr<std::vector<int>> ended, int panicking = -1) {
    // The role is only filler: the receiving half of the channel is dropped at once, and no test
    // sends a line.
    ActiveSession s{{},
                    PeerLink{rt::unbounded_channel<std::string>().first, std::make_shared<PoisonMutex<bool>>(true)},
                    rt::CancellationToken()};
    for (std::size_t i = 0; i < tasks; ++i) {
      s.tasks.push_back(
          runtime.spawn([token = s.token, ended, i = static_cast<int>(i), panicking, mu = mu]() -> rt::Task<void> {
            // Nothing reaches `ended` before the token fires, so an entry there proves that the
            // session was stopped.
            co_await token.cancelled();
            {
              std::lock_guard l(*mu);
              ended->push_back(i);
            }
            // Thrown after the entry is made, so a failing task still counts as ended.
            if (i == panicking) throw std::runtime_error("task failed");
          }));
    }
    return s;
  }

  // Declared before `state`, so it is destroyed after it.
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2}};
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  LocalSessionState state;
};

TEST_F(SessionOperations, NumbersStartAtOneAndALeaveWithoutSessionOnlyCounts) {
  EXPECT_EQ(runtime.block_on(begin_operation(state)).value(), 1u);
  EXPECT_EQ(runtime.block_on(begin_operation(state)).value(), 2u);
  EXPECT_FALSE(state.slot.lock()->has_value());
}

TEST_F(SessionOperations, ANewOperationStopsTheSessionAndWaitsForAllItsTasks) {
  auto ended = std::make_shared<std::vector<int>>();
  const std::uint64_t first = runtime.block_on(begin_operation(state)).value();
  // Task 1 of 0 to 2 throws. Since joins run in order, task 2 is still to be awaited when that
  // failure arrives.
  ASSERT_TRUE(runtime.block_on(ensure_operation_current(state, session(3, ended, 1), first)).value().ok());
  EXPECT_TRUE(state.slot.lock()->has_value());

  const std::uint64_t second = runtime.block_on(begin_operation(state)).value();
  EXPECT_EQ(second, first + 1);
  // Every task ended (the one that failed too) before the operation went on.
  std::lock_guard l(*mu);
  // Only the count is compared, because one token wakes all three tasks and their order is not
  // fixed.
  EXPECT_EQ(ended->size(), 3u);
  EXPECT_FALSE(state.slot.lock()->has_value());
}

TEST_F(SessionOperations, ASupersededSetUpIsStoppedAndRefused) {
  auto ended = std::make_shared<std::vector<int>>();
  const std::uint64_t join = runtime.block_on(begin_operation(state)).value();
  const std::uint64_t leave = runtime.block_on(begin_operation(state)).value();
  // The counter stands at 2 while this session comes with 1, so it is stopped instead of
  // installed.
  auto r = runtime.block_on(ensure_operation_current(state, session(2, ended), join)).value();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error_text(), "Подключение группы отменено");
  {
    std::lock_guard l(*mu);
    EXPECT_EQ(ended->size(), 2u);
  }
  EXPECT_FALSE(state.slot.lock()->has_value());
  EXPECT_EQ(state.operation.load(), leave);
}

TEST_F(SessionOperations, APoisonedSlotDoesNotStopAnOperation) {
  try {
    auto guard = state.slot.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {}
  const std::uint64_t n = runtime.block_on(begin_operation(state)).value();
  // With zero tasks nothing touches the null `ended`.
  EXPECT_TRUE(runtime.block_on(ensure_operation_current(state, session(0, nullptr), n)).value().ok());
}

// Pins defaults from the header; changing one of these there means changing it here too.
TEST(LanTimings, ProductionValues) {
  const LanTimings t;
  EXPECT_EQ(t.discovery_port, 47821);
  EXPECT_EQ(t.write_limit, 2s);
  EXPECT_EQ(t.hello_limit, 5s);
  EXPECT_EQ(t.ping_period, 2s);
  EXPECT_EQ(t.silence_limit, 6s);
  EXPECT_EQ(t.accept_error_pause, 50ms);
}

}  // namespace
}  // namespace gw::local_session
