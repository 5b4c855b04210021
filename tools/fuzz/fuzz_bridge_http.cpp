// The loopback bridge's HTTP side on arbitrary bytes from a connection ("@HOST@" stands for its address,
// the token is "fuzz"): it must answer or close, never crash or hang.
#include <cstdint>

#include "bridge_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& bridge = gw::fuzz::Bridge::get();
  const int fd = bridge.connect();
  bridge.send_all(fd, bridge.with_host({reinterpret_cast<const char*>(data), size}));
  ::shutdown(fd, SHUT_WR);  // no more requests: the bridge answers what it has, then closes
  bridge.read_to_end(fd);
  ::close(fd);
  return 0;
}
