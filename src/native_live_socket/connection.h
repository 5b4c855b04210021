#pragma once
// The task behind each open socket: it connects to the room, runs one session per connection, reconnects
// after a drop within a bounded budget, tells the group when its transport opens and goes, and at its end
// leaves the registry and emits the socket's last event, "close".

#include <memory>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/runtime.h"
#include "native_live_socket/native_socket_state.h"
#include "native_live_socket/outgoing_queue.h"
#include "net/websocket.h"

namespace gw::native_live_socket {

// What open hands the socket's task.
struct SocketInputs {
  std::string id;
  std::string url;
  net::WebSocketTarget target;  // where the URL leads
  std::string code;             // the room code, six digits
  rt::CancellationToken stop;
  OutgoingSender sender;  // keeps the queue open while the task runs
  OutgoingReceiver receiver;
};

rt::Task<void> socket_task(std::shared_ptr<NativeSocketState> sockets, SocketInputs inputs);
rt::Task<void> run_connect_loop(std::shared_ptr<NativeSocketState> sockets, SocketInputs& inputs, SocketHandle handle);
// Calls the socket's starts off, removes it from the registry, tells the group and emits "close".
void finish_socket(NativeSocketState& sockets, std::string_view id);
// After a session: the record answers as empty and every waiting negotiation fails ("Подключение WS
// прервано").
void interrupt_session(const SocketHandle& handle);

// The wait before reconnection attempt `attempts` (0 first) of a window.
rt::Duration reconnect_delay(const LiveSocketTimings& timings, std::uint32_t attempts);

}  // namespace gw::native_live_socket
