#pragma once
// The short session commands: the master's transport command to the whole group, and this device's
// readiness report to its master. Neither waits on the network: lines are handed to the broadcast channel
// or the outgoing queue, whose tasks write them.

#include <optional>
#include <string_view>

#include "base/result.h"
#include "local_session/records/transport_records.h"
#include "local_session/state/local_session_state.h"

namespace gw::local_session {

// The body of `local_session_send`: under the session lock, on the master only. Texts: "local session
// state poisoned", "это устройство не является локальным мастером", and those of the transport command.
Status send_command(LocalSessionState& state, const TransportAction& action, std::string_view command_id);

// This device's readiness to its master: nothing to do without a session or on the master. Texts: "local
// session state poisoned", "LAN переподключается" (the link is down), "локальное соединение закрыто".
Status send_ready(LocalSessionState& state, bool ready, const std::optional<native_group::QueueReadyFor>& ready_for);

}  // namespace gw::local_session
