// The LAN session's line reader on arbitrary bytes from a peer, arriving in chunks of a size the first
// byte picks: lines up to their caps, then the end or a read error; every line is read as a peer message,
// and a message that reads is written and read back as itself. The second byte picks the session's caps
// or small ones, so that inputs of a few kilobytes reach the cap as well.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "local_session/wire/client_message.h"
#include "local_session/wire/line_framing.h"
#include "net/byte_stream.h"
#include "net/line_stream.h"

namespace {

class ChunkedBytes final : public gw::net::ByteStream {
 public:
  ChunkedBytes(std::string_view bytes, std::size_t chunk) : bytes_(bytes), chunk_(chunk) {}
  gw::rt::Task<gw::Result<std::size_t>> read_some(std::span<char> into) override {
    const std::size_t n = std::min({into.size(), chunk_, bytes_.size()});
    std::copy_n(bytes_.data(), n, into.data());
    bytes_.remove_prefix(n);
    co_return n;
  }
  gw::rt::Task<gw::Status> write_all(std::string_view) override { co_return gw::Status(); }
  gw::Status set_no_delay(bool) override { return {}; }
  void shutdown_send() override {}
  void close() override {}
  gw::net::Endpoint local() const override { return {}; }
  gw::net::Endpoint remote() const override { return {}; }

 private:
  std::string_view bytes_;
  std::size_t chunk_;
};

gw::rt::Task<void> read_all(gw::net::LineStream& conn, std::size_t first_cap, std::size_t later_cap) {
  std::size_t cap = first_cap;
  for (;;) {
    gw::local_session::SessionLine line = co_await gw::local_session::read_session_line(conn, cap);
    if (!line.is_line()) co_return;
    if (line.text.size() > cap || line.text.find('\n') != std::string::npos) std::abort();
    cap = later_cap;
    auto message = gw::local_session::ClientMessage::deserialize(line.text);
    if (!message) continue;
    auto again = gw::local_session::ClientMessage::deserialize(message->to_line());
    if (!again || !(*again == *message)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t chunk = 1 + data[0] % 64;
  std::size_t first_cap = gw::local_session::kFirstLineMaxBytes;
  std::size_t later_cap = gw::local_session::kLineMaxBytes;
  if (data[1] % 2 == 0) {
    first_cap = 1 + data[1] * 8u;
    later_cap = 2 * first_cap;
  }
  const std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);
  gw::net::LineStream conn(std::make_unique<ChunkedBytes>(bytes, chunk));
  gw::rt::run_on_current_thread(read_all(conn, first_cap, later_cap));
  return 0;
}
