#pragma once
// Clocks: a monotonic clock for waits and intervals, and native time, the wall-clock time base every group
// instant is expressed in. Native time reads the system clock once and then advances only with the
// monotonic clock, so later wall-clock changes never move it and it never goes backwards.

#include <chrono>
#include <cstdint>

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

}  // namespace gw::clock
