#include "base/clock.h"

namespace gw::clock {

double epoch_ms(std::chrono::system_clock::time_point wall) {
  const auto since = wall.time_since_epoch();
  if (since.count() < 0) return 0.0;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return (static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
}

NativeClock::NativeClock() : base_(clock::now()) { epoch_base_ms_ = epoch_ms(std::chrono::system_clock::now()); }

double NativeClock::at(Instant reading) const {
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
    Instant now() const override { return clock::now(); }
    double native_now_ms() const override { return clock::native_now_ms(); }
  };
  static const auto clock = std::make_shared<const System>();
  return clock;
}

}  // namespace gw::clock
