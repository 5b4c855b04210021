#pragma once
// Channels between tasks and threads. Every receive has an awaitable form for tasks and blocking forms for
// plain threads; all report why nothing was received.
//
//   oneshot<T>()            one value, once; the receiver learns when the sender was dropped unsent.
//   unbounded_channel<T>()  many senders, one receiver; closed once every sender is gone and all is read.
//   broadcast_channel<T>()  many senders, many receivers, each sees every message; keeps the last
//                           `capacity` (64) messages, and a receiver that fell further behind learns how
//                           many it missed and goes on from the oldest kept.
//
//   auto [tx, rx] = rt::unbounded_channel<Request>();
//   auto r = rx.recv_for(200ms);          // plain thread
//   if (r.closed()) return;               // every sender gone
//   auto m = co_await rx.recv();          // task
//
// Dropping a receiver drops what it had not read yet, so a reply channel inside a queued request closes.
// A receive that loses a race (timeout, until_cancelled) after taking its message loses that message.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "base/result.h"
#include "base/runtime.h"
#include "base/wait_core.h"

namespace gw::rt {

enum class RecvStatus { Ok, Closed, TimedOut, Empty, Lagged };

// The outcome of one receive: a value, or why there is none.
template <class T>
class Received {
 public:
  static Received value_of(T v) { return Received(RecvStatus::Ok, std::move(v)); }
  static Received closed_() { return Received(RecvStatus::Closed); }
  static Received timed_out_() { return Received(RecvStatus::TimedOut); }
  static Received empty_() { return Received(RecvStatus::Empty); }
  static Received lagged_(uint64_t missed) {
    Received r(RecvStatus::Lagged);
    r.missed_ = missed;
    return r;
  }

  RecvStatus status() const { return status_; }
  bool ok() const { return status_ == RecvStatus::Ok; }
  explicit operator bool() const { return ok(); }
  bool closed() const { return status_ == RecvStatus::Closed; }
  bool timed_out() const { return status_ == RecvStatus::TimedOut; }
  bool empty() const { return status_ == RecvStatus::Empty; }
  bool lagged() const { return status_ == RecvStatus::Lagged; }
  // How many messages a lagging broadcast receiver missed.
  uint64_t missed() const { return missed_; }

  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T&& operator*() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

 private:
  explicit Received(RecvStatus s) : status_(s) {}
  Received(RecvStatus s, T v) : status_(s), value_(std::move(v)) {}
  RecvStatus status_;
  std::optional<T> value_;
  uint64_t missed_ = 0;
};

namespace detail {

// Shared receive logic: `poll` (called under the mutex) gives a Received or nothing yet.
template <class State, class Poll>
auto recv_blocking_impl(State& s, Poll poll) {
  std::unique_lock l(s.mutex);
  for (;;) {
    if (auto r = poll()) return std::move(*r);
    s.cv.wait(l);
  }
}

template <class State, class Poll>
auto recv_for_impl(State& s, Duration limit, Poll poll) -> std::remove_reference_t<decltype(*poll())> {
  using R = std::remove_reference_t<decltype(*poll())>;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock l(s.mutex);
  for (;;) {
    if (auto r = poll()) return std::move(*r);
    if (s.cv.wait_until(l, deadline) == std::cv_status::timeout) {
      if (auto r = poll()) return std::move(*r);
      return R::timed_out_();
    }
  }
}

template <class State, class Poll>
struct ReadyCheck {
  ReadyCheck(State* state, Poll p) : s(state), poll(std::move(p)) {}
  bool operator()() { return poll.ready(*s); }
  State* s;
  Poll poll;
};

// A named type rather than a lambda: GCC 12 destroys a lambda temporary inside a co_await expression twice.
template <class R, class State, class Poll>
Task<R> recv_async_impl(std::shared_ptr<State> s, Poll poll) {
  for (;;) {
    {
      std::unique_lock l(s->mutex);
      if (auto r = poll()) co_return std::move(*r);
    }
    co_await async_wait_ready(s, ReadyCheck<State, Poll>(s.get(), poll), boost::asio::use_awaitable);
  }
}

template <class T>
struct OneshotState : WaitCore {
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  bool taken = false;
};

template <class T>
struct OneshotPoll {
  explicit OneshotPoll(OneshotState<T>* state) : s(state) {}
  OneshotState<T>* s;
  std::optional<Received<T>> operator()() {
    if (s->value) {
      s->taken = true;
      auto v = std::move(*s->value);
      s->value.reset();
      return Received<T>::value_of(std::move(v));
    }
    if (s->sender_gone || s->taken) return Received<T>::closed_();
    return std::nullopt;
  }
  bool ready(OneshotState<T>& st) { return st.value || st.sender_gone || st.taken; }
};

template <class T>
struct QueueState : WaitCore {
  std::deque<T> queue;
  size_t senders = 1;
  bool receiver_gone = false;
};

template <class T>
struct QueuePoll {
  explicit QueuePoll(QueueState<T>* state) : s(state) {}
  QueueState<T>* s;
  std::optional<Received<T>> operator()() {
    if (!s->queue.empty()) {
      auto v = std::move(s->queue.front());
      s->queue.pop_front();
      return Received<T>::value_of(std::move(v));
    }
    if (s->senders == 0 || s->receiver_gone) return Received<T>::closed_();
    return std::nullopt;
  }
  bool ready(QueueState<T>& st) { return !st.queue.empty() || st.senders == 0 || st.receiver_gone; }
};

template <class T>
struct BroadcastState : WaitCore {
  explicit BroadcastState(size_t cap) : capacity(cap) {}
  const size_t capacity;
  std::deque<T> ring;  // messages head_seq .. tail_seq - 1
  uint64_t head_seq = 0;
  uint64_t tail_seq = 0;
  size_t senders = 1;
  size_t receivers = 1;
};

template <class T>
struct BroadcastPoll {
  BroadcastPoll(BroadcastState<T>* state, std::shared_ptr<uint64_t> position) : s(state), next(std::move(position)) {}
  BroadcastState<T>* s;
  std::shared_ptr<uint64_t> next;
  std::optional<Received<T>> operator()() {
    if (*next < s->head_seq) {
      const uint64_t missed = s->head_seq - *next;
      *next = s->head_seq;
      return Received<T>::lagged_(missed);
    }
    if (*next < s->tail_seq) {
      T v = s->ring[static_cast<size_t>(*next - s->head_seq)];
      ++*next;
      return Received<T>::value_of(std::move(v));
    }
    if (s->senders == 0) return Received<T>::closed_();
    return std::nullopt;
  }
  bool ready(BroadcastState<T>& st) { return *next != st.tail_seq || st.senders == 0; }
};

}  // namespace detail

// ---- one-shot ----

template <class T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneshotSender() { drop(); }

