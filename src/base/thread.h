#pragma once
// Named OS threads with a chosen stack size. Linux keeps at most 15 bytes of a thread's name, so the OS
// sees a cut name while current_thread_name() (used in log lines) keeps it whole. A name the OS refuses
// does not stop the thread from starting.

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/result.h"

namespace gw {

struct ThreadOptions {
  std::string name;       // empty: the thread stays unnamed
  size_t stack_size = 0;  // bytes; 0: the system's default
};

// The longest prefix of `name` that fits the OS limit (15 bytes) without splitting a UTF-8 character.
std::string os_thread_name(std::string_view name);

// The full name the current thread was started with; empty for threads not started here.
const std::string& current_thread_name();

namespace detail {

struct ThreadCore {
  unsigned long id = 0;  // pthread_t
  bool joinable = false;
};

// Starts `run` on a new thread; "failed to spawn thread" when the OS refuses.
Result<ThreadCore> start_thread(const ThreadOptions& options, std::function<void()> run);
void join_thread(ThreadCore& core);
void detach_thread(ThreadCore& core);
std::string panic_text(const std::string& thread_name, std::exception_ptr e);

template <class R>
struct ThreadOutcome {
  std::optional<Result<R>> result;
};

}  // namespace detail

// Handle of a started thread. Dropping a joinable handle detaches the thread.
template <class R = void>
class Thread {
 public:
  Thread(Thread&& other) noexcept
      : core_(std::exchange(other.core_, {})), name_(std::move(other.name_)), outcome_(std::move(other.outcome_)) {}
  Thread& operator=(Thread&& other) noexcept {
    if (this != &other) {
      detach();
      core_ = std::exchange(other.core_, {});
      name_ = std::move(other.name_);
      outcome_ = std::move(other.outcome_);
    }
    return *this;
  }
  ~Thread() { detach(); }

  bool joinable() const { return core_.joinable; }
  const std::string& name() const { return name_; }

  // Waits for the thread to end: its return value, or a text when its body threw.
  Result<R> join() {
    detail::join_thread(core_);
    return std::move(*outcome_->result);
  }

  void detach() { detail::detach_thread(core_); }

 private:
  template <class F>
  friend auto spawn_thread(ThreadOptions options, F&& body) -> Result<Thread<std::invoke_result_t<std::decay_t<F>>>>;
  Thread(detail::ThreadCore core, std::string name, std::shared_ptr<detail::ThreadOutcome<R>> outcome)
      : core_(core), name_(std::move(name)), outcome_(std::move(outcome)) {}

  detail::ThreadCore core_;
  std::string name_;
  std::shared_ptr<detail::ThreadOutcome<R>> outcome_;
};

// Starts `body` on a new thread with the given name and stack size.
// Fails with "failed to spawn thread" when the thread cannot be created.
template <class F>
auto spawn_thread(ThreadOptions options, F&& body) -> Result<Thread<std::invoke_result_t<std::decay_t<F>>>> {
  using R = std::invoke_result_t<std::decay_t<F>>;
  auto outcome = std::make_shared<detail::ThreadOutcome<R>>();
  auto run = [outcome, name = options.name, fn = std::forward<F>(body)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        outcome->result.emplace();
      } else {
        outcome->result.emplace(fn());
      }
    } catch (...) {
      outcome->result.emplace(err(detail::panic_text(name, std::current_exception())));
    }
  };
  GW_TRY(auto core, detail::start_thread(options, std::move(run)));
  return Thread<R>(core, std::move(options.name), std::move(outcome));
}

}  // namespace gw
