#pragma once
// The shared async runtime: one io_context run by a pool of worker threads for tasks (C++20 coroutines on
// Boost.Asio), and a separate, growing pool of threads for blocking jobs so that file, device and hashing
// work never holds a worker.
//
//   rt::Runtime& runtime = rt::Runtime::global();
//   auto handle = runtime.spawn(load_song(path));            // TaskHandle<Result<double>>
//   auto digest = co_await rt::run_blocking([path] { return hash_file(path); });
//   if (!digest.ok()) co_return err("не удалось посчитать контрольную сумму: " + digest.error_text());
//   auto reply = co_await rt::timeout(250ms, read_reply());   // Result<Reply>, "deadline has elapsed"
//   co_await rt::sleep_until(*clock, deadline);               // on a given clock (ManualClock in tests)
//   auto [line, tick] = co_await rt::select(reader.read_line(max), interval.tick());  // every one that ended
//
// A task runs on a strand of its own, so its code never runs on two threads at once. Aborting a task
// cancels the wait it is suspended in (timers, channels, tokens, joins, sockets); its outcome is then
// "cancelled".
//
// The project builds with clang: GCC 12 destroys a lambda or aggregate temporary with a non-trivial
// destructor twice when it appears inside a co_await expression.

#include <atomic>
#include <chrono>
#include <concepts>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/clock.h"
#include "base/result.h"
#include "base/wait_core.h"

namespace gw::rt {

template <class T = void>
using Task = boost::asio::awaitable<T>;
using Executor = boost::asio::any_io_executor;
using Duration = std::chrono::steady_clock::duration;

// The error text of a time limit that ran out.
inline constexpr std::string_view kDeadlineElapsed = "deadline has elapsed";

// Why a task or blocking job has no value: it failed (threw), or it was cancelled (aborted, or dropped by
// a runtime shutting down before it ran).
class JoinError {
 public:
  enum class Kind { Panicked, Cancelled };

  JoinError(Kind kind, uint64_t task_id, std::exception_ptr panic = nullptr)
      : kind_(kind), task_id_(task_id), panic_(std::move(panic)) {}

  Kind kind() const { return kind_; }
  bool is_panic() const { return kind_ == Kind::Panicked; }
  bool is_cancelled() const { return kind_ == Kind::Cancelled; }
  uint64_t task_id() const { return task_id_; }
  // The exception the task ended with (panics only).
  const std::exception_ptr& panic_payload() const { return panic_; }
  // "task 17 panicked" or "task 17 was cancelled".
  std::string text() const {
    return "task " + std::to_string(task_id_) + (is_panic() ? " panicked" : " was cancelled");
  }

 private:
  Kind kind_;
  uint64_t task_id_;
  std::exception_ptr panic_;
};

// The outcome of a task or blocking job: its value, or a JoinError.
template <class T>
class TaskResult {
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

 public:
  TaskResult(JoinError error) : data_(std::in_place_index<1>, std::move(error)) {}
  static TaskResult success(Stored value = {})
    requires std::is_void_v<T>
  {
    return TaskResult(std::move(value));
  }
  static TaskResult success(Stored value)
    requires(!std::is_void_v<T>)
  {
    return TaskResult(std::move(value));
  }

  bool ok() const { return data_.index() == 0; }
  explicit operator bool() const { return ok(); }
  bool is_panic() const { return !ok() && error().is_panic(); }
  bool is_cancelled() const { return !ok() && error().is_cancelled(); }

  Stored& value() &
    requires(!std::is_void_v<T>)
  {
    return std::get<0>(data_);
  }
  const Stored& value() const&
    requires(!std::is_void_v<T>)
  {
    return std::get<0>(data_);
  }
  Stored&& value() &&
    requires(!std::is_void_v<T>)
  {
    return std::get<0>(std::move(data_));
  }

  const JoinError& error() const { return std::get<1>(data_); }
  std::string error_text() const { return error().text(); }

  // The value, or the JoinError's text as an Error.
  Result<T> into_result() && {
    if (!ok()) return err(error_text());
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return Result<T>(std::get<0>(std::move(data_)));
    }
  }

 private:
  explicit TaskResult(Stored value) : data_(std::in_place_index<0>, std::move(value)) {}
  std::variant<Stored, JoinError> data_;
};

class Runtime;

// Timers. Each throws boost::system::system_error (operation_aborted) when its task is cancelled. Those
// given a clock measure on it: a ManualClock's advance() ends them, and a clock at an offset from the
// machine's is followed through its now().
Task<void> sleep(Duration d);
Task<void> sleep_until(clock::Instant deadline);
Task<void> sleep(const clock::Clock& clock, Duration d);
Task<void> sleep_until(const clock::Clock& clock, clock::Instant deadline);

