#pragma once
// The room address the front end gives: checked (a secure socket, or a plain one to this computer; the
// room path; a six-digit room code) and rewritten with the protocol levels this build speaks.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "net/websocket.h"
#include "url/form.h"

namespace gw::native_live_socket {

struct RoomEndpoint {
  std::string url;   // the rewritten address
  std::string code;  // the room code: six ASCII digits
  net::WebSocketTarget target;
};

// Texts: "invalid group socket URL", "invalid group socket endpoint", "missing room code",
// "invalid room code".
Result<RoomEndpoint> check_room_url(std::string_view url);

// The decoded value of the query's first pair named exactly "code".
std::optional<std::string> find_room_code(std::string_view query);
// Whether a decoded pair stays in the rewritten query: every one but the protocol levels.
bool keep_query_pair(std::string_view name);
// The query's decoded pairs that stay, in their order.
std::vector<url::FormPair> collect_kept_query_pairs(std::string_view query);

}  // namespace gw::native_live_socket
