#pragma once
// Finding the master of a group by its code: "GW_DISCOVER " and the code sent to every broadcast address
// this machine can reach and to its own loopback, in up to three passes, and the first reply
// "GW_SESSION", the code and a TCP port taken as the master's address.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/runtime.h"
#include "local_session/state/local_session_state.h"
#include "net/address.h"
#include "net/interfaces.h"

namespace gw::local_session {

// Bytes of a reply that are looked at; the rest of a longer datagram is cut off.
inline constexpr std::size_t kDiscoveryReplyBytes = 128;

// The directed broadcast address of every IPv4 interface another machine could share (not loopback,
// link-local, 0.0.0.0, multicast or the benchmark range 198.18.0.0/15) that has one, in listed order. A
// failed listing logs a warning and gives none.
std::vector<net::Address4> list_broadcast_addresses(const net::InterfaceLister& interfaces);

// Where the requests go: the broadcast addresses, then 255.255.255.255, then 127.0.0.1, each once.
std::vector<net::Endpoint> discovery_targets(const std::vector<net::Address4>& broadcasts, std::uint16_t port);

// The master's TCP port in a reply for `code`: exactly three tokens split at Unicode white space,
// "GW_SESSION", the code byte for byte, and a decimal port (one leading "+" allowed).
std::optional<std::uint16_t> parse_discovery_reply(std::string_view reply, std::string_view code);

// `text` without Unicode white space at either end.
std::string_view trim_white_space(std::string_view text);

// The master's address (the reply's sender with the port it names), nothing when no master answered
// within the search, or the system's text when the socket cannot be prepared.
rt::Task<Result<std::optional<net::Endpoint>>> discover_host(const LocalSessionState& state, std::string code);

}  // namespace gw::local_session
