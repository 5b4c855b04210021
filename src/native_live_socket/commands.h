#pragma once
// The front end's three requests: open a socket to a room, send it one message, close it. Each runs to its
// end on the caller's thread and never waits for the network.

#include <memory>
#include <string_view>

#include "base/result.h"
#include "native_live_socket/native_socket_state.h"

namespace gw::native_live_socket {

inline constexpr std::size_t kMaxIdBytes = 128;

// Checks the id and the room address, registers the socket and starts its task. Texts: "invalid socket
// identity", the address's texts, "socket identity already exists".
Status open_socket(const std::shared_ptr<NativeSocketState>& sockets, std::string_view id, std::string_view url);
// Queues `data` (one JSON value) as compact JSON with sorted keys. Texts: "group message too large",
// "group socket closed", "invalid group message", the queue's texts.
Status send_message(NativeSocketState& sockets, std::string_view id, std::string_view data);
// Calls the socket's starts off, removes it and fires its stop signal, tells the group its transport is
// gone; for an unknown id too.
void close_socket(NativeSocketState& sockets, std::string_view id);

}  // namespace gw::native_live_socket