// `from` + `d`, or the far future (about 30 years ahead) where the sum would overflow.
clock::Instant deadline_after(clock::Instant from, Duration d);

namespace detail {

// Live tasks, so that shutdown can abort them; also hands out task ids.
struct Registry;

struct TaskStateBase : WaitCore {
  explicit TaskStateBase(uint64_t task_id) : id(task_id) {}
  virtual ~TaskStateBase() = default;

  const uint64_t id;
  std::atomic<bool> abort_requested{false};
  bool done = false;                   // guarded by mutex
  bool taken = false;                  // guarded by mutex
  std::shared_ptr<Registry> registry;  // null for blocking jobs

  void abort() {
    abort_requested.store(true);
    std::unique_lock l(mutex);
    if (!done) wake_all(l);
  }
  bool is_done() {
    std::lock_guard l(mutex);
    return done;
  }
  void unregister();
};

template <class T>
struct TaskState : TaskStateBase {
  using TaskStateBase::TaskStateBase;
  std::optional<TaskResult<T>> result;  // guarded by mutex

  void finish(TaskResult<T> r) {
    std::unique_lock l(mutex);
    if (done) return;
    result.emplace(std::move(r));
    done = true;
    wake_all(l);
    unregister();
  }
  void finish_exception(std::exception_ptr e) {
    finish(JoinError(abort_requested.load() ? JoinError::Kind::Cancelled : JoinError::Kind::Panicked, id,
                     abort_requested.load() ? nullptr : std::move(e)));
  }
  void finish_cancelled() { finish(JoinError(JoinError::Kind::Cancelled, id)); }

  TaskResult<T> take(std::unique_lock<std::mutex>&) {
    taken = true;
    TaskResult<T> r = std::move(*result);
    result.reset();
    return r;
  }
};

// Marks the task cancelled if its coroutine frame is destroyed before it finished (runtime shutdown).
template <class T>
struct FinishGuard {
  std::shared_ptr<TaskState<T>> state;
  ~FinishGuard() { state->finish_cancelled(); }  // no effect once finished
};

template <class T>
using stored_t = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
Task<std::optional<stored_t<T>>> as_optional(Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    co_return std::monostate{};
  } else {
    co_return co_await std::move(task);
  }
}

// Runs both on the current executor; the first to end (with a value or an exception) wins, the other is
// cancelled and awaited. Index 0 or 1 tells the winner; its exception is rethrown.
template <class A, class B>
Task<std::variant<stored_t<A>, stored_t<B>>> race(Task<A> a, Task<B> b) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto [order, e0, r0, e1, r1] = co_await boost::asio::experimental::make_parallel_group(
                                     boost::asio::co_spawn(ex, as_optional(std::move(a)), boost::asio::deferred),
                                     boost::asio::co_spawn(ex, as_optional(std::move(b)), boost::asio::deferred))
                                     .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::deferred);
  using V = std::variant<stored_t<A>, stored_t<B>>;
  if (order[0] == 0) {
    if (e0) std::rethrow_exception(e0);
    co_return V(std::in_place_index<0>, std::move(*r0));
  }
  if (e1) std::rethrow_exception(e1);
  co_return V(std::in_place_index<1>, std::move(*r1));
}

// Completes when `waiters`' clock reaches `deadline`, or with operation_aborted when the waiting task is
// cancelled.
struct ClockWait {
  std::mutex mutex;
  std::optional<Waker> waker;  // guarded by mutex; taken by whichever of wake and cancel comes first
  uint64_t id = 0;             // guarded by mutex
  bool cancelled = false;      // guarded by mutex

  void wake(boost::system::error_code ec) {
    std::unique_lock l(mutex);
    if (!waker) return;
    Waker w = std::move(*waker);
    waker.reset();
    l.unlock();
    std::move(w).wake(ec);
  }
};

class ClockWaitCanceller {
 public:
  ClockWaitCanceller(std::shared_ptr<ClockWait> wait, std::weak_ptr<clock::ClockWaiters> waiters)
      : wait_(std::move(wait)), waiters_(std::move(waiters)) {}
  void operator()(boost::asio::cancellation_type type);

 private:
  std::shared_ptr<ClockWait> wait_;
  std::weak_ptr<clock::ClockWaiters> waiters_;
};

