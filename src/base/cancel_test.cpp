/*
 * Checks how cancellation spreads through a token tree, how threads and tasks wait for it, and how
 * it cuts a running task short. The thread tests block directly on tokens, while the fixture
 * supplies a two-worker runtime for the coroutine tests. Short sleeps put a cancel after a wait
 * has begun; long limits only bound a failure.
 */
#include "base/cancel.h"

#include <gtest/gtest.h>

#include <thread>

namespace gw::rt {
namespace {

using namespace std::chrono_literals;

TEST(CancellationToken, CancellingAParentReachesEveryDescendantButNotUpwards) {
  CancellationToken root;
  auto child = root.child();
  auto grandchild = child.child();
  auto sibling = root.child();

  grandchild.cancel();
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(child.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());

  const CancellationToken copy = root;  // copies share the token
  // The walk down meets the grandchild already cancelled and stops there.
  copy.cancel();
  EXPECT_TRUE(root.is_cancelled());
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(sibling.is_cancelled());
  EXPECT_TRUE(root.child().is_cancelled());  // born cancelled
  root.cancel();                             // again: no effect
}

TEST(CancellationToken, PlainThreadsWaitWithALimit) {
  CancellationToken token;
  EXPECT_FALSE(token.wait_for(5ms));
  auto child = token.child();
  std::thread canceller([&] {
    std::this_thread::sleep_for(5ms);
    token.cancel();
  });
  // The child was made before the cancel, so the signal reaches it through the parent's list, long
  // before the 20 s limit.
  EXPECT_TRUE(child.wait_for(20s));
  child.wait();
  canceller.join();
}

class TokenInTasks : public ::testing::Test {
 protected:
  Runtime rt{{.worker_threads = 2}};
};

TEST_F(TokenInTasks, CancelledWakesWaitingTasks) {
  CancellationToken token;
  std::vector<TaskHandle<void>> waiters;
  // Each child token is a temporary and the parent links to it weakly; only the coroutine's own
  // reference keeps its node reachable for the cancel.
  for (int i = 0; i < 3; ++i) waiters.push_back(rt.spawn(token.child().cancelled()));
  EXPECT_FALSE(waiters[0].wait_for(5ms).has_value());
  std::thread([&] { token.cancel(); }).join();
  for (auto& w : waiters) EXPECT_TRUE(w.wait().ok());
  EXPECT_TRUE(rt.block_on(token.cancelled()).ok());  // already cancelled: at once
}

TEST_F(TokenInTasks, AbortingATaskThatWaitsOnATokenCancelsIt) {
  CancellationToken token;
  auto h = rt.spawn(token.cancelled());
  // Aborting ends the task alone; the token it waited on stays usable.
  h.abort();
  EXPECT_TRUE(h.wait().is_cancelled());
  EXPECT_FALSE(token.is_cancelled());
}

Task<int> after(Duration d, int v) {
  co_await sleep(d);
  co_return v;
}

TEST_F(TokenInTasks, UntilCancelledRacesTheTaskAgainstTheToken) {
  CancellationToken token;
  auto r = rt.block_on([](CancellationToken t) -> Task<std::string> {
    std::string out;
    auto done = co_await until_cancelled(t, after(1ms, 5));
    out += done ? std::to_string(*done) : "-";
    auto canceller = spawn([t]() -> Task<void> {
      co_await sleep(5ms);
      t.cancel();
    });
    // The one-hour sleep loses to the cancel after about 5 ms, so this adds "-".
    auto cut = co_await until_cancelled(t, after(1h, 6));
    out += cut ? std::to_string(*cut) : "-";
    // Both ready at once: the cancellation wins.
    out += co_await until_cancelled(t, sleep(0ms)) ? "done" : "cancelled";
    (void)co_await canceller.join();
    co_return out;
  }(token));
  // "5" from the finished task, "-" from the cut one, "cancelled" from the last call, which
  // returns before any race because the token is already cancelled.
  EXPECT_EQ(r.value(), "5-cancelled");
}

}  // namespace
}  // namespace gw::rt
