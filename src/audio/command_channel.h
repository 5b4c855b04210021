/*
 * Passes values from producer threads to one consumer through a queue that both ends share under
 * one mutex. make() builds the shared core and hands out the first sender and the receiver;
 * copying a sender raises a count that its destructor lowers. The receiver sleeps until an item
 * arrives or the count reaches zero, and items still queued by then are delivered before it
 * reports the end.
 */
#pragma once
// Unbounded channel with one receiver: the receiver learns that every sender is gone.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace gw::audio {

template <class T>
class CommandChannel {
  struct Core {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> items;
    size_t senders = 0;
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<Core> core) : core_(std::move(core)) {
      std::lock_guard lock(core_->mutex);
      ++core_->senders;
    }
    // Delegates to the counting constructor. Declaring it also suppresses the implicit move, so
    // moving a sender copies it and each destructor has its own count to give back.
    Sender(const Sender& other) : Sender(other.core_) {}
    Sender& operator=(const Sender&) = delete;
    ~Sender() {
      std::lock_guard lock(core_->mutex);
      if (--core_->senders == 0) core_->ready.notify_all();
    }

    void send(T item) {
      std::lock_guard lock(core_->mutex);
      core_->items.push_back(std::move(item));
      core_->ready.notify_one();
    }

   private:
    std::shared_ptr<Core> core_;
  };

  enum class Recv { Item, Timeout, Disconnected };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<Core> core) : core_(std::move(core)) {}

    // Waits for an item; nullopt once every sender is gone and nothing is left.
    std::optional<T> recv() {
      std::unique_lock lock(core_->mutex);
      core_->ready.wait(lock, [&] { return !core_->items.empty() || core_->senders == 0; });
      return take(lock);
    }

    Recv recv_until(std::chrono::steady_clock::time_point deadline, std::optional<T>& out) {
      std::unique_lock lock(core_->mutex);
      if (!core_->ready.wait_until(lock, deadline, [&] { return !core_->items.empty() || core_->senders == 0; }))
        return Recv::Timeout;
      // The predicate held under this lock, so an empty result can only mean that no sender is
      // left.
      out = take(lock);
      return out ? Recv::Item : Recv::Disconnected;
    }

   private:
    std::optional<T> take(std::unique_lock<std::mutex>&) {
      if (core_->items.empty()) return std::nullopt;
      T item = std::move(core_->items.front());
      core_->items.pop_front();
      return item;
    }
    std::shared_ptr<Core> core_;
  };

  static std::pair<Sender, Receiver> make() {
    auto core = std::make_shared<Core>();
    return {Sender(core), Receiver(core)};
  }
};

}  // namespace gw::audio