template <class Token>
auto async_wait_clock(std::shared_ptr<clock::ClockWaiters> waiters, clock::Instant deadline, Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
      [waiters = std::move(waiters), deadline](auto handler) {
        auto wait = std::make_shared<ClockWait>();
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        wait->waker.emplace(std::move(handler));
        // The canceller goes in before the waiter can fire: once the handler is posted, the slot belongs to
        // whatever the task waits for next.
        if (slot.is_connected()) slot.template emplace<ClockWaitCanceller>(wait, waiters);
        const uint64_t id = waiters->add(deadline, [wait] { wait->wake({}); });
        std::unique_lock l(wait->mutex);
        wait->id = id;
        const bool forget = wait->cancelled && id != 0;
        l.unlock();
        if (forget) waiters->remove(id);
      },
      token);
}

// The first task of a select to end decides: its exception is rethrown; values of the others that ended
// too are kept.
template <class Tuple, size_t... I>
auto collect_selected(Tuple& ended, std::index_sequence<I...>) {
  const auto& order = std::get<0>(ended);
  const size_t first = order[0];
  std::exception_ptr first_failure;
  ((I == first ? (void)(first_failure = std::get<1 + 2 * I>(ended)) : (void)0), ...);
  if (first_failure) std::rethrow_exception(first_failure);
  return std::tuple{(std::get<1 + 2 * I>(ended) ? std::nullopt : std::move(std::get<2 + 2 * I>(ended)))...};
}

// Completes once abort() was called.
inline Task<void> wait_abort(std::shared_ptr<TaskStateBase> state) {
  TaskStateBase* s = state.get();
  while (!s->abort_requested.load()) {
    co_await async_wait_ready(state, [s] { return s->abort_requested.load(); }, boost::asio::use_awaitable);
  }
}

// Runs the task against its abort request: an abort cancels the wait the task is suspended in.
template <class T>
Task<void> run_task(std::shared_ptr<TaskState<T>> state, Task<T> task) {
  FinishGuard<T> guard{state};
  if (state->abort_requested.load()) co_return;  // aborted before it started
  try {
    auto r = co_await race(wait_abort(state), std::move(task));
    if (r.index() == 1) {
      if constexpr (std::is_void_v<T>) {
        state->finish(TaskResult<T>::success());
      } else {
        state->finish(TaskResult<T>::success(std::move(std::get<1>(r))));
      }
    }
  } catch (...) {
    state->finish_exception(std::current_exception());
  }
}

// A blocking job: run(true) runs it, run(false) drops it unrun (its outcome is then "cancelled").
struct Job {
  virtual ~Job() = default;
  virtual void run(bool execute) = 0;
};

template <class F>
using task_value_t = typename std::invoke_result_t<F&>::value_type;

}  // namespace detail

// The handle of a spawned task or blocking job. Its outcome can be taken once, by join() from a task or
// by wait() from a plain thread. Dropping the handle leaves the task running.
template <class T>
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  bool valid() const { return state_ != nullptr; }
  uint64_t id() const { return state_->id; }
  bool is_finished() const { return state_->is_done(); }

  // Asks the task to stop: a task is cancelled at the wait it is suspended in (or its next one); a
  // blocking job that has not started yet never runs. A job already running finishes normally.
  void abort() const { state_->abort(); }

  // Waits, without holding a thread, for the outcome and takes it.
  Task<TaskResult<T>> join() { return join_state(state_); }

  // Blocks the calling plain thread until the outcome is there and takes it. Never call from a task.
  TaskResult<T> wait() {
    std::unique_lock l(state_->mutex);
    state_->cv.wait(l, [&] { return state_->done; });
    return state_->take(l);
  }

  // As wait(), at most `limit`; nothing (and the outcome stays) when the task is still running.
  std::optional<TaskResult<T>> wait_for(Duration limit) {
    std::unique_lock l(state_->mutex);
    if (!state_->cv.wait_for(l, limit, [&] { return state_->done; })) return std::nullopt;
    return state_->take(l);
  }

 private:
  static Task<TaskResult<T>> join_state(std::shared_ptr<detail::TaskState<T>> state) {
    detail::TaskState<T>* s = state.get();
    for (;;) {
      {
        std::unique_lock l(s->mutex);
        if (s->done) co_return s->take(l);
      }
      co_await detail::async_wait_ready(state, [s] { return s->done; }, boost::asio::use_awaitable);
    }
  }

  std::shared_ptr<detail::TaskState<T>> state_;
};

