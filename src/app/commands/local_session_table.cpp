/*
 * Binds the LAN session's command names to their handlers and names the source of each parameter.
 * Handlers that return a task are run with run_task, those that return a reply directly with
 * run_sync. The session state comes from the registry and the remaining values from the caller's
 * named arguments.
 */
#include <cstdint>
#include <optional>
#include <string>

#include "app/commands/local_session_commands.h"
#include "app/commands/rows.h"

namespace gw::app::commands {

std::vector<CommandRow> local_session_rows() {
  using std::optional;
  using std::string;
  using std::uint64_t;
  // Found by type, so a LocalSessionState has to be managed by the registry before these commands
  // can work.
  constexpr auto lan = state<local_session::LocalSessionState>();
  // Keys are camelCase as the caller sends them, and their order follows the handler's parameters.
  // address and readyFor may be missing or null; a missing value of another type refuses the
  // command.
  return {
      run_task("local_session_host", local_session_host, app_handle, lan, arg<string>("code"), arg<string>("name")),
      run_task("local_session_join", local_session_join, app_handle, lan, arg<string>("code"), arg<string>("name"),
               arg<optional<string>>("address")),
      run_task("local_session_leave", local_session_leave, app_handle, lan),
      run_sync("local_session_send", local_session_send, lan, arg<local_session::TransportAction>("action"),
               arg<string>("commandId")),
      run_sync("local_session_clock", local_session_clock, services),
      run_sync("local_session_ready", local_session_ready, lan, arg<bool>("ready"),
               arg<optional<native_group::QueueReadyFor>>("readyFor")),
      run_sync("local_session_commit_start", local_session_commit_start, lan, arg<uint64_t>("operation"),
               arg<string>("commandId"), arg<double>("executeAt")),
      run_sync("local_session_cancel_start", local_session_cancel_start, lan, arg<uint64_t>("operation"),
               arg<string>("commandId")),
      run_sync("local_session_prepare_start", local_session_prepare_start, lan, arg<uint64_t>("operation"),
               arg<local_session::TransportAction>("action"), arg<string>("commandId")),
  };
}

}  // namespace gw::app::commands
