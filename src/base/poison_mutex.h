#pragma once
// A mutex that owns its data and remembers when a holder failed (left by an exception) while holding it.
// The data may then be half-changed: each caller decides whether to fail with its own "... poisoned" text
// or to carry on regardless.
//
//   PoisonMutex<Transport> transport;
//   GW_TRY(auto t, transport.lock_or("transport state poisoned"));
//   t->current = ...;
//
//   auto g = midi.lock_ignoring_poison();  // callers that use the state after a failed holder

#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/result.h"

namespace gw {

template <class T>
class PoisonMutex {
 public:
  // Holds the lock; marks the mutex poisoned if destroyed while an exception thrown after locking unwinds.
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_at_lock_(other.exceptions_at_lock_),
          poisoned_(other.poisoned_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (owner_ && std::uncaught_exceptions() > exceptions_at_lock_) owner_->poisoned_.store(true);
    }

    // True when an earlier holder failed while holding the lock (the state at the time of locking).
    bool poisoned() const { return poisoned_; }
    T& operator*() const { return owner_->data_; }
    T* operator->() const { return &owner_->data_; }

   private:
    friend class PoisonMutex;
    Guard(PoisonMutex* owner, std::unique_lock<std::timed_mutex> lock)
        : owner_(owner),
          lock_(std::move(lock)),
          exceptions_at_lock_(std::uncaught_exceptions()),
          poisoned_(owner->poisoned_.load()) {}

    PoisonMutex* owner_;
    std::unique_lock<std::timed_mutex> lock_;
    int exceptions_at_lock_;
    bool poisoned_;
  };

  PoisonMutex() = default;
  explicit PoisonMutex(T value) : data_(std::move(value)) {}
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  // Always locks; check guard.poisoned() to learn whether an earlier holder failed.
  Guard lock() { return Guard(this, std::unique_lock(mutex_)); }

  // Locks, or fails with `poisoned_text` (the lock is released again) when the mutex is poisoned.
  Result<Guard> lock_or(std::string poisoned_text) {
    Guard g = lock();
    if (g.poisoned()) return err(std::move(poisoned_text));
    return Result<Guard>(std::move(g));
  }

  // Locks and uses the data whatever an earlier holder left behind.
  Guard lock_ignoring_poison() { return lock(); }

  // Waits at most `limit` for the lock; nothing when it stayed taken.
  template <class Rep, class Period>
  std::optional<Guard> try_lock_for(std::chrono::duration<Rep, Period> limit) {
    std::unique_lock l(mutex_, limit);
    if (!l.owns_lock()) return std::nullopt;
    return Guard(this, std::move(l));
  }

  bool is_poisoned() const { return poisoned_.load(); }
  void clear_poison() { poisoned_.store(false); }

 private:
  std::timed_mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T data_{};
};

}  // namespace gw
