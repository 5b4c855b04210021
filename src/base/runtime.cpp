/*
 * Runs tasks on a shared io_context and blocking jobs on a separate pool that grows on demand, and
 * ends both in a fixed order. Tasks enter Registry under an id, so that shutdown can abort them
 * and wait until they have removed themselves; jobs are tracked by the pool alone. Worker and pool
 * threads store their Runtime in t_current, which keeps work started from them on the same
 * runtime.
 */
#include "base/runtime.h"

#include <algorithm>
#include <deque>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/error.hpp>

#include "base/log.h"
#include "base/thread.h"

namespace gw::rt {

namespace detail {

// Task states share ownership of this, so a task that finishes late can still remove itself; the
// weak pointers keep no state alive.
struct Registry {
  std::mutex mutex;
  std::condition_variable cv;
  std::unordered_map<uint64_t, std::weak_ptr<TaskStateBase>> live;  // tasks, not blocking jobs
  uint64_t last_id = 0;
  bool closed = false;

  void remove(uint64_t id) {
    std::lock_guard l(mutex);
    live.erase(id);
    if (live.empty()) cv.notify_all();
  }
};

void TaskStateBase::unregister() {
  if (registry) registry->remove(id);
}

}  // namespace detail

namespace {

thread_local Runtime* t_current = nullptr;

// Threads are started on demand up to a limit; a thread idle for `keep_alive` ends.
class BlockingPool {
 public:
  BlockingPool(Runtime* owner, size_t max_threads, Duration keep_alive)
      : owner_(owner), max_threads_(std::max<size_t>(max_threads, 1)), keep_alive_(keep_alive) {}

  void submit(std::unique_ptr<detail::Job> job) {
    std::unique_lock l(mutex_);
    if (shut_down_) {
      l.unlock();
      job->run(false);
      return;
    }
    join_exited(l);
    queue_.push_back(std::move(job));
    // idle_ drops only once a woken thread has the mutex again, so it is compared with the queue
    // length: with one idle thread, a second quick job makes the size 2 and starts a thread. At
    // the limit, jobs stay queued.
    if (queue_.size() <= idle_) {
      cv_.notify_one();
    } else if (threads_.size() < max_threads_) {
      start_thread();
    }
  }

  // Threads are moved out and joined unlocked because they need mutex_ to leave work(). Dropped
  // jobs get run(false), which settles their handles as cancelled; running jobs are waited for
  // without limit.
  void shutdown() {
    std::unique_lock l(mutex_);
    shut_down_ = true;
    auto dropped = std::move(queue_);
    queue_.clear();
    cv_.notify_all();
    l.unlock();
    for (auto& job : dropped) job->run(false);
    l.lock();
    auto threads = std::move(threads_);
    threads_.clear();
    exited_.clear();
    l.unlock();
    for (auto& [id, t] : threads) (void)t.join();
  }

 private:
  // Called with mutex_ held: the new thread blocks in work() until its entry is in threads_, so
  // its id cannot reach exited_ first.
  void start_thread() {
    const uint64_t id = ++last_thread_id_;
    auto t = spawn_thread({.name = "gigwarden-block"}, [this, id] { work(id); });
    if (t.ok()) {
      threads_.emplace(id, std::move(t.value()));
    } else if (threads_.empty()) {
      log::error("gw::rt", "blocking pool: {}", t.error_text());  // the job waits for a thread that never comes
    }
  }

  void work(uint64_t id) {
    t_current = owner_;
    std::unique_lock l(mutex_);
    for (;;) {
      if (!queue_.empty()) {
        auto job = std::move(queue_.front());
        queue_.pop_front();
        l.unlock();
        job->run(true);
        job.reset();
        l.lock();
        continue;
      }
      if (shut_down_) break;
      ++idle_;
      const bool woken = cv_.wait_for(l, keep_alive_, [&] { return !queue_.empty() || shut_down_; });
      --idle_;
      // The lock is held from the timeout until the id is in exited_, so submit never counts an
      // ending thread as idle.
      if (!woken) break;
    }
    if (!shut_down_) exited_.push_back(id);  // joined by the next submit
  }

