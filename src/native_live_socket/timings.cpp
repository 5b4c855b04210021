/*
 * Builds a copy of the live socket limits with its durations multiplied by one factor; fractions
 * of a tick are cut off.
 */
#include "native_live_socket/timings.h"

namespace gw::native_live_socket {

LiveSocketTimings LiveSocketTimings::scaled(double factor) const {
  const auto scale = [factor](rt::Duration d) {
    return std::chrono::duration_cast<rt::Duration>(
        std::chrono::duration<double, rt::Duration::period>(static_cast<double>(d.count()) * factor));
  };
  LiveSocketTimings t = *this;
  // A duration missing from this list keeps its old length; reconnect_attempts is a count and
  // stays unscaled.
  for (rt::Duration* d :
       {&t.connect_limit, &t.send_limit, &t.probe_period, &t.idle_limit, &t.close_frame_limit, &t.reconnect_first_delay,
        &t.reconnect_max_delay, &t.retry_window, &t.budget_renewal, &t.reply_limit, &t.prepared_reply_limit}) {
    *d = scale(*d);
  }
  return t;
}

}  // namespace gw::native_live_socket
