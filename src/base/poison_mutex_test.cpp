/*
 * Checks when a PoisonMutex becomes poisoned and what later callers then see, and that its guard
 * really excludes other threads. The mutex is not recursive, so the tests let one guard go before
 * taking the next on the same thread.
 */
#include "base/poison_mutex.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace gw {
namespace {

struct Counter {
  int value = 0;
};

void fail_while_holding(PoisonMutex<Counter>& m) {
  try {
    auto g = m.lock();
    g->value = 99;
    // Unwinding destroys the guard before the catch runs. It sees one exception in flight against
    // none at lock time, so it poisons the mutex and unlocks it.
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {}
}

TEST(PoisonMutex, HolderThatThrowsPoisonsIt) {
  PoisonMutex<Counter> m;
  {
    auto g = m.lock();
    g->value = 1;
  }
  EXPECT_FALSE(m.is_poisoned());

  fail_while_holding(m);
  EXPECT_TRUE(m.is_poisoned());

  // The failed call has released the lock, otherwise the next lock here would hang.
  auto failed = m.lock_or("local session state poisoned");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error_text(), "local session state poisoned");

  auto g = m.lock_ignoring_poison();
  EXPECT_TRUE(g.poisoned());
  EXPECT_EQ(g->value, 99);  // the half-done change is visible to those who carry on
}

TEST(PoisonMutex, ExceptionAlreadyInFlightAtLockTimeDoesNotPoison) {
  PoisonMutex<Counter> m;
  struct LocksDuringUnwind {
    PoisonMutex<Counter>& m;
    // One exception is already in flight when this locks and the count is unchanged at unlock, so
    // nothing is poisoned.
    ~LocksDuringUnwind() { m.lock()->value = 5; }
  };
  try {
    LocksDuringUnwind l{m};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {}
  EXPECT_FALSE(m.is_poisoned());
  EXPECT_EQ(m.lock()->value, 5);
}

TEST(PoisonMutex, ClearPoisonAndMovedGuardKeepTheLock) {
  PoisonMutex<Counter> m;
  fail_while_holding(m);
  m.clear_poison();
  auto r = m.lock_or("x poisoned");
  ASSERT_TRUE(r.ok());
  r.value()->value = 7;
  bool other_got_it = true;
  // Tried from a second thread because a thread must not try to lock a timed_mutex it already
  // holds.
  std::thread([&] { other_got_it = m.try_lock_for(std::chrono::milliseconds(1)).has_value(); }).join();
  EXPECT_FALSE(other_got_it);  // still held through the Result
}

TEST(PoisonMutex, SerialisesWriters) {
  PoisonMutex<Counter> m;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // The temporary guard lasts to the end of the statement, so the whole increment happens
      // under the lock.
      for (int i = 0; i < 1000; ++i) m.lock()->value++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(m.lock()->value, 4000);
}

}  // namespace
}  // namespace gw
