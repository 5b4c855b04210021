/*
 * Checks a room address and turns it into what the socket needs to connect. The text is parsed
 * first, then scheme, credentials, fragment and path are tested, then the room code; the first
 * failure decides the error text. Host and path are compared in the parser's normalised form. The
 * query is decoded, filtered and serialised once, so the address and the request target carry the
 * same one.
 */
#include "native_live_socket/room_url.h"

#include <algorithm>

#include "url/url.h"

namespace gw::native_live_socket {

namespace {

constexpr std::string_view kInvalidUrl = "invalid group socket URL";
constexpr std::string_view kInvalidEndpoint = "invalid group socket endpoint";

bool is_loopback_host(const std::optional<std::string>& host) {
  return host && (*host == "localhost" || *host == "127.0.0.1" || *host == "[::1]");
}

bool six_digits(std::string_view code) {
  return code.size() == 6 && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// A bare "code" or "code=" gives an empty string, not nullopt, so check_room_url calls it invalid,
// not missing.
std::optional<std::string> find_room_code(std::string_view query) {
  for (auto& pair : url::parse_form(query)) {
    if (pair.name == "code") return std::move(pair.value);
  }
  return std::nullopt;
}

bool keep_query_pair(std::string_view name) { return name != "start_protocol" && name != "queue_failure_protocol"; }

std::vector<url::FormPair> collect_kept_query_pairs(std::string_view query) {
  auto pairs = url::parse_form(query);
  std::erase_if(pairs, [](const url::FormPair& p) { return !keep_query_pair(p.name); });
  return pairs;
}

Result<RoomEndpoint> check_room_url(std::string_view text) {
  const auto parsed = url::parse(text);
  if (!parsed) return err(std::string(kInvalidUrl));
  const url::Url& u = *parsed;
  const bool loopback = is_loopback_host(u.host());
  if (!(u.scheme() == "wss" || (u.scheme() == "ws" && loopback))) return err(std::string(kInvalidEndpoint));
  // A bare "#" counts as a fragment here, though it is empty.
  if (!u.username().empty() || !u.password().empty() || u.fragment()) return err(std::string(kInvalidEndpoint));
  if (!u.pathname().ends_with("/live-sessions/ws")) return err(std::string(kInvalidEndpoint));

  const std::string query = u.query().value_or("");
  auto code = find_room_code(query);
  if (!code) return err("missing room code");
  if (!six_digits(*code)) return err("invalid room code");

  auto pairs = collect_kept_query_pairs(query);
  // The caller's own levels were filtered out above, so each name appears exactly once, at the
  // end.
  pairs.push_back({"queue_failure_protocol", "1"});
  pairs.push_back({"start_protocol", "4"});
  const std::string rebuilt = url::serialize_form(pairs);

  // Everything before the query stays as the parser wrote it; there is no fragment after it.
  std::string href = u.href();
  // The extra 1 is the "?": for "?code=123456" the query is 11 characters and 12 are cut.
  if (u.query()) href.resize(href.size() - u.query()->size() - 1);
  RoomEndpoint endpoint;
  endpoint.url = href + "?" + rebuilt;
  endpoint.code = std::move(*code);
  std::string host = u.hostname();
  // The target takes an IPv6 host without brackets: "[::1]" becomes "::1".
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  endpoint.target = {.tls = u.scheme() == "wss",
                     .host = std::move(host),
                     .port = u.port_or_default().value_or(u.scheme() == "wss" ? 443 : 80),
                     .resource = u.pathname() + "?" + rebuilt};
  return endpoint;
}

}  // namespace gw::native_live_socket