struct RuntimeOptions {
  size_t worker_threads = 0;  // 0: one per CPU
  size_t max_blocking_threads = 512;
  Duration blocking_keep_alive = std::chrono::seconds(10);  // idle blocking threads end after this
  Duration shutdown_grace = std::chrono::seconds(5);        // how long shutdown waits for aborted tasks
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();  // shuts down
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The process's runtime, started at first use and never shut down.
  static Runtime& global();
  // The runtime whose worker or blocking thread is calling; nullptr elsewhere.
  static Runtime* current();

  Executor executor();

  // Starts a task. After shutdown began, the handle is already cancelled.
  template <class T>
  TaskHandle<T> spawn(Task<T> task) {
    auto state = std::make_shared<detail::TaskState<T>>(next_task_id());
    if (!register_task(state, true)) {
      state->finish_cancelled();
      return TaskHandle<T>(std::move(state));
    }
    boost::asio::co_spawn(boost::asio::make_strand(context()), detail::run_task<T>(state, std::move(task)),
                          boost::asio::detached);
    return TaskHandle<T>(std::move(state));
  }

  // Starts a task from a callable returning Task<T>; the callable (and what it captures) lives as long
  // as the task, which makes lambdas with captures safe.
  template <class F>
    requires std::invocable<F&>
  auto spawn(F fn) -> TaskHandle<detail::task_value_t<F>> {
    using T = detail::task_value_t<F>;
    return spawn(std::invoke([](F f) -> Task<T> { co_return co_await f(); }, std::move(fn)));
  }

  // Runs `fn` on the blocking pool. A throw makes the outcome "task N panicked"; a job dropped before it
  // ran (aborted, or the runtime shutting down) gives "task N was cancelled". Task and job ids share one
  // sequence per runtime.
  template <class F>
  auto spawn_blocking(F fn) -> TaskHandle<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    auto state = std::make_shared<detail::TaskState<R>>(next_task_id());
    if (!register_task(state, false)) {
      state->finish_cancelled();
      return TaskHandle<R>(std::move(state));
    }
    struct BlockingJob final : detail::Job {
      BlockingJob(std::shared_ptr<detail::TaskState<R>> s, F f) : state(std::move(s)), fn(std::move(f)) {}
      void run(bool execute) override {
        if (!execute || state->abort_requested.load()) return state->finish_cancelled();
        try {
          if constexpr (std::is_void_v<R>) {
            fn();
            state->finish(TaskResult<R>::success());
          } else {
            state->finish(TaskResult<R>::success(fn()));
          }
        } catch (...) {
          state->finish(JoinError(JoinError::Kind::Panicked, state->id, std::current_exception()));
        }
      }
      std::shared_ptr<detail::TaskState<R>> state;
      F fn;
    };
    submit_blocking(std::make_unique<BlockingJob>(state, std::move(fn)));
    return TaskHandle<R>(std::move(state));
  }

  // Awaits a blocking job without holding a worker thread. Give the job copies, not references into the
  // task: a job already running goes on even when the awaiting task is aborted and its frame is gone.
  template <class F>
  auto run_blocking(F fn) -> Task<TaskResult<std::invoke_result_t<F&>>> {
    return spawn_blocking(std::move(fn)).join();
  }

  // Runs a task and blocks the calling plain thread until it ends. Never call from a task.
  template <class T>
  TaskResult<T> block_on(Task<T> task) {
    return spawn(std::move(task)).wait();
  }

  // Aborts every task and waits for them (up to shutdown_grace), drops queued blocking jobs, waits for
  // running ones, then stops the workers. For tests; the application never shuts its runtime down.
  void shutdown();

 private:
  struct Core;

  boost::asio::io_context& context();
  uint64_t next_task_id();
  bool register_task(const std::shared_ptr<detail::TaskStateBase>& state, bool is_task);
  void submit_blocking(std::unique_ptr<detail::Job> job);

  std::unique_ptr<Core> core_;
};

// The calling thread's runtime, else the global one.
Runtime& current_runtime();

template <class T>
TaskHandle<T> spawn(Task<T> task) {
  return current_runtime().spawn(std::move(task));
}
template <class F>
  requires std::invocable<F&>
auto spawn(F fn) {
  return current_runtime().spawn(std::move(fn));
}
template <class F>
auto spawn_blocking(F fn) {
  return current_runtime().spawn_blocking(std::move(fn));
}
template <class F>
auto run_blocking(F fn) {
  return current_runtime().run_blocking(std::move(fn));
}