  // Delivers the value; false (value dropped) when the receiver is gone or a value was sent already.
  bool send(T value) {
    if (!s_) return false;
    auto s = std::move(s_);
    std::unique_lock l(s->mutex);
    if (s->receiver_gone) return false;
    s->value.emplace(std::move(value));
    s->wake_all(l);
    return true;
  }
  // True when the receiver is gone.
  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard l(s_->mutex);
    return s_->receiver_gone;
  }

 private:
  void drop() {
    if (!s_) return;
    auto s = std::move(s_);
    std::unique_lock l(s->mutex);
    s->sender_gone = true;
    s->wake_all(l);
  }
  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneshotReceiver() { drop(); }

  // The value, or Closed when the sender was dropped without sending (or the value was taken already).
  Task<Received<T>> recv() { return detail::recv_async_impl<Received<T>>(s_, detail::OneshotPoll<T>{s_.get()}); }
  Received<T> recv_blocking() { return detail::recv_blocking_impl(*s_, detail::OneshotPoll<T>{s_.get()}); }
  // As recv_blocking, or TimedOut after `limit`.
  Received<T> recv_for(Duration limit) { return detail::recv_for_impl(*s_, limit, detail::OneshotPoll<T>{s_.get()}); }
  // Never waits: Empty when nothing was sent yet.
  Received<T> try_recv() {
    std::lock_guard l(s_->mutex);
    if (auto r = detail::OneshotPoll<T>{s_.get()}()) return std::move(*r);
    return Received<T>::empty_();
  }

 private:
  void drop() {
    if (!s_) return;
    std::optional<T> unread;
    {
      std::lock_guard l(s_->mutex);
      s_->receiver_gone = true;
      unread = std::move(s_->value);
      s_->value.reset();
    }
    s_.reset();
  }
  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

