#pragma once
// In-memory WebSocket connections for tests: a pair of ends that behave as a client and a server would
// (pings answered, a close echoed, messages above the receiver's limit refused), and a connector that
// hands the server end of every connection to the test.
//
//   auto server = std::make_shared<net::testing::FakeWebSocketServer>(clock);
//   auto session = rt::spawn(run_socket(server, ...));            // code under test connects through it
//   auto room = server->accept_for(5s);                            // the test's end of that connection
//   room->send_frame({.kind = WsMessage::Kind::Ping, .payload = "x"});

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "net/websocket.h"

namespace gw::net::testing {

class FakeWebSocket final : public WebSocket {
 public:
  struct Channel;
  FakeWebSocket(std::shared_ptr<Channel> in, std::shared_ptr<Channel> out, std::shared_ptr<const clock::Clock> clock);
  ~FakeWebSocket() override;

  rt::Task<Result<WsMessage>> receive() override;
  rt::Task<Status> send_text(std::string text, rt::Duration limit) override;
  rt::Task<Status> send_pong(std::string payload, rt::Duration limit) override;
  rt::Task<Status> send_close(std::optional<std::uint16_t> code, rt::Duration limit) override;
  void close() override;

  // The test's side.
  // Puts any frame on the way to the other end at once, whatever its size or kind (no room is waited for).
  Status send_frame(WsMessage message);
  // The connection ends without a Close frame (a FIN or a reset): the other end reads what was sent, then
  // its receive fails with kConnectionEnded.
  void end();
  // Bytes of messages this end holds unread before the other end's sends wait (default 1 MiB); 0 for an
  // end that stops reading.
  void set_capacity(std::size_t bytes);
  // Whether a message of any kind waits unread at this end.
  bool has_unread() const;

 private:
  std::shared_ptr<Channel> in_;
  std::shared_ptr<Channel> out_;
  std::shared_ptr<const clock::Clock> clock_;
};

// Two connected ends; each refuses incoming messages above its own options' limit.
std::pair<std::unique_ptr<FakeWebSocket>, std::unique_ptr<FakeWebSocket>> websocket_pair(
    std::shared_ptr<const clock::Clock> clock = clock::system_clock(), WebSocketOptions first = {},
    WebSocketOptions second = {});

class FakeWebSocketServer final : public WebSocketConnector {
 public:
  // `client` holds the options of the connecting end.
  explicit FakeWebSocketServer(std::shared_ptr<const clock::Clock> clock = clock::system_clock(),
                               WebSocketOptions client = {});
  ~FakeWebSocketServer() override;

  rt::Task<Result<std::unique_ptr<WebSocket>>> connect(WebSocketTarget target, rt::Duration limit) override;

  // The next connect fails at once with `error` (a refused upgrade, a failed handshake).
  void refuse_next(Error error);
  // The next connect gets no answer: it fails when its limit runs out.
  void hold_next();
  // The server end of the next connection; nothing when none came within `limit` (plain threads).
  std::unique_ptr<FakeWebSocket> accept_for(rt::Duration limit);
  rt::Task<std::unique_ptr<FakeWebSocket>> accept();
  // Every connect so far, refused and held ones included.
  std::vector<WebSocketTarget> attempts() const;

 private:
  struct State;
  static rt::Task<Result<std::unique_ptr<WebSocket>>> connect_to(std::shared_ptr<State> state,
                                                                 std::shared_ptr<const clock::Clock> clock,
                                                                 WebSocketOptions client, WebSocketTarget target,
                                                                 rt::Duration limit);
  std::shared_ptr<State> state_;
  std::shared_ptr<const clock::Clock> clock_;
  WebSocketOptions client_;
};

}  // namespace gw::net::testing
