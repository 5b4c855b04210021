#pragma once
// UDP datagrams for the LAN discovery: binding, the broadcast option, sending to an endpoint and receiving
// with the sender's endpoint. Code takes a UdpNetwork from outside, like TcpNetwork. A socket must outlive
// the operations started on it.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/runtime.h"
#include "net/address.h"

namespace gw::net {

struct Datagram {
  std::string bytes;
  Endpoint from;
};

class DatagramSocket {
 public:
  virtual ~DatagramSocket() = default;

  virtual Endpoint local() const = 0;
  // Allows sending to broadcast addresses; without it such a send fails ("Permission denied (os error 13)").
  virtual Status set_broadcast(bool on) = 0;
  // Sends one datagram; failure: the system's text.
  virtual rt::Task<Status> send_to(std::string_view bytes, Endpoint to) = 0;
  // The next datagram, cut to its first `max_bytes` bytes, and who sent it; failure: the system's text.
  // Cancelling it while it waits loses no datagram.
  virtual rt::Task<Result<Datagram>> receive(std::size_t max_bytes) = 0;
  // A waiting receive ends with an error.
  virtual void close() = 0;
};

class UdpNetwork {
 public:
  virtual ~UdpNetwork() = default;

  // A socket bound to `local` (port 0: one the system chooses), shared with no other socket: an endpoint
  // already bound fails with kind Busy.
  virtual Result<std::unique_ptr<DatagramSocket>> bind(Endpoint local) = 0;
};

}  // namespace gw::net
