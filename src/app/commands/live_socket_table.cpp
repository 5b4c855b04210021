/*
 * Ties the live socket command names to their handlers, all run synchronously on one shared
 * NativeSocketState.
 */
#include <string>

#include "app/commands/live_socket_commands.h"
#include "app/commands/rows.h"

namespace gw::app::commands {

std::vector<CommandRow> live_socket_rows() {
  using std::string;
  // A compile-time description of where the state comes from, reused by the three rows; it holds
  // no sockets itself.
  constexpr auto sockets = state<native_live_socket::NativeSocketState>();
  return {
      run_sync("native_live_socket_open", native_live_socket_open, app_handle, sockets, arg<string>("id"),
               arg<string>("url")),
      run_sync("native_live_socket_send", native_live_socket_send, sockets, arg<string>("id"), arg<string>("data")),
      run_sync("native_live_socket_close", native_live_socket_close, app_handle, sockets, arg<string>("id")),
  };
}

}  // namespace gw::app::commands
