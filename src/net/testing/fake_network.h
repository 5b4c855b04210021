#pragma once
// In-memory TCP and UDP for tests: machines on one network segment, each with an address and a broadcast
// address, whose connections and datagrams never touch a socket. LAN code given a FakeHost as its
// TcpNetwork and UdpNetwork runs against other FakeHosts (or the test itself) exactly as over sockets.
//
//   auto lan = std::make_shared<net::testing::FakeNetwork>(clock);
//   auto master = lan->add_host(net::Address4(10, 0, 0, 1), net::Address4(10, 0, 0, 255));
//   auto peer = lan->add_host(net::Address4(10, 0, 0, 2), net::Address4(10, 0, 0, 255));
//   auto listener = master->listen({net::Address4::any(), 0});
//   auto conn = co_await peer->connect({master->address(), (*listener)->local().port}, 2s);
//
// Delivery follows Linux: 127.0.0.0/8 reaches only the sending machine; 255.255.255.255 reaches every
// machine and a directed broadcast those with that broadcast address, each only at sockets bound to
// 0.0.0.0 and only from a socket with the broadcast option; a datagram nobody is bound for is lost. A
// connection to an address no machine has is never answered (it fails when its limit runs out).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "net/line_stream.h"
#include "net/tcp.h"
#include "net/udp.h"

namespace gw::net::testing {

struct SentDatagram {
  Endpoint from;
  Endpoint to;
  std::string bytes;

  bool operator==(const SentDatagram&) const = default;
};

class FakeNetwork;

class FakeHost final : public TcpNetwork, public UdpNetwork {
 public:
  Address4 address() const { return address_; }
  Address4 broadcast_address() const { return broadcast_; }

  rt::Task<Result<LineStream>> connect(Endpoint to, rt::Duration limit) override;
  Result<std::unique_ptr<TcpListener>> listen(Endpoint local) override;
  Result<std::unique_ptr<DatagramSocket>> bind(Endpoint local) override;

  // Faults and observations for tests.
  // Bytes each direction of this machine's new connections holds unread before writes wait (default 1 MiB).
  void set_stream_capacity(std::size_t bytes);
  // The listener of this machine at `port` fails its next accept (a waiting one at once) with `error`.
  void fail_next_accept(std::uint16_t port, Error error);
  // The next datagram receive on this machine, by any socket bound now or later, fails with `error`.
  void fail_next_receive(Error error);
  // Every datagram sent from this machine, in order, whether anyone received it or not.
  std::vector<SentDatagram> sent() const;

  struct Core;  // the network's shared state, inside the fake's own code only

 private:
  friend class FakeNetwork;
  static rt::Task<Result<LineStream>> connect_from(std::shared_ptr<Core> core, std::size_t id, Address4 address,
                                                   Endpoint to, rt::Duration limit);
  FakeHost(std::shared_ptr<Core> core, std::size_t id, Address4 address, Address4 broadcast)
      : core_(std::move(core)), id_(id), address_(address), broadcast_(broadcast) {}

  std::shared_ptr<Core> core_;
  std::size_t id_;
  Address4 address_;
  Address4 broadcast_;
};

class FakeNetwork {
 public:
  // Streams measure their write limits, and unanswered connects their limit, on `clock`.
  explicit FakeNetwork(std::shared_ptr<const clock::Clock> clock = clock::system_clock());
  ~FakeNetwork();

  std::shared_ptr<FakeHost> add_host(Address4 address, Address4 broadcast);

 private:
  std::shared_ptr<FakeHost::Core> core_;
};

// Two connected line streams, as a connect and its accept give them (127.0.0.1 ports 40001 and 40002),
// each direction holding `capacity` unread bytes before writes wait.
std::pair<LineStream, LineStream> line_pair(std::shared_ptr<const clock::Clock> clock = clock::system_clock(),
                                            std::size_t capacity = std::size_t{1} << 20);

// The byte streams under line_pair, for tests of code that frames its own bytes.
std::pair<std::unique_ptr<ByteStream>, std::unique_ptr<ByteStream>> byte_stream_pair(
    Endpoint a, Endpoint b, std::size_t capacity = std::size_t{1} << 20);

}  // namespace gw::net::testing
