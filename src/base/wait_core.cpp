/*
 * Ends one suspended task's wait early: finds its queue entry by id, removes it under the mutex
 * and wakes it with operation_aborted.
 */
#include "base/wait_core.h"

#include <boost/asio/error.hpp>

namespace gw::rt::detail {

void WaitCanceller::operator()(boost::asio::cancellation_type type) {
  using boost::asio::cancellation_type;
  if ((type & (cancellation_type::terminal | cancellation_type::partial | cancellation_type::total)) ==
      cancellation_type::none) {
    return;
  }
  auto core = core_.lock();
  if (!core) return;
  std::unique_lock lock(core->mutex);
  // An id no longer queued was already taken by wake_all(), so no waiter is woken twice.
  for (auto it = core->waiters.begin(); it != core->waiters.end(); ++it) {
    if (it->first != id_) continue;
    Waker waker = std::move(it->second);
    core->waiters.erase(it);
    lock.unlock();
    std::move(waker).wake(boost::asio::error::operation_aborted);
    return;
  }
}

}  // namespace gw::rt::detail
