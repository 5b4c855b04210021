/*
 * Forwards the live socket commands to the native_live_socket functions and turns their results
 * into replies: an error is passed on, success becomes null.
 */
#include "app/commands/live_socket_commands.h"

#include "native_live_socket/commands.h"

namespace gw::app::commands {

namespace {
Reply reply_of(Status s) {
  if (!s.ok()) return s.error();
  return null_reply();
}
}  // namespace

Reply native_live_socket_open(AppHandle, Sockets sockets, std::string id, std::string url) {
  return reply_of(native_live_socket::open_socket(sockets, id, url));
}
Reply native_live_socket_send(Sockets sockets, std::string id, std::string data) {
  return reply_of(native_live_socket::send_message(*sockets, id, data));
}
Reply native_live_socket_close(AppHandle, Sockets sockets, std::string id) {
  // No outcome is reported here, so the caller gets null whatever became of the id.
  native_live_socket::close_socket(*sockets, id);
  return null_reply();
}

}  // namespace gw::app::commands
