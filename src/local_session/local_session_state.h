#pragma once
// The LAN session state: one slot for the running session and the operation counter that tells which
// session (host, join or leave) is the current one.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/poison_mutex.h"
#include "base/result.h"

namespace gw::local_session {

// A running master or peer session: its tasks, its part and its cancellation token.
struct ActiveLocalSession {};

class LocalSessionState {
 public:
  LocalSessionState() = default;
  LocalSessionState(const LocalSessionState&) = delete;
  LocalSessionState& operator=(const LocalSessionState&) = delete;

  PoisonMutex<std::optional<ActiveLocalSession>> slot;
  // Advanced only while `slot` is held; read without it.
  std::atomic<std::uint64_t> operation{0};
};

// Forgets the pending prepared start and the unapplied committed start that the master issued under
// `command_id`. Texts: "local session state poisoned", "Подключение группы изменилось" (`operation` is
// not the current one), "transport state poisoned". Nothing to forget is no failure.
Status cancel_start(LocalSessionState& state, std::uint64_t operation, std::string_view command_id);

}  // namespace gw::local_session
