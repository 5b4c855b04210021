#pragma once
// One connection to the room, from the open WebSocket to its end: queued texts written in order, clock
// probes every period once the room has welcomed the socket, pings answered, messages dispatched (the
// timed ones held until the clock is known), and the end after the idle limit without a frame.

#include <memory>

#include "base/cancel.h"
#include "base/runtime.h"
#include "native_live_socket/dispatch.h"
#include "native_live_socket/native_socket_state.h"
#include "net/websocket.h"

namespace gw::native_live_socket {

struct SessionOutcome {
  bool welcomed = false;      // a "welcome" came in this session
  bool server_error = false;  // the session ended on the room's "error"

  bool operator==(const SessionOutcome&) const = default;
};

// Ends on the stop signal, the idle limit, a closed queue, a failed or late send, the connection's end or
// Close frame, a text above the message limit, an "error" message, or a ninth timed message held before
// the clock is known. Never closes the connection itself.
rt::Task<SessionOutcome> run_session(net::WebSocket& ws, rt::CancellationToken stop, OutgoingReceiver& outgoing,
                                     std::shared_ptr<SessionCell> session, DispatchContext& context,
                                     std::shared_ptr<const LiveSocketEnvironment> env);

// Writes one text or Pong within `limit`; false when it failed or ran late.
rt::Task<bool> send_with_limit(net::WebSocket& ws, net::WsMessage message, rt::Duration limit);

}  // namespace gw::native_live_socket
