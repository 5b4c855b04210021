#pragma once
// The companion application's connection state, shared by every companion command.

#include <optional>

#include "base/poison_mutex.h"

namespace gw::ab_host {

// What the holder of the connection lock may use: nothing is connected until a command asks.
struct AbHostConnection {
  // Whether the companion prepares presets asynchronously; unknown until a status reply says.
  std::optional<bool> async_prepare;
};

struct AbHostCore {
  // Whoever holds it is the only one talking to the companion.
  PoisonMutex<AbHostConnection> connection;
};

}  // namespace gw::ab_host