// Drives a task to completion on `ctx`, run on the calling thread (a plain thread or a blocking job), and
// returns its value; rethrows what it threw. I/O objects bound to `ctx` stay usable for the next call, so
// code that must block can keep a connection on a context of its own between calls.
template <class T>
T run_on_context(boost::asio::io_context& ctx, Task<T> task) {
  ctx.restart();
  auto work = boost::asio::make_work_guard(ctx);
  std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
  std::exception_ptr failure;
  auto body = [](Task<T> t, auto& out, std::exception_ptr& fail, auto& guard) -> Task<void> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(t);
        out.emplace();
      } else {
        out.emplace(co_await std::move(t));
      }
    } catch (...) {
      fail = std::current_exception();
    }
    guard.reset();
  };
  boost::asio::co_spawn(ctx, body(std::move(task), value, failure, work), boost::asio::detached);
  ctx.run();
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

// As run_on_context, on a private context made for this one call.
template <class T>
T run_on_current_thread(Task<T> task) {
  boost::asio::io_context ctx(1);
  return run_on_context(ctx, std::move(task));
}

// The task's value, or the error "deadline has elapsed" (kind TimedOut) when `limit` ran out first (the
// task is then cancelled and waited for). What the task throws is rethrown.
template <class T>
Task<Result<T>> timeout(Duration limit, Task<T> task) {
  auto r = co_await detail::race(std::move(task), sleep(limit));
  if (r.index() == 1) co_return err(std::string(kDeadlineElapsed), ErrorKind::TimedOut);
  if constexpr (std::is_void_v<T>) {
    co_return Result<void>();
  } else {
    co_return Result<T>(std::move(std::get<0>(r)));
  }
}

// As above, with the limit measured on `clock`.
template <class T>
Task<Result<T>> timeout(const clock::Clock& clock, Duration limit, Task<T> task) {
  const clock::Instant deadline = deadline_after(clock.now(), limit);
  auto r = co_await detail::race(std::move(task), sleep_until(clock, deadline));
  if (r.index() == 1) co_return err(std::string(kDeadlineElapsed), ErrorKind::TimedOut);
  if constexpr (std::is_void_v<T>) {
    co_return Result<void>();
  } else {
    co_return Result<T>(std::move(std::get<0>(r)));
  }
}

// Runs the tasks at once until the first ends, cancels the others and waits for them. Gives the value of
// every task that ended with one (std::monostate for void), so that a value a task had already taken, say
// a line or a channel message, is never lost when another task ended at the same moment. When the first
// to end threw, that is rethrown; what the cancelled ones throw is dropped.
//
//   auto [cancelled, line, tick] = co_await rt::select(token.cancelled(), reader.read_line(max), ping.tick());
//   if (cancelled) co_return;
//   if (line) handle(std::move(*line));
//   if (tick) co_await send_ping();
template <class... Ts>
  requires(sizeof...(Ts) >= 2)
Task<std::tuple<std::optional<detail::stored_t<Ts>>...>> select(Task<Ts>... tasks) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto ended = co_await boost::asio::experimental::make_parallel_group(
                   boost::asio::co_spawn(ex, detail::as_optional(std::move(tasks)), boost::asio::deferred)...)
                   .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::deferred);
  co_return detail::collect_selected(ended, std::index_sequence_for<Ts...>{});
}

// Ticks on a fixed schedule begun at the first tick. A late tick is not made up: the next one falls on
// the first instant of the schedule after it.
class Interval {
 public:
  // On the machine's clock; the executor is not needed any more and kept for existing callers.
  Interval(Executor, Duration period, clock::Instant first_tick = clock::now())
      : Interval(clock::system_clock(), period, first_tick) {}
  // On `clock`, first tick at once.
  Interval(std::shared_ptr<const clock::Clock> clock, Duration period) : Interval(clock, period, clock->now()) {}
  Interval(std::shared_ptr<const clock::Clock> clock, Duration period, clock::Instant first_tick)
      : clock_(std::move(clock)), period_(period), anchor_(first_tick), next_(first_tick) {}

  // Waits for the next tick and returns its scheduled instant.
  Task<clock::Instant> tick();

  // Begins the schedule again: the next tick at `first_tick`, later ones a period apart from it.
  void reset(clock::Instant first_tick) { anchor_ = next_ = first_tick; }
  void reset() { reset(clock_->now()); }

  // The instant of the next tick.
  clock::Instant next() const { return next_; }

 private:
  std::shared_ptr<const clock::Clock> clock_;
  Duration period_;
  clock::Instant anchor_;
  clock::Instant next_;
};

}  // namespace gw::rt
