/*
 * Decouples those who raise events from the listener: the sink appends to an unbounded queue, and
 * a single task takes the values out and calls the listener one at a time.
 */
#include "local_session/master/event_queue.h"

#include <utility>

#include "base/channel.h"

namespace gw::local_session {

OrderedSink start_ordered_sink(rt::Runtime& runtime, EventSink listener, rt::CancellationToken token) {
  auto [tx, rx] = rt::unbounded_channel<json::Value>();
  auto drain = runtime.spawn([rx = std::move(rx), listener = std::move(listener), token]() mutable -> rt::Task<void> {
    for (;;) {
      auto [cancelled, next] = co_await rt::select(token.cancelled(), rx.recv());
      if (cancelled || !next || !next->ok()) co_return;
      // Values are still taken out without a listener, so the queue does not grow.
      if (!listener) continue;
      try {
        listener(std::move(*next).value());
      } catch (...) {
        // A listener's failure is its own; the next event still goes out.
      }
    }
  });
  EventSink sink = [tx = std::move(tx)](json::Value value) { (void)tx.send(std::move(value)); };
  return {std::move(sink), std::move(drain)};
}

}  // namespace gw::local_session
