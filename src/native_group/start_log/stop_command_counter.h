#pragma once
// Numbers the stop commands this process sends ("native-cancel-" and "lan-cancel-lan-" followed by the
// number). Receivers keep the command ids they have seen for longer than a leader process lives, so
// numbering from 1 after a restart would make the first stops look like duplicates and be dropped. The
// numbers start from the native time in whole ms at first use instead; receivers treat the ids as
// opaque text.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>

#include "base/clock.h"

namespace gw::native_group {

class StopCommandCounter {
 public:
  // Safe from any thread; every call gives a new number.
  std::uint64_t next(const clock::NativeClock& clock) { return next(clock.now_ms()); }
  // `native_now_ms` is read only at first use.
  std::uint64_t next(double native_now_ms) {
    std::uint64_t last = last_.load();
    for (;;) {
      const std::uint64_t n = last == 0 ? first_number(native_now_ms) : last + 1;
      if (last_.compare_exchange_weak(last, n)) return n;
    }
  }

 private:
  static std::uint64_t first_number(double now_ms) {
    const double ms = std::floor(now_ms);
    return ms >= 1 && ms < 1.8e19 ? static_cast<std::uint64_t>(ms) : 1;
  }

  std::atomic<std::uint64_t> last_{0};
};

}  // namespace gw::native_group