  // The caller holds mutex_. A thread lists its id as its last step under that lock and does not
  // take it again, so joining here cannot deadlock.
  void join_exited(std::unique_lock<std::mutex>& l) {
    for (uint64_t id : exited_) {
      auto it = threads_.find(id);
      if (it == threads_.end()) continue;
      auto t = std::move(it->second);
      threads_.erase(it);
      (void)t.join();  // already past its loop; returns at once
    }
    exited_.clear();
    (void)l;
  }

  Runtime* owner_;
  const size_t max_threads_;
  const Duration keep_alive_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<detail::Job>> queue_;
  std::unordered_map<uint64_t, Thread<void>> threads_;
  std::vector<uint64_t> exited_;
  uint64_t last_thread_id_ = 0;
  size_t idle_ = 0;
  bool shut_down_ = false;
};

}  // namespace

struct Runtime::Core {
  RuntimeOptions options;
  std::optional<boost::asio::io_context> context;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  std::vector<Thread<void>> workers;
  std::shared_ptr<detail::Registry> registry = std::make_shared<detail::Registry>();
  std::unique_ptr<BlockingPool> blocking;
  std::mutex shutdown_mutex;
  bool shut_down = false;
};

Runtime::Runtime(RuntimeOptions options) : core_(std::make_unique<Core>()) {
  if (options.worker_threads == 0) options.worker_threads = std::max(1u, std::thread::hardware_concurrency());
  core_->options = options;
  core_->context.emplace(static_cast<int>(options.worker_threads));
  core_->work.emplace(core_->context->get_executor());
  core_->blocking = std::make_unique<BlockingPool>(this, options.max_blocking_threads, options.blocking_keep_alive);
  for (size_t i = 0; i < options.worker_threads; ++i) {
    auto t = spawn_thread({.name = "gigwarden-rt"}, [this] {
      t_current = this;
      for (;;) {
        // An exception leaving run() does not stop the context, so the loop can enter it again
        // without restart().
        try {
          core_->context->run();
          return;
        } catch (const std::exception& e) {
          // Tasks catch their own failures; this is a plain handler posted to the executor.
          log::error("gw::rt", "runtime worker: handler failed: {}", e.what());
        }
      }
    });
    if (!t.ok()) {
      if (i == 0) throw std::runtime_error(t.error_text());  // a runtime without workers would hang every task
      break;
    }
    core_->workers.push_back(std::move(t.value()));
  }
}

Runtime::~Runtime() {
  shutdown();
  // Frames of tasks that ignored the abort are destroyed here; their handles report "cancelled".
  core_->context.reset();
}

Runtime& Runtime::global() {
  static Runtime* runtime = new Runtime();  // never destroyed: tasks may run while the process exits
  return *runtime;
}

Runtime* Runtime::current() { return t_current; }

Runtime& current_runtime() {
  Runtime* r = Runtime::current();
  return r ? *r : Runtime::global();
}

Executor Runtime::executor() { return core_->context->get_executor(); }

boost::asio::io_context& Runtime::context() { return *core_->context; }

uint64_t Runtime::next_task_id() {
  std::lock_guard l(core_->registry->mutex);
  return ++core_->registry->last_id;
}

// Checking closed and inserting under one lock leaves no gap: a task is either in live when
// shutdown collects it, or refused.
bool Runtime::register_task(const std::shared_ptr<detail::TaskStateBase>& state, bool is_task) {
  auto& reg = *core_->registry;
  std::lock_guard l(reg.mutex);
  if (reg.closed) return false;
  if (is_task) {
    state->registry = core_->registry;
    reg.live.emplace(state->id, state);
  }
  return true;
}

void Runtime::submit_blocking(std::unique_ptr<detail::Job> job) { core_->blocking->submit(std::move(job)); }

// Holds shutdown_mutex throughout, so a second caller returns only after the first is done. It
// joins worker and pool threads, so it must be called from neither.
void Runtime::shutdown() {
  std::lock_guard guard(core_->shutdown_mutex);
  if (core_->shut_down) return;
  core_->shut_down = true;

  auto& reg = *core_->registry;
  std::vector<std::shared_ptr<detail::TaskStateBase>> live;
  {
    std::lock_guard l(reg.mutex);
    reg.closed = true;
    for (auto& [id, weak] : reg.live) {
      if (auto s = weak.lock()) live.push_back(std::move(s));
    }
  }
  // reg.mutex is released by now because a finishing task takes it in Registry::remove.
  for (auto& s : live) s->abort();
  live.clear();
  {
    std::unique_lock l(reg.mutex);
    reg.cv.wait_for(l, core_->options.shutdown_grace, [&] { return reg.live.empty(); });
  }

  // Workers still run while the pool is joined, so a running job that depends on the context can
  // end. After that, stop() makes run() return even with handlers pending.
  core_->blocking->shutdown();
  core_->work.reset();
  core_->context->stop();
  for (auto& t : core_->workers) (void)t.join();
  core_->workers.clear();
}

Task<void> sleep(Duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

Task<void> sleep_until(clock::Instant deadline) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// Caps d at 262,800 hours, so a wait of 1,000,000 hours is shortened even where the sum would fit.
// Comparing with max() - d avoids computing an overflowing sum.
clock::Instant deadline_after(clock::Instant from, Duration d) {
  constexpr Duration kFarFuture = std::chrono::hours(24 * 365 * 30);
  if (d > kFarFuture) d = kFarFuture;
  if (from > clock::Instant::max() - d) return clock::Instant::max() - kFarFuture;  // never reached
  return from + d;
}

// Not a coroutine: the time counts from this call, not from the co_await. `clock` is held by
// reference and must outlive the task.
Task<void> sleep(const clock::Clock& clock, Duration d) { return sleep_until(clock, deadline_after(clock.now(), d)); }

Task<void> sleep_until(const clock::Clock& clock, clock::Instant deadline) {
  if (auto waiters = clock.waiters()) {
    co_await detail::async_wait_clock(std::move(waiters), deadline, boost::asio::use_awaitable);
    co_return;
  }
  // A clock at an offset from the machine's: wait the time it has left, then ask it again.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  // The timer runs on machine time, so the clock may lag when it fires: if 10 s were waited but
  // the clock moved 7 s, another round waits 3 s. A past deadline still waits once, for zero time.
  for (;;) {
    const auto left = deadline - clock.now();
    timer.expires_after(std::max(left, Duration::zero()));
    co_await timer.async_wait(boost::asio::use_awaitable);
    if (clock.now() >= deadline) co_return;
  }
}

namespace detail {

void ClockWaitCanceller::operator()(boost::asio::cancellation_type type) {
  using boost::asio::cancellation_type;
  if ((type & (cancellation_type::terminal | cancellation_type::partial | cancellation_type::total)) ==
      cancellation_type::none) {
    return;
  }
  std::unique_lock l(wait_->mutex);
  if (!wait_->waker) return;  // already woken
  Waker w = std::move(*wait_->waker);
  wait_->waker.reset();
  wait_->cancelled = true;
  const uint64_t id = wait_->id;
  l.unlock();
  // Id 0 means the waiter's id is not stored yet; async_wait_clock then sees `cancelled` and
  // removes the waiter itself.
  if (id != 0) {
    if (auto waiters = waiters_.lock()) waiters->remove(id);
  }
  std::move(w).wake(boost::asio::error::operation_aborted);
}

}  // namespace detail

// A cancelled wait throws before next_ changes, so the following call waits for the same tick.
Task<clock::Instant> Interval::tick() {
  co_await sleep_until(*clock_, next_);
  const clock::Instant fired = next_;
  const clock::Instant now = clock_->now();
  next_ += period_;
  if (next_ <= now && period_.count() > 0) {
    // With anchor 0, period 10, next_ just moved to 30 and now 47: 47 / 10 + 1 = 5, so the next
    // tick is 50, and 30 and 40 are skipped. An instant equal to now is skipped too.
    const auto periods = (now - anchor_) / period_ + 1;  // first schedule instant after now
    next_ = anchor_ + periods * period_;
  }
  co_return fired;
}

}  // namespace gw::rt
