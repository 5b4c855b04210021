/*
 * Serves the three socket requests through the socket table, the outgoing queue and the hooks.
 * Opening registers a handle and spawns the task that shares its queue and stop signal. Sending
 * goes through the registered handle to that queue, and closing removes the handle between two
 * notices to the hooks.
 */
#include "native_live_socket/commands.h"

#include "native_live_socket/connection.h"
#include "native_live_socket/room_url.h"

namespace gw::native_live_socket {

Status open_socket(const std::shared_ptr<NativeSocketState>& sockets, std::string_view id, std::string_view url) {
  if (id.empty() || id.size() > kMaxIdBytes) return err("invalid socket identity");
  GW_TRY(RoomEndpoint room, check_room_url(url));
  auto [sender, receiver] = outgoing_queue();
  SocketHandle handle{.outgoing = sender};
  // Copied first: the handle is moved into the table below, and the task needs its signal.
  rt::CancellationToken stop = handle.stop;
  if (!sockets->insert(id, std::move(handle))) return err("socket identity already exists");
  rt::Runtime& runtime = sockets->env()->runtime ? *sockets->env()->runtime : rt::current_runtime();
  runtime.spawn(socket_task(sockets, SocketInputs{.id = std::string(id),
                                                  .url = std::move(room.url),
                                                  .target = std::move(room.target),
                                                  .code = std::move(room.code),
                                                  .stop = std::move(stop),
                                                  .sender = std::move(sender),
                                                  .receiver = std::move(receiver)}));
  return {};
}

Status send_message(NativeSocketState& sockets, std::string_view id, std::string_view data) {
  if (data.size() > kMaxMessageBytes) return err("group message too large");
  return sockets.with_socket(id, [&](const SocketHandle* handle) -> Status {
    // Checked before parsing, so malformed text for an unknown id also answers that the socket is
    // closed.
    if (!handle) return err("group socket closed");
    auto value = json::parse(data, {.max_depth = 127});
    if (!value) return err("invalid group message");
    return enqueue_outgoing(*handle, *value);
  });
}

void close_socket(NativeSocketState& sockets, std::string_view id) {
  LiveSocketHooks& hooks = *sockets.env()->hooks;
  // Starts are called off before the removal; for an unknown id both hooks still run.
  hooks.cancel_socket_starts(id);
  (void)sockets.remove(id);
  hooks.apply_group_state(id);
}

}  // namespace gw::native_live_socket
