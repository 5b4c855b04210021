#pragma once
// The outgoing queue of one live socket: JSON texts for the room, in the order they were offered, held at
// most `capacity` at a time. Any number of senders offer without ever waiting; the socket's task is the one
// receiver. Senders learn at once when the queue is full or its receiver is gone; the receiver learns when
// every sender is gone.

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/channel.h"
#include "base/runtime.h"
#include "base/wait_core.h"

namespace gw::native_live_socket {

inline constexpr std::size_t kOutgoingCapacity = 64;

enum class Offer { Queued, Full, Closed };

namespace detail {

struct OutgoingCore : rt::detail::WaitCore {
  explicit OutgoingCore(std::size_t cap) : capacity(cap) {}
  const std::size_t capacity;
  std::deque<std::string> texts;  // guarded by mutex
  std::size_t senders = 1;
  bool receiver_gone = false;
};

struct OutgoingPoll {
  explicit OutgoingPoll(OutgoingCore* core) : s(core) {}
  OutgoingCore* s;
  std::optional<rt::Received<std::string>> operator()() {
    if (!s->texts.empty()) {
      std::string text = std::move(s->texts.front());
      s->texts.pop_front();
      return rt::Received<std::string>::value_of(std::move(text));
    }
    if (s->senders == 0) return rt::Received<std::string>::closed_();
    return std::nullopt;
  }
  bool ready(OutgoingCore& c) { return !c.texts.empty() || c.senders == 0; }
};

}  // namespace detail

class OutgoingSender {
 public:
  OutgoingSender() = default;
  explicit OutgoingSender(std::shared_ptr<detail::OutgoingCore> s) : s_(std::move(s)) {}
  OutgoingSender(const OutgoingSender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard l(s_->mutex);
      ++s_->senders;
    }
  }
  OutgoingSender(OutgoingSender&& o) noexcept : s_(std::move(o.s_)) {}
  OutgoingSender& operator=(OutgoingSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~OutgoingSender() {
    if (!s_) return;
    std::unique_lock l(s_->mutex);
    if (--s_->senders == 0) {
      s_->wake_all(l);
    }
  }

  // Queues the text unless the queue holds `capacity` texts or its receiver is gone; never waits.
  Offer offer(std::string text) const {
    if (!s_) return Offer::Closed;
    std::unique_lock l(s_->mutex);
    if (s_->receiver_gone) return Offer::Closed;
    if (s_->texts.size() >= s_->capacity) return Offer::Full;
    s_->texts.push_back(std::move(text));
    s_->wake_all(l);
    return Offer::Queued;
  }

 private:
  std::shared_ptr<detail::OutgoingCore> s_;
};

class OutgoingReceiver {
 public:
  explicit OutgoingReceiver(std::shared_ptr<detail::OutgoingCore> s) : s_(std::move(s)) {}
  OutgoingReceiver(OutgoingReceiver&&) noexcept = default;
  OutgoingReceiver& operator=(OutgoingReceiver&&) = delete;
  OutgoingReceiver(const OutgoingReceiver&) = delete;
  ~OutgoingReceiver() {
    if (!s_) return;
    std::deque<std::string> unread;  // freed outside the lock
    std::lock_guard l(s_->mutex);
    s_->receiver_gone = true;
    unread.swap(s_->texts);
  }

  // The next text, or Closed once every sender is gone and nothing is left. Cancelled while it waits, it
  // takes nothing.
  rt::Task<rt::Received<std::string>> recv() {
    return rt::detail::recv_async_impl<rt::Received<std::string>>(s_, detail::OutgoingPoll(s_.get()));
  }
  // The next text, Closed, or Empty; never waits.
  rt::Received<std::string> try_recv() {
    std::lock_guard l(s_->mutex);
    if (auto r = detail::OutgoingPoll(s_.get())()) return std::move(*r);
    return rt::Received<std::string>::empty_();
  }
  // Drops every text waiting; gives how many there were.
  std::size_t discard() {
    std::deque<std::string> dropped;
    std::unique_lock l(s_->mutex);
    dropped.swap(s_->texts);
    return dropped.size();
  }

 private:
  std::shared_ptr<detail::OutgoingCore> s_;
};

inline std::pair<OutgoingSender, OutgoingReceiver> outgoing_queue(std::size_t capacity = kOutgoingCapacity) {
  auto s = std::make_shared<detail::OutgoingCore>(capacity);
  return {OutgoingSender(s), OutgoingReceiver(s)};
}

}  // namespace gw::native_live_socket
