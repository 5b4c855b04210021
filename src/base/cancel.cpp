/*
 * Implements the token as a shared node holding a flag and weak links to child nodes. Cancelling
 * sets the flag under the node's mutex, wakes the waiters there, then walks down the children.
 * Tasks and plain threads wait on that same flag, which is never cleared, so a late waiter returns
 * at once.
 */
#include "base/cancel.h"

namespace gw::rt {

struct CancellationToken::Node : detail::WaitCore {
  bool cancelled = false;                     // guarded by mutex
  std::vector<std::weak_ptr<Node>> children;  // guarded by mutex
};

CancellationToken::CancellationToken() : node_(std::make_shared<Node>()) {}

CancellationToken CancellationToken::child() const {
  auto child = std::make_shared<Node>();
  std::lock_guard l(node_->mutex);
  if (node_->cancelled) {
    child->cancelled = true;
  } else {
    // Children are held weakly, so dropped ones leave dead entries; each new child sweeps them
    // out, keeping a long-lived parent's list from growing.
    std::erase_if(node_->children, [](const std::weak_ptr<Node>& w) { return w.expired(); });
    node_->children.push_back(child);
  }
  return CancellationToken(std::move(child));
}

void CancellationToken::cancel() const {
  std::vector<std::weak_ptr<Node>> children;
  {
    std::unique_lock l(node_->mutex);
    if (node_->cancelled) return;
    node_->cancelled = true;
    // Taken under the lock that set the flag: a concurrent child() is either in this list or born
    // cancelled. The children are then cancelled without holding this mutex.
    children = std::move(node_->children);
    node_->children.clear();
    node_->wake_all(l);
  }
  for (auto& weak : children) {
    if (auto c = weak.lock()) CancellationToken(std::move(c)).cancel();
  }
}

bool CancellationToken::is_cancelled() const {
  std::lock_guard l(node_->mutex);
  return node_->cancelled;
}

namespace {

// Takes the node by value so that the frame keeps it alive, whatever happens to the token.
template <class N>
Task<void> wait_cancelled(std::shared_ptr<N> node) {
  N* n = node.get();
  for (;;) {
    {
      std::lock_guard l(n->mutex);
      if (n->cancelled) co_return;
    }
    // The loop rechecks the flag under the mutex after each wake.
    co_await detail::async_wait_ready(node, [n] { return n->cancelled; }, boost::asio::use_awaitable);
  }
}

}  // namespace

Task<void> CancellationToken::cancelled() const { return wait_cancelled(node_); }

void CancellationToken::wait() const {
  std::unique_lock l(node_->mutex);
  node_->cv.wait(l, [&] { return node_->cancelled; });
}

bool CancellationToken::wait_for(Duration limit) const {
  std::unique_lock l(node_->mutex);
  return node_->cv.wait_for(l, limit, [&] { return node_->cancelled; });
}

}  // namespace gw::rt
