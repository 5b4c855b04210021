#pragma once
// How the front end sees a LAN session: the status record that hosting and joining answer with, and the
// addresses under which a master can be reached by hand.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "net/interfaces.h"

namespace gw::local_session {

struct LocalSessionStatus {
  std::uint64_t operation = 0;
  bool connected = false;
  std::string code;
  bool master = false;
  std::optional<std::string> problem;
  std::vector<std::string> addresses;  // "address:port" of a master; empty on a peer
  double clockOffset = 0;              // the master's clock minus this device's, ms
  bool nativeTime = false;
  json::Value transport;  // the group's transport snapshot, or null

  // The record in its own member order (not sorted); a clock offset that is not finite as null.
  json::OrderedValue serialize() const;
  // The "transport" member: the stored value unchanged, null when there is none.
  void write_transport(json::OrderedValue& into) const;
};

// "a.b.c.d:port" for each IPv4 address of this machine that another device could reach (no loopback,
// link-local, multicast, 0.0.0.0 or benchmark 198.18.0.0/15), sorted as text, duplicates once. A failed
// listing gives none.
std::vector<std::string> list_lan_addresses(const net::InterfaceLister& interfaces, std::uint16_t port);

}  // namespace gw::local_session
