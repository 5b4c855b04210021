#pragma once
// Commands of the live sockets to the web service's rooms.

#include <memory>
#include <string>

#include "app/dispatch.h"
#include "native_live_socket/native_socket_state.h"

namespace gw::app::commands {

using Sockets = std::shared_ptr<native_live_socket::NativeSocketState>;

Reply native_live_socket_open(AppHandle app, Sockets sockets, std::string id, std::string url);
Reply native_live_socket_send(Sockets sockets, std::string id, std::string data);
Reply native_live_socket_close(AppHandle app, Sockets sockets, std::string id);

}  // namespace gw::app::commands
