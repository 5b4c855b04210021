// The loopback bridge's WebSocket side: after a proper handshake, the first byte chooses whether the rest
// is one text message (page messages, through the command thread) or raw bytes on the connection (the
// frame layer). The bridge must answer or close, never crash or hang.
#include <cstdint>

#include "bridge_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto& bridge = gw::fuzz::Bridge::get();
  const int fd = bridge.connect_page();
  const std::string payload = bridge.with_host({reinterpret_cast<const char*>(data + 1), size - 1});
  gw::fuzz::Bridge::send_all(fd, (data[0] & 1) ? gw::fuzz::Bridge::text_frame(payload) : payload);
  ::shutdown(fd, SHUT_WR);
  gw::fuzz::Bridge::read_to_end(fd);
  ::close(fd);
  return 0;
}
