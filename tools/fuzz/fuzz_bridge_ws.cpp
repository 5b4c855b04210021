// The loopback bridge's WebSocket side: after a proper handshake, the first byte chooses whether the rest
// is one text message (page messages, through the command thread) or raw bytes on the connection (the
// frame layer). The bridge must answer or close, never crash or hang.
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdint>

#include "bridge_harness.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto& bridge = gw::fuzz::Bridge::get();
  net::io_context io;
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().assign(tcp::v4(), bridge.connect());
  const std::string origin = "http://" + bridge.host();
  ws.set_option(websocket::stream_base::decorator(
      [origin](websocket::request_type& req) { req.set(beast::http::field::origin, origin); }));
  ws.handshake(bridge.host(), "/bridge?token=" + std::string(gw::fuzz::kToken));

  const std::string payload = bridge.with_host({reinterpret_cast<const char*>(data + 1), size - 1});
  const int fd = ws.next_layer().native_handle();
  beast::error_code ec;
  if (data[0] & 1) {
    ws.text(true);
    ws.write(net::buffer(payload), ec);
  } else {
    gw::fuzz::Bridge::send_all(fd, payload);
  }
  ::shutdown(fd, SHUT_WR);
  gw::fuzz::Bridge::read_to_end(fd);
  return 0;
}
