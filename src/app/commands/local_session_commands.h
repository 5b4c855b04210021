/*
 * Declares the handlers that the row table hands to the dispatcher. Those that wait for the
 * session to change return a task, the others a finished reply. They share the session state by
 * shared_ptr, so it outlives a task still running on it.
 */
#pragma once
// Commands of the LAN session: hosting, joining, leaving and agreeing starts.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/dispatch.h"
#include "local_session/commands/start_commands.h"
#include "local_session/records/transport_records.h"
#include "native_group/records/group_records.h"

namespace gw::app::commands {

using Lan = std::shared_ptr<local_session::LocalSessionState>;

rt::Task<Reply> local_session_host(AppHandle app, Lan lan, std::string code, std::string name);
// Without an address the master is found by code through discovery; a given address has to include
// the port.
rt::Task<Reply> local_session_join(AppHandle app, Lan lan, std::string code, std::string name,
                                   std::optional<std::string> address);
rt::Task<Reply> local_session_leave(AppHandle app, Lan lan);
Reply local_session_send(Lan lan, local_session::TransportAction action, std::string command_id);
Reply local_session_clock(std::shared_ptr<const CommandServices> services);
Reply local_session_ready(Lan lan, bool ready, std::optional<native_group::QueueReadyFor> ready_for);
// The operation number ties the request to one connection, the command id to one start.
Reply local_session_commit_start(Lan lan, std::uint64_t operation, std::string command_id, double execute_at);
Reply local_session_cancel_start(Lan lan, std::uint64_t operation, std::string command_id);
Reply local_session_prepare_start(Lan lan, std::uint64_t operation, local_session::TransportAction action,
                                  std::string command_id);

}  // namespace gw::app::commands
