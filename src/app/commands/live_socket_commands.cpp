#include "app/commands/live_socket_commands.h"

namespace gw::app::commands {

Reply native_live_socket_open(AppHandle, Sockets, std::string, std::string) {
  return not_available("native_live_socket_open");
}
Reply native_live_socket_send(Sockets, std::string, std::string) { return not_available("native_live_socket_send"); }
Reply native_live_socket_close(AppHandle, Sockets, std::string) { return not_available("native_live_socket_close"); }

}  // namespace gw::app::commands
