#pragma once
// Clocks: a monotonic clock for waits and intervals, and native time, the wall-clock time base every group
// instant is expressed in. Native time reads the system clock once and then advances only with the
// monotonic clock, so later wall-clock changes never move it and it never goes backwards.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace gw::clock {

using Instant = std::chrono::steady_clock::time_point;
using Millis = std::chrono::milliseconds;

inline Instant now() { return std::chrono::steady_clock::now(); }

// Monotonic milliseconds since an arbitrary fixed point (the machine's boot on Linux).
inline uint64_t monotonic_ms() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// Milliseconds since the Unix epoch for a system-clock reading; 0 for a reading before 1970.
double epoch_ms(std::chrono::system_clock::time_point wall);

// One native time base. Tests build their own; the process-wide one is behind native_now_ms().
class NativeClock {
 public:
  // Reads the monotonic clock, then the system clock.
  NativeClock();
  NativeClock(double epoch_base_ms, Instant monotonic_base) : epoch_base_ms_(epoch_base_ms), base_(monotonic_base) {}

  // The base plus the monotonic time elapsed since the base (never less than the base).
  double at(Instant reading) const;
  double now_ms() const { return at(clock::now()); }
  double epoch_base_ms() const { return epoch_base_ms_; }

 private:
  double epoch_base_ms_;
  Instant base_;
};

// Native time of this process: Unix milliseconds as a double, base taken at the first call anywhere.
double native_now_ms();

// Waiters of a clock that moves only when told (ManualClock): each is woken by the clock itself once its
// instant is reached, since no system timer knows that clock's time.
class ClockWaiters {
 public:
  virtual ~ClockWaiters() = default;
  // Calls `wake` once the clock reaches `deadline` (at once, on the calling thread, when it already has)
  // and returns an id for remove(); 0 when it was woken at once. `wake` runs on the thread that moves the
  // clock, with no lock of the clock held.
  virtual std::uint64_t add(Instant deadline, std::function<void()> wake) = 0;
  // Forgets a waiter not woken yet.
  virtual void remove(std::uint64_t id) = 0;
};

// Both time sources, for code that is given its clock so that tests decide what it reads.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
  virtual double native_now_ms() const = 0;
  // Null for a clock that moves with the machine's monotonic clock (at any offset): waits on it use the
  // system's timers and check now() when they fire.
  virtual std::shared_ptr<ClockWaiters> waiters() const { return nullptr; }
};

// The process's clocks: clock::now() and clock::native_now_ms().
std::shared_ptr<const Clock> system_clock();

// Stands still until a test advances it; both readings move together. Readable from any thread. Waits on
// it (rt::sleep_until, rt::timeout, rt::Interval given this clock) end when an advance reaches them.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(double native_base_ms = 0.0, Instant base = clock::now());

  // Moves the clock, then wakes every waiter whose instant it reached, on this thread.
  void advance(std::chrono::nanoseconds by);
  Instant now() const override;
  double native_now_ms() const override { return native_.at(now()); }
  std::shared_ptr<ClockWaiters> waiters() const override;
  // Waiters not woken yet, so that a test can wait until the code under test sleeps before advancing.
  size_t waiting() const;
  // The instants those waiters wait for, earliest first, so that a test can tell one wait from another.
  std::vector<Instant> deadlines() const;

 private:
  class Core;

  NativeClock native_;
  std::shared_ptr<Core> core_;
};

}  // namespace gw::clock
