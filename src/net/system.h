#pragma once
// The program's own networks: TCP and UDP over Asio, the WebSocket client over Beast and OpenSSL. Their
// sockets belong to `io` (the runtime's executor, or the context of code that drives its own), and every
// operation runs on a strand of its connection, so any task may use a connection.
//
//   auto tcp = net::system_tcp(rt::current_runtime().executor());
//   auto rooms = net::system_websocket(rt::current_runtime().executor());

#include <memory>
#include <string>

#include "base/clock.h"
#include "base/runtime.h"
#include "net/tcp.h"
#include "net/udp.h"
#include "net/websocket.h"

namespace gw::net {

// Time limits of connects and writes are measured on `clock`.
std::shared_ptr<TcpNetwork> system_tcp(rt::Executor io,
                                       std::shared_ptr<const clock::Clock> clock = clock::system_clock());
std::shared_ptr<UdpNetwork> system_udp(rt::Executor io);

struct WebSocketClientSettings {
  WebSocketOptions options;
  // Roots (PEM) trusted besides the ones built into the program; only tests set it.
  std::string extra_roots_pem;
};

// The settings of this build. Builds with test hooks also trust the PEM file that GW_TEST_TRUST_ROOTS
// names, as the transfers do.
WebSocketClientSettings default_websocket_settings();

// "wss": TLS 1.2 or later, the server's certificate checked against the roots built into the program (never
// the system's store) and against the host (its name, or its IP address for a literal; the name also as
// SNI). "ws": only to 127.0.0.0/8, ::1 or "localhost", and no name is looked up for any other host.
std::shared_ptr<WebSocketConnector> system_websocket(rt::Executor io,
                                                     WebSocketClientSettings settings = default_websocket_settings(),
                                                     std::shared_ptr<const clock::Clock> clock = clock::system_clock());

}  // namespace gw::net
