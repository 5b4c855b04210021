#pragma once
// Runs an operation of a connection on the connection's strand and waits for it from any task.

#include <memory>
#include <optional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/runtime.h"

namespace gw::net::detail {

using Strand = boost::asio::strand<rt::Executor>;

// Cancelling the wait cancels the operation. The cancellation reaches the operation on its own strand through
// a signal both sides hold: co_spawn's own forwarding posts a bare pointer to a signal that is freed when the
// operation ends meanwhile, which crashed the program when a wait was cancelled just as its read ended.
template <class T, class F>
rt::Task<T> on_strand(Strand strand, F op) {
  struct Link {
    boost::asio::cancellation_signal signal;
    bool ended = false;  // touched on the strand only
  };
  struct MarkEnded {
    Link* link;
    ~MarkEnded() { link->ended = true; }
  };
  auto link = std::make_shared<Link>();
  auto slot = (co_await boost::asio::this_coro::cancellation_state).slot();
  if (slot.is_connected()) {
    slot.assign([strand, link](boost::asio::cancellation_type type) {
      boost::asio::dispatch(strand, [link, type] {
        if (!link->ended) link->signal.emit(type);
      });
    });
  }
  auto done = co_await boost::asio::co_spawn(
      strand,
      [op = std::move(op), link]() mutable -> rt::Task<std::optional<T>> {
        MarkEnded mark{link.get()};
        co_return co_await op();
      },
      boost::asio::bind_cancellation_slot(link->signal.slot(), boost::asio::use_awaitable));
  if (slot.is_connected()) slot.clear();
  co_return std::move(*done);
}

}  // namespace gw::net::detail
