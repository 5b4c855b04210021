#pragma once
// Clocks: a monotonic clock for waits and intervals, and native time, the wall-clock time base every group
// instant is expressed in. Native time reads the system clock once and then advances only with the
// monotonic clock, so later wall-clock changes never move it and it never goes backwards.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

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

// Both time sources, for code that is given its clock so that tests decide what it reads.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
  virtual double native_now_ms() const = 0;
};

// The process's clocks: clock::now() and clock::native_now_ms().
std::shared_ptr<const Clock> system_clock();

// Stands still until a test advances it; both readings move together. Readable from any thread.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(double native_base_ms = 0.0, Instant base = clock::now())
      : native_(native_base_ms, base), base_(base) {}

  void advance(std::chrono::nanoseconds by) { elapsed_ns_.fetch_add(by.count()); }
  Instant now() const override { return base_ + std::chrono::nanoseconds(elapsed_ns_.load()); }
  double native_now_ms() const override { return native_.at(now()); }

 private:
  NativeClock native_;
  Instant base_;
  std::atomic<std::int64_t> elapsed_ns_{0};
};

}  // namespace gw::clock
