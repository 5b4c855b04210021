#pragma once
// The master's answer to the discovery requests of joining devices: "GW_DISCOVER " and the group code in,
// "GW_SESSION ", the code, a blank and the master's TCP port back to the requester.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/runtime.h"
#include "net/udp.h"

namespace gw::local_session {

// The master's receive buffer: longer datagrams are cut to their first bytes.
inline constexpr std::size_t kDiscoveryBufferBytes = 128;

// The answer to a request's bytes, or none when they do not ask for this group: the text (invalid UTF-8
// replaced) with Unicode white space trimmed must equal "GW_DISCOVER " and the code exactly.
std::optional<std::string> discovery_answer(std::string_view request, std::string_view code, std::uint16_t port);

// Answers every matching request until `token` fires; errors are ignored. The socket is bound by the host.
rt::Task<void> run_discovery_responder(std::unique_ptr<net::DatagramSocket> socket, std::string code,
                                       std::uint16_t port, rt::CancellationToken token);

}  // namespace gw::local_session
