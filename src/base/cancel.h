#pragma once
// Cancellation tokens: a cancel-all signal shared by the tasks and threads of one piece of work.
// Cancelling a token cancels its children (and theirs), never its parent. Copies share one token.
//
//   rt::CancellationToken session;
//   auto reader = rt::spawn(read_lines(conn, session.child()));
//   if (!co_await rt::until_cancelled(session, sleep(300ms))) co_return;  // cancelled first
//   session.cancel();

#include <memory>
#include <optional>
#include <vector>

#include "base/runtime.h"

namespace gw::rt {

class CancellationToken {
 public:
  CancellationToken();

  // A token cancelled with this one (or at once, if this one already is), that can be cancelled alone.
  CancellationToken child() const;

  // Cancels this token and all its descendants. Safe from any thread; later calls do nothing.
  void cancel() const;
  bool is_cancelled() const;

  // Completes when the token is cancelled (at once if it is already).
  Task<void> cancelled() const;

  // Plain threads: waits until cancelled; wait_for gives false when `limit` passed first.
  void wait() const;
  bool wait_for(Duration limit) const;

 private:
  struct Node;
  explicit CancellationToken(std::shared_ptr<Node> node) : node_(std::move(node)) {}
  std::shared_ptr<Node> node_;
};

// Runs `task` until it ends or `token` is cancelled, whichever comes first; when both are ready at the
// same moment the cancellation wins. Nothing (false for a void task) when cancelled; what the task
// throws is rethrown.
template <class T>
Task<std::optional<T>> until_cancelled(CancellationToken token, Task<T> task) {
  if (token.is_cancelled()) co_return std::nullopt;
  auto r = co_await detail::race(token.cancelled(), std::move(task));
  if (r.index() == 0 || token.is_cancelled()) co_return std::nullopt;
  co_return std::move(std::get<1>(r));
}

inline Task<bool> until_cancelled(CancellationToken token, Task<void> task) {
  if (token.is_cancelled()) co_return false;
  auto r = co_await detail::race(token.cancelled(), std::move(task));
  co_return r.index() == 1 && !token.is_cancelled();
}

}  // namespace gw::rt
