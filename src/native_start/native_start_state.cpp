/*
 * Grants the start lock to coroutines in arrival order: acquire takes a free lock at once or
 * queues a oneshot sender, and hand_on passes a new guard to the oldest waiter.
 */
#include "native_start/native_start_state.h"

namespace gw::native_start {

rt::Task<StartLock::Guard> StartLock::acquire() {
  rt::OneshotReceiver<Guard> turn = [&] {
    std::lock_guard l(mu_);
    auto [tx, rx] = rt::oneshot<Guard>();
    if (!held_) {
      held_ = true;
      // The receiver is still alive here, so the guard is not dropped under `mu_`, where its
      // hand_on would lock the same mutex again.
      tx.send(Guard(shared_from_this()));
    } else {
      waiters_.push_back(std::move(tx));
    }
    return std::move(rx);
  }();
  auto got = co_await turn.recv();
  co_return std::move(got).value();
}

void StartLock::hand_on() {
  for (;;) {
    rt::OneshotSender<Guard> next = [&]() -> rt::OneshotSender<Guard> {
      std::lock_guard l(mu_);
      if (waiters_.empty()) {
        held_ = false;
        return rt::OneshotSender<Guard>(nullptr);
      }
      auto tx = std::move(waiters_.front());
      waiters_.pop_front();
      return tx;
    }();
    if (next.is_closed()) {
      std::lock_guard l(mu_);
      if (!held_) return;
      continue;
    }
    // A waiter that is gone refuses the guard, which then hands on again as it is dropped.
    (void)next.send(Guard(shared_from_this()));
    return;
  }
}

}  // namespace gw::native_start
