#pragma once
// The waiting machinery shared by task handles, channels and cancellation tokens: each object keeps one
// mutex, a condition variable for plain threads and a queue of suspended tasks. A task's wait can be
// cancelled (it then completes with operation_aborted), so aborting a task never leaves it stuck in one of
// these waits.

#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

namespace gw::rt::detail {

// A suspended task's completion handler, type-erased. Waking posts the handler to its own executor, so a
// waker never runs the waiting task's code on its own thread.
class Waker {
 public:
  template <class Handler>
  explicit Waker(Handler handler) : impl_(std::make_unique<Impl<Handler>>(std::move(handler))) {}

  void wake(boost::system::error_code ec) && {
    auto impl = std::move(impl_);
    impl->wake(ec);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void wake(boost::system::error_code ec) = 0;
  };
  template <class Handler>
  struct Impl final : Base {
    explicit Impl(Handler h) : handler(std::move(h)) {}
    void wake(boost::system::error_code ec) override {
      auto ex = boost::asio::get_associated_executor(handler);
      boost::asio::post(ex, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
    }
    Handler handler;
  };
  std::unique_ptr<Base> impl_;
};

struct WaitCore {
  std::mutex mutex;
  std::condition_variable cv;
  std::list<std::pair<uint64_t, Waker>> waiters;  // guarded by mutex
  uint64_t next_waiter = 0;                       // guarded by mutex

  // Wakes every waiting thread and task. Called with `lock` held on `mutex`; returns with it released.
  void wake_all(std::unique_lock<std::mutex>& lock) {
    auto woken = std::move(waiters);
    waiters.clear();
    cv.notify_all();
    lock.unlock();
    for (auto& entry : woken) std::move(entry.second).wake({});
  }
};

// Removes a task's wait from the queue when the task is cancelled.
class WaitCanceller {
 public:
  WaitCanceller(std::weak_ptr<WaitCore> core, uint64_t id) : core_(std::move(core)), id_(id) {}
  void operator()(boost::asio::cancellation_type type);

 private:
  std::weak_ptr<WaitCore> core_;
  uint64_t id_;
};

// Completes at once when `ready()` (checked under the core's mutex) holds, else at the next wake_all();
// callers check their condition again and loop. Completes with operation_aborted when the waiting task
// is cancelled.
template <class Ready, class Token>
auto async_wait_ready(std::shared_ptr<WaitCore> core, Ready ready, Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
      [core = std::move(core), ready = std::move(ready)](auto handler) mutable {
        std::unique_lock lock(core->mutex);
        if (ready()) {
          lock.unlock();
          Waker(std::move(handler)).wake({});
          return;
        }
        const uint64_t id = ++core->next_waiter;
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.template emplace<WaitCanceller>(std::weak_ptr<WaitCore>(core), id);
        core->waiters.emplace_back(id, Waker(std::move(handler)));
      },
      token);
}

}  // namespace gw::rt::detail
