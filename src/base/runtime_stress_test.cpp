/*
 * Runs 3000 tasks, 500 blocking jobs and a session cancellation against one small runtime, then
 * accounts for every outcome. The main thread spawns five kinds of task in turn and aborts each
 * eleventh, while one plain thread hands out blocking jobs and another cancels the session after
 * 20 ms. Two long-lived tasks drain the channels that a fifth of the tasks send to. The results
 * are collected first, then the local senders are dropped so that those two can end, and the
 * runtime is shut down last.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "base/cancel.h"
#include "base/channel.h"
#include "base/runtime.h"

namespace gw::rt {
namespace {

using namespace std::chrono_literals;

// Thousands of tasks of every kind at once, with aborts and a session-wide cancellation, must each end
// with exactly one outcome, lose no message that was sent, and leave nothing running.
TEST(RuntimeStress, MixedTasksBlockingJobsAndCancellation) {
  Runtime rt{{.worker_threads = 4, .max_blocking_threads = 8}};
  CancellationToken session;
  auto [tx, rx] = unbounded_channel<int>();
  auto [btx, brx] = broadcast_channel<int>(8);
  std::atomic<int> sent{0};

  auto consumer = rt.spawn([rx = std::move(rx)]() mutable -> Task<int> {
    int n = 0;
    while ((co_await rx.recv()).ok()) ++n;
    co_return n;
  });
  // A lag is counted and the loop goes on; only a closed channel ends it.
  auto listener = rt.spawn([brx = std::move(brx)]() mutable -> Task<int> {
    int lagged = 0;
    for (;;) {
      auto m = co_await brx.recv();
      if (m.closed()) co_return lagged;
      if (m.lagged()) ++lagged;
    }
  });

  constexpr int kTasks = 3000;
  std::vector<TaskHandle<int>> handles;
  handles.reserve(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    auto token = session.child();
    switch (i % 5) {
      case 0:
        handles.push_back(rt.spawn([i]() -> Task<int> {
          co_await sleep(std::chrono::microseconds(i % 500));
          co_return i;
        }));
        break;
      case 1:
        // For i = 6 the job throws (6 % 3 = 0) and the task returns -1, which still counts as ok.
        handles.push_back(rt.spawn([i]() -> Task<int> {
          auto r = co_await run_blocking([i] {
            if (i % 3 == 0) throw std::runtime_error("job failed");
            return i;
          });
          co_return r.ok() ? r.value() : -1;
        }));
        break;
      case 2:
        handles.push_back(rt.spawn([token]() -> Task<int> {
          auto r = co_await until_cancelled(token, sleep(1h));
          co_return r ? 1 : 0;
        }));
        break;
      case 3:
        handles.push_back(rt.spawn([i, tx = tx, btx = btx, &sent]() -> Task<int> {
          co_await sleep(std::chrono::microseconds(i % 300));
          // No co_await separates the send from the count, so the task cannot be suspended between
          // the two and `sent` matches what the consumer gets.
          if (tx.send(i)) ++sent;
          (void)btx.send(i);
          co_return i;
        }));
        break;
      default:
        handles.push_back(rt.spawn([]() -> Task<int> {
          auto r = co_await timeout(1ms, sleep(1h));
          co_return r.ok() ? 1 : 0;
        }));
    }
    if (i % 11 == 0) handles.back().abort();
  }
  // Blocking jobs handed out from plain threads meanwhile, some aborted before they can run.
  std::vector<TaskHandle<int>> jobs;
  std::thread spawner([&] {
    for (int i = 0; i < 500; ++i) {
      jobs.push_back(rt.spawn_blocking([i] { return i; }));
      if (i % 4 == 0) jobs.back().abort();
    }
  });
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    session.cancel();
  });
  // `jobs` belongs to the spawner thread until this join; reading it earlier would race.
  spawner.join();
  canceller.join();

  int ok = 0, panicked = 0, cancelled = 0;
  for (auto& h : handles) {
    auto r = h.wait_for(60s);
    ASSERT_TRUE(r.has_value()) << "task " << h.id() << " never ended";
    if (r->ok()) ++ok;
    if (r->is_panic()) ++panicked;
    if (r->is_cancelled()) ++cancelled;
  }
  EXPECT_EQ(ok + panicked + cancelled, kTasks);
  EXPECT_EQ(panicked, 0);  // failures inside blocking jobs are outcomes, not task failures
  // Task 22, for one, is aborted (22 % 11 = 0) though it would sleep for an hour (22 % 5 = 2).
  EXPECT_GT(cancelled, 0);
  for (auto& j : jobs) {
    auto r = j.wait_for(60s);
    ASSERT_TRUE(r.has_value());
    // A job may have run before its abort came, so either outcome is right.
    EXPECT_TRUE(r->ok() || r->is_cancelled());
  }

  { auto drop_tx = std::move(tx); }
  { auto drop_btx = std::move(btx); }
  auto received = consumer.wait_for(60s);
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->value(), sent.load());
  ASSERT_TRUE(listener.wait_for(60s).has_value());
  rt.shutdown();
}

}  // namespace
}  // namespace gw::rt
