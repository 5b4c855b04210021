#pragma once
// A loopback bridge for the fuzz targets: started once per process on its own I/O thread, with a fixed
// token and a handler that answers a few commands the way real ones do (at once, later, never).

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "shell/bridge_server.h"

namespace gw::fuzz {

inline constexpr std::string_view kToken = "fuzz";

class Bridge {
 public:
  static Bridge& get() {
    static Bridge* bridge = new Bridge();  // lives as long as the process: its threads never stop
    return *bridge;
  }

  std::uint16_t port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  // The input with @HOST@ replaced by the bridge's address, so the fuzzer can learn requests that pass
  // the Host and Origin checks.
  std::string with_host(std::string_view input) const {
    std::string out(input);
    const std::string host_text = host();
    for (std::size_t at = 0; (at = out.find("@HOST@", at)) != std::string::npos; at += host_text.size())
      out.replace(at, 6, host_text);
    return out;
  }

  // A blocking client socket to the bridge; reads give up after 20 s (the bridge answers or closes long
  // before that, or it hangs, which is a finding).
  int connect() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) std::abort();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      // Interrupted, the connection goes on being made: wait for it.
      if (errno != EINTR) std::abort();
      pollfd p{fd, POLLOUT, 0};
      while (::poll(&p, 1, -1) < 0) {
        if (errno != EINTR) std::abort();
      }
      int error = 0;
      socklen_t len = sizeof error;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) std::abort();
    }
    timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
  }

  // libFuzzer's timer signal interrupts blocking calls: every call here goes on after EINTR.
  static void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the bridge may close early, e.g. after a refusal
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Up to `max` bytes; 0 at the end of the stream. A bridge that neither answers nor closes is a hang.
  static std::size_t receive(int fd, char* buffer, std::size_t max) {
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, max, 0);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        std::fprintf(stderr, "the bridge neither answered nor closed the connection within 20 s\n");
        std::abort();
      }
      return 0;  // reset: the bridge closed
    }
  }

  // Reads until the bridge closes the connection.
  static void read_to_end(int fd) {
    char buffer[65536];
    while (receive(fd, buffer, sizeof buffer) > 0) {}
  }

  // A connection that has passed the WebSocket handshake with the token and the bridge's own origin.
  int connect_page() const {
    const int fd = connect();
    send_all(fd, "GET /bridge?token=" + std::string(kToken) + " HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: http://" +
                     host() +
                     "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    std::string head;
    char c;
    while (!head.ends_with("\r\n\r\n")) {
      if (receive(fd, &c, 1) == 0) std::abort();  // a proper handshake was refused
      head += c;
    }
    if (!head.starts_with("HTTP/1.1 101")) std::abort();
    return fd;
  }

  // One client text frame (masked, with an all-zero key) carrying `payload`.
  static std::string text_frame(std::string_view payload) {
    std::string frame = "\x81";
    const std::uint64_t n = payload.size();
    if (n < 126) {
      frame += static_cast<char>(0x80 | n);
    } else if (n < 65536) {
      frame += static_cast<char>(0x80 | 126);
      for (int shift = 8; shift >= 0; shift -= 8) frame += static_cast<char>((n >> shift) & 0xFF);
    } else {
      frame += static_cast<char>(0x80 | 127);
      for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((n >> shift) & 0xFF);
    }
    frame.append(4, '\0');
    frame += payload;
    return frame;
  }

 private:
  Bridge() {
    auto context = shell::generate_context(kFiles);
    if (!context.ok()) std::abort();
    context_ = std::move(context).value();
    hub_ = std::make_shared<shell::Hub>();
    hub_->set_handler([](std::shared_ptr<shell::Invocation> inv) {
      const std::string& name = inv->command();
      if (name == "echo") {
        inv->resolve(inv->args().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      } else if (name == "later") {
        std::thread([inv] { inv->resolve("null"); }).detach();
      } else if (name == "drop") {
        // taken and never answered: the invocation answers for itself when dropped
      } else if (name == "fail") {
        inv->reject("failed");
      } else {
        return false;
      }
      return true;
    });
    shell::BridgeSettings settings;
    settings.token = std::string(kToken);
    settings.max_message_bytes = 1u << 20;
    settings.max_message_values = 10000;
    settings.idle_timeout = std::chrono::seconds(10);
    server_ = std::make_unique<shell::BridgeServer>(io_, hub_, context_, settings);
    auto port = server_->start();
    if (!port.ok()) std::abort();
    port_ = *port;
    std::thread([this] { io_.run(); }).detach();
  }

  static constexpr std::string_view kIndex = "<!doctype html><html><head></head><body></body></html>";
  static inline const shell::Asset kFiles[] = {
      {"/index.html",
       "text/html; charset=utf-8",
       {reinterpret_cast<const std::uint8_t*>(kIndex.data()), kIndex.size()}},
  };

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  shell::Context context_;
  std::shared_ptr<shell::Hub> hub_;
  std::unique_ptr<shell::BridgeServer> server_;
  std::uint16_t port_ = 0;
};

}  // namespace gw::fuzz
