#pragma once
// The loopback bridge: the embedded front end, its commands and events over HTTP and WebSocket on
// 127.0.0.1, for a browser instead of the window. Every request must carry the per-launch token
// (page and files: ?token= once, then the cookie it sets; /bridge: ?token= or the cookie; /invoke:
// Authorization: Bearer) and may carry no Origin but the bridge's own; others get 403 and run nothing.
//
// One I/O thread serves every connection; message bodies are parsed on threads of their own, one message
// per connection at a time, so a huge body holds neither the other connections nor unbounded memory.

#include <boost/asio/io_context.hpp>

#include "shell/hub.h"

namespace gw::shell {

struct BridgeSettings {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;                     // 0 picks a free port
  std::string token;                          // empty: 32 bytes from the OS random source, hex
  std::size_t max_message_bytes = 96u << 20;  // one command message or /invoke body (more: 413)
  // JSON values in one message: its parsed form takes tens of bytes per value, whatever the text's size.
  std::size_t max_message_values = 1'000'000;
  // What one page may hold unsent: its frames until they are written, and its answers from the moment they
  // are made (a command that makes a large answer holds room for it first). A page past it has stopped
  // reading and is dropped, and what it still asked is abandoned.
  std::size_t max_queued_bytes = 256u << 20;
  std::chrono::seconds idle_timeout{60};  // an HTTP connection waiting for its next request
  // Connections that have not shown the token yet; past this, the oldest idle one is closed for a new one.
  std::size_t max_unauthenticated = 128;
  // After a failed accept (descriptors ran out), the listener waits this long before trying again.
  std::chrono::milliseconds accept_retry_delay{50};
  std::chrono::seconds close_linger{2};  // reading what a client still sends after our last answer
  std::size_t parse_threads = 2;         // message bodies are parsed here, never on the I/O thread
};

// 32 bytes from the OS random source as 64 lower-case hex digits.
Result<std::string> random_token();

class BridgeServer {
 public:
  BridgeServer(boost::asio::io_context& io, std::shared_ptr<Hub> hub, const Context& context, BridgeSettings settings);
  ~BridgeServer();
  BridgeServer(const BridgeServer&) = delete;
  BridgeServer& operator=(const BridgeServer&) = delete;

  // Binds and starts accepting on the io_context; returns the bound port.
  Result<std::uint16_t> start();
  // Closes the listener and every connection. Call on the io_context's thread.
  void stop();

  std::uint16_t port() const;
  // Accepts that failed so far (running out of descriptors, mostly).
  std::uint64_t accept_failures() const;
  // The most bytes one page has held (answers being made, frames not yet written).
  std::size_t peak_queued_bytes() const;
  const std::string& token() const;
  std::string origin() const;    // http://127.0.0.1:PORT
  std::string page_url() const;  // http://127.0.0.1:PORT/?token=TOKEN

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace gw::shell
