#pragma once
// What becomes of the room's messages: the general dispatcher keeps the room's state, completes waiting
// start negotiations and shows every message to the front end; the timed dispatcher filters commands,
// moves server times onto the native clock and hands the group its commands, confirmations and aborts.
// Both run on the socket's task, one message at a time.

#include <memory>
#include <mutex>
#include <string>

#include "base/json.h"
#include "native_group/start_log/cancelled_start_log.h"
#include "native_live_socket/native_socket_state.h"

namespace gw::native_live_socket {

inline constexpr std::string_view kRecoveredText = "Связь восстановлена. Повторно подготовьте группу перед запуском.";

struct ServerDispatchContext {
  SocketHandle handle;
  std::shared_ptr<const LiveSocketEnvironment> env;
  std::string socket_id;
  const bool* resumed = nullptr;  // the connection task's: a welcomed session of this socket has ended
  std::shared_ptr<std::mutex> event_lock;
};

struct TimedDispatchContext {
  // The socket's command log; its `waiting` is the recovery flag, set before every reconnection.
  native_group::TransportCommandFilter* log = nullptr;
  std::shared_ptr<std::mutex> event_lock;
  std::shared_ptr<const LiveSocketEnvironment> env;
  std::string socket_id;
  OutgoingSender sender;
};

struct DispatchContext {
  ServerDispatchContext server;
  TimedDispatchContext timed;
};

void dispatch_server_message(ServerDispatchContext& context, json::Value message);
void dispatch_timed_message(TimedDispatchContext& context, json::Value message, double clock_offset_ms);

// Shows a message to the front end; a participant list goes to the group start first. The caller holds
// the event lock.
void forward_server_message(const std::shared_ptr<const LiveSocketEnvironment>& env, std::string_view socket_id,
                            json::Value message);
// Hands a timed message to the group with its times on the native clock (native = server - offset).
void dispatch_start_message(const std::shared_ptr<const LiveSocketEnvironment>& env, std::string_view socket_id,
                            json::Value message, double clock_offset_ms, const OutgoingSender& sender);

}  // namespace gw::native_live_socket
