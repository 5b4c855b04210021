/*
 * Turns clock readings into Unix milliseconds and runs a clock that moves only on request. Native
 * time pairs one wall-clock reading with one monotonic reading and afterwards adds only monotonic
 * time. The manual clock forwards to a shared core that holds the elapsed time and the waiters
 * sorted by deadline. Advancing first moves the time, then collects the due waiters under the
 * mutex, and calls them after releasing it.
 */
#include "base/clock.h"

#include <map>
#include <mutex>
#include <vector>

namespace gw::clock {

double epoch_ms(std::chrono::system_clock::time_point wall) {
  const auto since = wall.time_since_epoch();
  if (since.count() < 0) return 0.0;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  // For 1700000000.123456 s the parts are 1700000000 s and 123456000 ns, which give
  // 1700000000123.456 ms.
  return (static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
}

// epoch_base_ms_ is declared before base_, so setting it in the initialiser list would read the
// system clock first; the body keeps the monotonic reading first.
NativeClock::NativeClock() : base_(clock::now()) { epoch_base_ms_ = epoch_ms(std::chrono::system_clock::now()); }

double NativeClock::at(Instant reading) const {
  // Readings before the base count as no elapsed time, so the result never drops below the base.
  if (reading <= base_) return epoch_base_ms_;
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(reading - base_);
  return epoch_base_ms_ + static_cast<double>(elapsed.count()) / 1e6;
}

double native_now_ms() {
  static const NativeClock base;  // initialised once; concurrent first callers wait for it
  return base.now_ms();
}

std::shared_ptr<const Clock> system_clock() {
  struct System final : Clock {
    // The qualification matters: a bare now() would find this member and call itself.
    Instant now() const override { return clock::now(); }
    double native_now_ms() const override { return clock::native_now_ms(); }
  };
  static const auto clock = std::make_shared<const System>();
  return clock;
}

// The manual clock's time and its waiters, shared with waits that may outlive the clock object.
class ManualClock::Core final : public ClockWaiters {
 public:
  explicit Core(Instant base) : base_(base) {}

  Instant now() const { return base_ + std::chrono::nanoseconds(elapsed_ns_.load()); }

  std::uint64_t add(Instant deadline, std::function<void()> wake) override {
    {
      // Checked under the lock that advance() takes after moving the time, so a waiter is either seen
      // by that advance or sees its time itself.
      std::lock_guard l(mutex_);
      if (now() < deadline) {
        // Ids start at 1, leaving 0 to mean already woken.
        const std::uint64_t id = ++last_id_;
        by_deadline_.emplace(std::pair(deadline, id), std::move(wake));
        return id;
      }
    }
    // The lock is released by now, so the callback may add or remove waiters without deadlocking
    // on the mutex.
    wake();
    return 0;
  }

  // Searches linearly because the map is ordered by deadline, not id. An unknown id, or 0, changes
  // nothing. A callback that advance() has already taken out still runs.
  void remove(std::uint64_t id) override {
    std::lock_guard l(mutex_);
    for (auto it = by_deadline_.begin(); it != by_deadline_.end(); ++it) {
      if (it->first.second == id) {
        by_deadline_.erase(it);
        return;
      }
    }
  }

  void advance(std::chrono::nanoseconds by) {
    elapsed_ns_.fetch_add(by.count());
    std::vector<std::function<void()>> due;
    {
      std::lock_guard l(mutex_);
      // Read again under the lock, so time added by a concurrent advance counts too; whichever
      // call locks first takes the waiters due for both.
      const Instant t = now();
      auto it = by_deadline_.begin();
      for (; it != by_deadline_.end() && it->first.first <= t; ++it) due.push_back(std::move(it->second));
      by_deadline_.erase(by_deadline_.begin(), it);
    }
    for (auto& wake : due) wake();  // in deadline order
  }

  size_t waiting() const {
    std::lock_guard l(mutex_);
    return by_deadline_.size();
  }

  std::vector<Instant> deadlines() const {
    std::lock_guard l(mutex_);
    std::vector<Instant> out;
    for (const auto& [key, wake] : by_deadline_) out.push_back(key.first);
    return out;
  }

 private:
  const Instant base_;
  std::atomic<std::int64_t> elapsed_ns_{0};
  mutable std::mutex mutex_;
  std::uint64_t last_id_ = 0;                                                       // guarded by mutex_
  // The id in the key keeps equal deadlines apart and in order of registration; sorting by
  // deadline puts the due waiters at the front.
  std::map<std::pair<Instant, std::uint64_t>, std::function<void()>> by_deadline_;  // guarded by mutex_
};

// Both members get the same base, so native time starts at native_base_ms and follows the core.
ManualClock::ManualClock(double native_base_ms, Instant base)
    : native_(native_base_ms, base), core_(std::make_shared<Core>(base)) {}

void ManualClock::advance(std::chrono::nanoseconds by) { core_->advance(by); }
Instant ManualClock::now() const { return core_->now(); }
std::shared_ptr<ClockWaiters> ManualClock::waiters() const { return core_; }
size_t ManualClock::waiting() const { return core_->waiting(); }
std::vector<Instant> ManualClock::deadlines() const { return core_->deadlines(); }

}  // namespace gw::clock
