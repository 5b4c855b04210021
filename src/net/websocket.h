#pragma once
// The WebSocket client of the live rooms: one connection per room, TLS ("wss") or plain to a loopback host
// ("ws"), text messages both ways, and the frames the session loop must see (ping, pong, close). Code
// takes a WebSocketConnector from outside: the system's (Beast, OpenSSL) in the program, an in-memory one
// (net/testing) in tests. A connector may be dropped while its connects run; a connection must outlive the
// operations started on it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "base/runtime.h"

namespace gw::net {

// Where to connect; the live socket builds it from the room's URL.
struct WebSocketTarget {
  bool tls = true;
  std::string host;  // a name, or an IP literal (IPv6 without brackets); checked against the certificate
  std::uint16_t port = 443;
  std::string resource = "/";  // path and query of the request line

  bool operator==(const WebSocketTarget&) const = default;
};

struct WebSocketOptions {
  // A text or binary message longer than this ends the connection (receive fails); this many is accepted.
  std::size_t max_message_bytes = 524'288;
};

// Text of a receive that met a message above the limit.
inline constexpr std::string_view kMessageTooBig = "WebSocket message too big";
// Text of a receive after the connection ended without a Close frame.
inline constexpr std::string_view kConnectionEnded = "WebSocket connection ended";

struct WsMessage {
  enum class Kind { Text, Binary, Ping, Pong, Close };
  Kind kind = Kind::Text;
  // Text or binary message, ping or pong payload, or a close frame's reason.
  std::string payload;
  // Close: the status code, none when the frame had none.
  std::optional<std::uint16_t> close_code;

  bool operator==(const WsMessage&) const = default;
};

class WebSocket {
 public:
  virtual ~WebSocket() = default;

  // The next message or control frame, in order of arrival. A ping has already been answered by the
  // connection with a pong of the same payload when it is reported; a close has already been answered with
  // a close. After a close, the end of the connection or a read error, receive fails (kConnectionEnded, or
  // the error's text; kMessageTooBig for a message above the limit, which also ends the connection).
  // Cancelling it while it waits loses nothing.
  virtual rt::Task<Result<WsMessage>> receive() = 0;
  // Sends one text message within `limit` ("deadline has elapsed", kind TimedOut); a send cut short
  // leaves the connection unusable. One send at a time.
  virtual rt::Task<Status> send_text(std::string text, rt::Duration limit) = 0;
  // Sends a Pong with `payload` (at most 125 bytes) within `limit`, as send_text. The connection answers
  // pings itself; this is for a caller that must know its own answer went out in time.
  virtual rt::Task<Status> send_pong(std::string payload, rt::Duration limit) = 0;
  // Sends a Close frame (with `code`, or none) within `limit`, without waiting for the answer.
  virtual rt::Task<Status> send_close(std::optional<std::uint16_t> code, rt::Duration limit) = 0;
  // Drops the connection without a Close frame; waits under way end with an error.
  virtual void close() = 0;
};

class WebSocketConnector {
 public:
  virtual ~WebSocketConnector() = default;

  // Resolves, connects, runs TLS for `tls` and the client handshake, all within `limit` ("deadline has
  // elapsed", kind TimedOut). A plain connection goes only to a loopback host.
  virtual rt::Task<Result<std::unique_ptr<WebSocket>>> connect(WebSocketTarget target, rt::Duration limit) = 0;
};

}  // namespace gw::net
