/*
 * Exercises the coroutine runtime from the outside: tasks and blocking jobs go in, and the outcome
 * is read through a handle, block_on or run_on_current_thread. Three small coroutines stand for
 * success, failure and endless waiting, and later tests combine them with a timeout, a select or
 * an abort. Timing tests on the manual clock first wait until the task is registered as a sleeper
 * and then advance the clock, so their instants can be compared exactly. Tests that need a special
 * pool size or that shut the runtime down build their own Runtime.
 */
#include "base/runtime.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "base/channel.h"

namespace gw::rt {
namespace {

using namespace std::chrono_literals;

class RuntimeTest : public ::testing::Test {
 protected:
  Runtime rt{{.worker_threads = 2, .max_blocking_threads = 4}};
};

Task<int> answer() { co_return 42; }
// Suspends before it throws, so the exception appears after a resume and not in the first step.
Task<int> fails() {
  co_await sleep(1ms);
  throw std::runtime_error("boom");
}
// Too long to finish in a test: it ends by an abort or by losing to a deadline or to another task.
Task<int> sleeps_long() {
  co_await sleep(1h);
  co_return 1;
}

TEST_F(RuntimeTest, OutcomesTellValueFailureAndCancellationApart) {
  auto ok = rt.spawn(answer());
  auto failed = rt.spawn(fails());
  auto cancelled = rt.spawn(sleeps_long());
  cancelled.abort();

  auto r1 = ok.wait();
  ASSERT_TRUE(r1.ok());
  EXPECT_EQ(r1.value(), 42);

  auto r2 = failed.wait();
  ASSERT_TRUE(r2.is_panic());
  EXPECT_EQ(r2.error_text(), "task " + std::to_string(failed.id()) + " panicked");
  EXPECT_EQ(std::move(r2).into_result().error_text(), "task " + std::to_string(failed.id()) + " panicked");

  auto r3 = cancelled.wait();
  ASSERT_TRUE(r3.is_cancelled());
  EXPECT_EQ(r3.error_text(), "task " + std::to_string(cancelled.id()) + " was cancelled");
}

TEST_F(RuntimeTest, HandlesAreAwaitedInAnyOrderWhateverTheirOutcome) {
  auto coordinator = rt.spawn([&]() -> Task<std::string> {
    std::vector<TaskHandle<int>> handles;
    handles.push_back(spawn(answer()));
    handles.push_back(spawn(fails()));
    handles.push_back(spawn(sleeps_long()));
    handles[2].abort();
    std::string seen;
    for (auto it = handles.rbegin(); it != handles.rend(); ++it) {  // the slow one first
      auto r = co_await it->join();
      seen += r.ok() ? std::to_string(r.value()) : r.is_panic() ? "P" : "C";
    }
    co_return seen;
  });
  auto r = coordinator.wait();
  ASSERT_TRUE(r.ok()) << r.error_text();
  // Read backwards: the aborted task gives C, the failed one P, the first one 42.
  EXPECT_EQ(r.value(), "CP42");
}

// If run_blocking kept the single worker busy, the sender could not run, recv_for would give up
// after 10 s and the waiter would return -1.
TEST_F(RuntimeTest, BlockingJobDoesNotHoldAWorker) {
  Runtime single{{.worker_threads = 1}};
  auto [tx, rx] = oneshot<int>();
  // The job waits for a value that only another task, on the one worker, can send.
  auto waiter = single.spawn([rx = std::move(rx)]() mutable -> Task<int> {
    auto job = [rx = std::move(rx)]() mutable { return rx.recv_for(10s); };
    auto r = co_await run_blocking(std::move(job));
    co_return r.ok() && r.value().ok() ? r.value().value() : -1;
  });
  auto sender = single.spawn([tx = std::move(tx)]() mutable -> Task<void> {
    co_await sleep(5ms);
    tx.send(7);
  });
  // Longer than the job's own 10 s limit, so a blocked worker shows as -1 and not as a missing
  // result.
  auto r = waiter.wait_for(20s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->value(), 7);
  EXPECT_TRUE(sender.wait().ok());
}

TEST_F(RuntimeTest, BlockingJobOutcomes) {
  auto thrown = rt.spawn_blocking([]() -> int { throw std::logic_error("bad"); });
  auto r = thrown.wait();
  ASSERT_TRUE(r.is_panic());
  EXPECT_EQ(r.error_text(), "task " + std::to_string(thrown.id()) + " panicked");

  auto fine = rt.spawn_blocking([] { return std::string("done"); });
  EXPECT_EQ(fine.wait().value(), "done");

  EXPECT_TRUE(rt.spawn_blocking([] {}).wait().ok());
}

TEST(RuntimeBlockingPool, JobDroppedBeforeItRanIsCancelled) {
  Runtime rt{{.worker_threads = 1, .max_blocking_threads = 1}};
  std::promise<void> release, started;
  auto gate = release.get_future().share();
  auto busy = rt.spawn_blocking([gate, &started] {
    started.set_value();
    gate.wait();
  });
  // The busy job must hold the pool's one thread before the others are queued; otherwise they
  // could run, or shutdown could drop it.
  started.get_future().wait();
  bool ran_aborted = false, ran_dropped = false;
  auto aborted = rt.spawn_blocking([&] { ran_aborted = true; });
  auto dropped = rt.spawn_blocking([&] { ran_dropped = true; });
  aborted.abort();

  // On its own thread because shutdown waits for the busy job, which waits for `release`, set
  // below; a call from here would deadlock.
  std::thread stopper([&] { rt.shutdown(); });  // drops the queued job, then waits for the running one
  auto d = dropped.wait();
  release.set_value();
  stopper.join();

  EXPECT_TRUE(busy.wait().ok());
  auto a = aborted.wait();
  EXPECT_EQ(a.error_text(), "task " + std::to_string(aborted.id()) + " was cancelled");
  EXPECT_EQ(d.error_text(), "task " + std::to_string(dropped.id()) + " was cancelled");
  EXPECT_FALSE(ran_aborted);
  EXPECT_FALSE(ran_dropped);
  // Work handed in after shutdown still gets a handle, and its outcome is cancelled.
  EXPECT_TRUE(rt.spawn_blocking([] {}).wait().is_cancelled());
  EXPECT_TRUE(rt.spawn(answer()).wait().is_cancelled());
}

TEST_F(RuntimeTest, RunBlockingInsideATaskGivesTheJobsOutcome) {
  auto r = rt.block_on([]() -> Task<std::string> {
    auto ok = co_await run_blocking([] { return 5; });
    // A thrown int, not derived from std::exception, counts as a panic too.
    auto bad = co_await run_blocking([]() -> int { throw 1; });
    co_return std::to_string(ok.value()) + "|" + (bad.is_panic() ? "panicked" : "?");
  }());
  EXPECT_EQ(r.value(), "5|panicked");
}

TEST_F(RuntimeTest, TimeoutGivesTheValueOrDeadlineElapsed) {
  auto r = rt.block_on([]() -> Task<std::string> {
    Result<int> fast = co_await timeout(10s, answer());
    Result<int> slow = co_await timeout(10ms, sleeps_long());
    Status slow_void = co_await timeout(10ms, sleep(1h));
    // A value type without a default constructor.
    Result<Result<int>> nested = co_await timeout(10s, []() -> Task<Result<int>> { co_return err("inner"); }());
    co_return std::to_string(fast.value()) + "|" + slow.error_text() + "|" + slow_void.error_text() + "|" +
        nested.value().error_text();
  }());
  EXPECT_EQ(r.value(), "42|deadline has elapsed|deadline has elapsed|inner");
}

TEST_F(RuntimeTest, AnElapsedDeadlineIsToldApartByItsKind) {
  auto r = rt.block_on([]() -> Task<std::pair<ErrorKind, ErrorKind>> {
    Status slow = co_await timeout(10ms, sleep(1h));
    // The outer Result is ok here: the failure is the task's own and keeps its kind Other, so it
    // cannot pass for a timeout.
    Result<Result<int>> failed_inside = co_await timeout(10s, []() -> Task<Result<int>> { co_return err("x"); }());
    co_return std::pair{slow.error().kind, failed_inside.value().error().kind};
  }());
  EXPECT_EQ(r.value(), std::pair(ErrorKind::TimedOut, ErrorKind::Other));
}

TEST_F(RuntimeTest, IntervalSkipsLateTicks) {
  // Long enough that a loaded machine delivers the first tick before the second is due.
  constexpr auto kPeriod = 100ms;
  // The closure with its reference captures is a temporary that lives until block_on returns, so
  // the coroutine may use it across its suspensions.
  auto r = rt.block_on([&]() -> Task<std::vector<clock::Instant>> {
    const auto anchor = clock::now();
    Interval interval(co_await boost::asio::this_coro::executor, kPeriod, anchor);
    std::vector<clock::Instant> ticks{anchor};
    ticks.push_back(co_await interval.tick());
    // Blocks the thread instead of awaiting: after about 310 ms the 100 ms tick is overdue and
    // those at 200 and 300 ms have passed too.
    std::this_thread::sleep_for(3 * kPeriod + 10ms);  // miss a few ticks
    ticks.push_back(co_await interval.tick());        // the late one, at once
    const auto late = clock::now();
    ticks.push_back(co_await interval.tick());
    ticks.push_back(late);
    co_return ticks;
  }());
  const auto& t = r.value();
  EXPECT_EQ(t[1], t[0]);                                 // first tick at the start
  EXPECT_EQ(t[2], t[0] + kPeriod);                       // the missed tick is delivered once...
  // With `late`, stored last as t[4], at 310 ms, t[3] is 400 ms: 300 ms after t[2], a multiple of
  // the period, and no more than 410 ms.
  EXPECT_GT(t[3] - t[2], kPeriod);                       // ...the ones missed meanwhile are skipped...
  EXPECT_EQ((t[3] - t[0]) % kPeriod, Duration::zero());  // ...and the schedule stays put
  EXPECT_LE(t[3], t[4] + kPeriod);
}

// Waits, with a generous limit, until the code under test sleeps on the manual clock.
bool sleepers(const clock::ManualClock& clock, size_t n) {
  // Up to 20000 polls of 1 ms, about 20 s, for a count of exactly n. Tests call this before
  // advancing the clock: a relative wait that started after the advance would be due later than
  // expected.
  for (int i = 0; i < 20000 && clock.waiting() != n; ++i) std::this_thread::sleep_for(1ms);
  return clock.waiting() == n;
}

TEST_F(RuntimeTest, AThirtySecondDeadlineOnAManualClockEndsWhenTheClockReachesIt) {
  auto clock = std::make_shared<clock::ManualClock>();
  const auto start = clock->now();
  auto h = rt.spawn([clock]() -> Task<std::pair<std::string, clock::Instant>> {
    Result<int> r = co_await timeout(*clock, 30s, sleeps_long());
    co_return std::pair{r.ok() ? std::to_string(r.value()) : r.error_text(), clock->now()};
  });
  // The task's own hour runs on the real clock, so the one sleeper on the manual clock is the
  // timeout.
  ASSERT_TRUE(sleepers(*clock, 1));
  clock->advance(29'999ms);
  EXPECT_FALSE(h.wait_for(20ms).has_value());  // a millisecond short
  clock->advance(1ms);
  auto r = h.wait_for(20s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->value().first, "deadline has elapsed");
  EXPECT_EQ(r->value().second, start + 30s);
}

TEST_F(RuntimeTest, WaitsOnAManualClockEndAtTheirInstantAndLeaveNothingBehindWhenCancelled) {
  auto clock = std::make_shared<clock::ManualClock>();
  const auto start = clock->now();
  auto sleeper = rt.spawn([clock, start]() -> Task<std::vector<clock::Instant>> {
    std::vector<clock::Instant> woke;
    co_await sleep(*clock, 5s);
    woke.push_back(clock->now());
    co_await sleep_until(*clock, start + 2s);  // already past: at once
    woke.push_back(clock->now());
    Result<int> fast = co_await timeout(*clock, 10s, answer());
    woke.push_back(fast.ok() ? clock->now() : clock::Instant{});
    co_return woke;
  });
  ASSERT_TRUE(sleepers(*clock, 1));
  clock->advance(5s);
  auto r = sleeper.wait_for(20s);
  ASSERT_TRUE(r.has_value());
  // Only the first wait needs the clock to move: the past instant and the immediate answer both
  // end at 5 s.
  EXPECT_EQ(r->value(), (std::vector<clock::Instant>{start + 5s, start + 5s, start + 5s}));
  EXPECT_EQ(clock->waiting(), 0u);  // the timeout's wait went with the race it lost

  auto aborted = rt.spawn([clock]() -> Task<void> { co_await sleep(*clock, 1h); });
  ASSERT_TRUE(sleepers(*clock, 1));
  aborted.abort();
  EXPECT_TRUE(aborted.wait().is_cancelled());
  EXPECT_EQ(clock->waiting(), 0u);
}

TEST_F(RuntimeTest, WaitsOnAClockAtAnOffsetFollowItsReading) {
  // Reads an hour ahead of the machine: a deadline on it is an hour after the machine's instant.
  struct Ahead final : clock::Clock {
    // The `clock::` prefix picks the namespace's function; a bare now() would call this method
    // again.
    clock::Instant now() const override { return clock::now() + 1h; }
    double native_now_ms() const override { return 0; }
  } ahead;
  auto r = rt.block_on([&]() -> Task<bool> {
    const auto deadline = ahead.now() + 20ms;
    // The deadline lies 1 h and 20 ms ahead of the machine's clock; taken as a machine instant it
    // would hold the test for over an hour.
    co_await sleep_until(ahead, deadline);
    co_return ahead.now() >= deadline;
  }());
  EXPECT_TRUE(r.value());
}

TEST_F(RuntimeTest, IntervalOnAManualClockSkipsMissedTicksAndStartsAgainOnReset) {
  auto clock = std::make_shared<clock::ManualClock>();
  const auto t0 = clock->now();
  auto ticker = rt.spawn([clock]() -> Task<std::vector<clock::Instant>> {
    Interval interval(clock, 2s);
    std::vector<clock::Instant> ticks;
    for (int i = 0; i < 3; ++i) ticks.push_back(co_await interval.tick());
    interval.reset();
    for (int i = 0; i < 2; ++i) ticks.push_back(co_await interval.tick());
    co_return ticks;
  });
  ASSERT_TRUE(sleepers(*clock, 1));
  clock->advance(7s);  // the 2 s tick comes late; 4 s and 6 s are skipped
  ASSERT_TRUE(sleepers(*clock, 1));
  clock->advance(1s);  // 8 s; then the reset ticks at once, and again 2 s later
  ASSERT_TRUE(sleepers(*clock, 1));
  clock->advance(2s);
  auto r = ticker.wait_for(20s);
  ASSERT_TRUE(r.has_value());
  // Ticks carry their due time: the second is t0 + 2s although the clock already read t0 + 7s.
  EXPECT_EQ(r->value(), (std::vector<clock::Instant>{t0, t0 + 2s, t0 + 8s, t0 + 8s, t0 + 10s}));
}

TEST_F(RuntimeTest, SelectKeepsTheValueOfEveryTaskThatEnded) {
  auto r = rt.block_on([]() -> Task<std::string> {
    auto [tx, rx] = unbounded_channel<int>();
    tx.send(7);
    // Both end at once: the message taken by the loser is not lost.
    auto [message, value] = co_await select(rx.recv(), answer());
    auto [fast, slow] = co_await select(answer(), sleeps_long());
    std::string seen = std::to_string(message ? message->value() : -1) + "|" + std::to_string(value.value_or(-1));
    seen += "|" + std::to_string(fast.value_or(-1)) + "|" + (slow ? "slow" : "none");
    try {
      (void)co_await select(fails(), sleeps_long());
    } catch (const std::runtime_error& e) {
      // An exception from a selected task leaves select itself, so it is caught here and does not
      // end the outer task.
      seen += std::string("|") + e.what();
    }
    co_return seen;
  }());
  EXPECT_EQ(r.value(), "7|42|42|none|boom");
}

TEST_F(RuntimeTest, CallableKeepsItsCapturesAliveAndCurrentIsSet) {
  // Captures of a coroutine lambda live in the closure, not in the coroutine frame, so spawn has
  // to keep the closure for `s` to be readable after the sleep.
  auto h = rt.spawn([s = std::string("captured")]() -> Task<std::string> {
    co_await sleep(1ms);
    const bool on_rt = Runtime::current() != nullptr;
    auto job = co_await run_blocking([] { return Runtime::current() != nullptr; });
    co_return s + (on_rt && job.value() ? "+current" : "");
  });
  EXPECT_EQ(h.wait().value(), "captured+current");
  // The test thread belongs to no runtime, even while `rt` exists.
  EXPECT_EQ(Runtime::current(), nullptr);
}

TEST(RunOnCurrentThread, DrivesATaskThatWaitsOnAnotherThread) {
  auto [tx, rx] = oneshot<int>();
  std::thread feeder([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(5ms);
    tx.send(9);
  });
  // The receiver is passed as a parameter, which moves it into the coroutine frame, so it does not
  // depend on the temporary lambda.
  const int v = run_on_current_thread([](OneshotReceiver<int> r) -> Task<int> {
    co_await sleep(1ms);
    auto got = co_await r.recv();
    co_return got.ok() ? got.value() : -1;
  }(std::move(rx)));
  feeder.join();
  EXPECT_EQ(v, 9);
  // There is no handle and no outcome object here: the task's exception reaches the caller.
  EXPECT_THROW(run_on_current_thread(fails()), std::runtime_error);
}

TEST(RuntimeShutdown, AbortsSuspendedTasks) {
  auto [tx, rx] = unbounded_channel<int>();
  TaskHandle<void> waiting;
  {
    Runtime rt{{.worker_threads = 2}};
    // `tx` stays alive, so recv cannot end through a closed channel; the abort has to end it.
    waiting = rt.spawn([rx = std::move(rx)]() mutable -> Task<void> { (void)co_await rx.recv(); });
    std::this_thread::sleep_for(5ms);
    rt.shutdown();
    auto r = waiting.wait_for(5s);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->is_cancelled());
  }
  EXPECT_FALSE(tx.send(1));  // the aborted task dropped its receiver
}

}  // namespace
}  // namespace gw::rt
