#pragma once
// Every time limit of the live sockets in one record: the program runs with the defaults; tests give
// scaled or shortened copies.

#include <chrono>
#include <cstdint>

#include "base/runtime.h"

namespace gw::native_live_socket {

struct LiveSocketTimings {
  rt::Duration connect_limit = std::chrono::seconds(10);  // resolve, connect, TLS and handshake
  rt::Duration send_limit = std::chrono::seconds(2);      // one message, probe or Pong
  rt::Duration probe_period = std::chrono::seconds(2);
  rt::Duration idle_limit = std::chrono::seconds(35);  // without any incoming frame
  rt::Duration close_frame_limit = std::chrono::seconds(2);
  rt::Duration reconnect_first_delay = std::chrono::milliseconds(500);  // doubled per attempt
  rt::Duration reconnect_max_delay = std::chrono::seconds(10);
  std::uint32_t reconnect_attempts = 12;  // per retry window
  rt::Duration retry_window = std::chrono::seconds(120);
  rt::Duration budget_renewal = std::chrono::seconds(30);       // a welcomed connection this long renews the window
  rt::Duration reply_limit = std::chrono::milliseconds(250);    // start negotiation replies
  rt::Duration prepared_reply_limit = std::chrono::seconds(1);  // "start_prepared"

  // Every duration multiplied by `factor`, for tests against a real server on a real clock.
  LiveSocketTimings scaled(double factor) const;
};

}  // namespace gw::native_live_socket
