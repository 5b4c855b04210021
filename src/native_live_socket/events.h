#pragma once
// The one event the front end hears about a socket ("native-live-socket": id, event word, data), and the
// two callbacks group coordination gets to reach one socket's front end and room.

#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "native_live_socket/hooks.h"
#include "native_live_socket/native_socket_state.h"

namespace gw::native_live_socket {

namespace words {
inline constexpr std::string_view kOpen = "open";
inline constexpr std::string_view kReconnecting = "reconnecting";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kClose = "close";
inline constexpr std::string_view kMessage = "message";
}  // namespace words

// Emits {"id", "event", "data"}; an emission nobody receives is dropped.
void emit_socket_event(const LiveSocketEnvironment& env, std::string_view id, std::string_view word, json::Value data);

// Shows each value to the front end as a "message" of the socket.
JsonCallback forward_message_closure(std::shared_ptr<const LiveSocketEnvironment> env, std::string id);
// Offers each value to the socket's queue as compact JSON; a value that finds the queue full or closed is
// dropped without a word. Keeps the queue open while it lives.
JsonCallback queue_message_closure(OutgoingSender sender);

}  // namespace gw::native_live_socket