// ---- unbounded, many senders, one receiver ----

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::QueueState<T>> s) : s_(std::move(s)) {}
  Sender(const Sender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard l(s_->mutex);
      ++s_->senders;
    }
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() {
    if (!s_) return;
    std::unique_lock l(s_->mutex);
    if (--s_->senders == 0) s_->wake_all(l);
  }

  // Queues the message; false (message dropped) when the receiver is gone or closed.
  bool send(T value) const {
    if (!s_) return false;
    std::unique_lock l(s_->mutex);
    if (s_->receiver_gone) return false;
    s_->queue.push_back(std::move(value));
    s_->wake_all(l);
    return true;
  }
  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard l(s_->mutex);
    return s_->receiver_gone;
  }

 private:
  std::shared_ptr<detail::QueueState<T>> s_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::QueueState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Receiver() { drop(); }

  // The next message, or Closed once every sender is gone (or close() was called) and nothing is left.
  Task<Received<T>> recv() { return detail::recv_async_impl<Received<T>>(s_, detail::QueuePoll<T>{s_.get()}); }
  Received<T> recv_blocking() { return detail::recv_blocking_impl(*s_, detail::QueuePoll<T>{s_.get()}); }
  Received<T> recv_for(Duration limit) { return detail::recv_for_impl(*s_, limit, detail::QueuePoll<T>{s_.get()}); }
  Received<T> try_recv() {
    std::lock_guard l(s_->mutex);
    if (auto r = detail::QueuePoll<T>{s_.get()}()) return std::move(*r);
    return Received<T>::empty_();
  }

  // Refuses further sends; what is queued can still be received.
  void close() {
    std::unique_lock l(s_->mutex);
    s_->receiver_gone = true;
    s_->wake_all(l);
  }

 private:
  void drop() {
    if (!s_) return;
    std::deque<T> unread;  // destroyed outside the lock
    {
      std::lock_guard l(s_->mutex);
      s_->receiver_gone = true;
      unread.swap(s_->queue);
    }
    s_.reset();
  }
  std::shared_ptr<detail::QueueState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  auto s = std::make_shared<detail::QueueState<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

// ---- broadcast ----

inline constexpr size_t kDefaultBroadcastCapacity = 64;

template <class T>
class BroadcastReceiver;

template <class T>
class BroadcastSender {
 public:
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> s) : s_(std::move(s)) {}
  BroadcastSender(const BroadcastSender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard l(s_->mutex);
      ++s_->senders;
    }
  }
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(BroadcastSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~BroadcastSender() {
    if (!s_) return;
    std::unique_lock l(s_->mutex);
    if (--s_->senders == 0) s_->wake_all(l);
  }

  // Sends to every current receiver and gives their number. With no receiver the message is dropped and
  // the result is the error "channel closed"; callers for whom that is normal ignore it.
  Result<size_t> send(T value) const {
    std::optional<T> evicted;  // destroyed outside the lock
    std::unique_lock l(s_->mutex);
    if (s_->receivers == 0) return err("channel closed");
    const size_t receivers = s_->receivers;
    s_->ring.push_back(std::move(value));
    ++s_->tail_seq;
    if (s_->ring.size() > s_->capacity) {
      evicted.emplace(std::move(s_->ring.front()));
      s_->ring.pop_front();
      ++s_->head_seq;
    }
    s_->wake_all(l);
    return receivers;
  }

  // A new receiver that sees the messages sent from now on.
  BroadcastReceiver<T> subscribe() const {
    std::lock_guard l(s_->mutex);
    ++s_->receivers;
    return BroadcastReceiver<T>(s_, s_->tail_seq);
  }

  size_t receiver_count() const {
    std::lock_guard l(s_->mutex);
    return s_->receivers;
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> s_;
};

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&& o) noexcept : s_(std::move(o.s_)), next_(std::move(o.next_)) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
      next_ = std::move(o.next_);
    }
    return *this;
  }
  ~BroadcastReceiver() { drop(); }

  // The next message; Lagged (with missed()) when older messages were overwritten before this receiver
  // read them, after which it continues from the oldest kept; Closed once every sender is gone and all
  // kept messages were read.
  Task<Received<T>> recv() {
    return detail::recv_async_impl<Received<T>>(s_, detail::BroadcastPoll<T>{s_.get(), next_});
  }
  Received<T> recv_blocking() { return detail::recv_blocking_impl(*s_, detail::BroadcastPoll<T>{s_.get(), next_}); }
  Received<T> recv_for(Duration limit) {
    return detail::recv_for_impl(*s_, limit, detail::BroadcastPoll<T>{s_.get(), next_});
  }
  Received<T> try_recv() {
    std::lock_guard l(s_->mutex);
    if (auto r = detail::BroadcastPoll<T>{s_.get(), next_}()) return std::move(*r);
    return Received<T>::empty_();
  }

 private:
  friend class BroadcastSender<T>;
  template <class U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast_channel(size_t capacity);
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s, uint64_t next)
      : s_(std::move(s)), next_(std::make_shared<uint64_t>(next)) {}

  void drop() {
    if (!s_) return;
    std::lock_guard l(s_->mutex);
    --s_->receivers;
  }

  std::shared_ptr<detail::BroadcastState<T>> s_;
  std::shared_ptr<uint64_t> next_;  // the read position; shared with a pending recv() frame
};

template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast_channel(size_t capacity = kDefaultBroadcastCapacity) {
  auto s = std::make_shared<detail::BroadcastState<T>>(capacity > 0 ? capacity : 1);
  return {BroadcastSender<T>(s), BroadcastReceiver<T>(s, 0)};
}

}  // namespace gw::rt
