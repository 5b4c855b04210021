/*
 * Decides which storage links, file names and redirects a transfer may use, answering with a
 * parsed value or a fixed error text. parse_storage_url() judges the first link;
 * resolve_redirect() judges a hop against the URL that sent it, so the caller has to pass the
 * latest URL as current. check_file_name() stands apart from both, and nothing here keeps state or
 * uses the network.
 */
#include "cloud_transfer/rules.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <string>

#include "base/utf8.h"

namespace gw::cloud_transfer {
namespace {

// localhost, any IPv4 address of 127.0.0.0/8, or ::1. The host arrives serialised by the URL parser, so
// an IPv4 address is already in dotted form and an IPv6 one compressed and bracketed.
bool is_local_host(const std::optional<std::string>& host) {
  if (!host) return false;
  if (*host == "localhost") return true;
  std::string_view bare = *host;
  while (bare.starts_with('[')) bare.remove_prefix(1);
  while (bare.ends_with(']')) bare.remove_suffix(1);
  const std::string text(bare);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

bool has_credentials(const url::Url& u) { return !u.username().empty() || !u.password().empty(); }

// The code points of valid UTF-8.
template <class F>
void for_each_code_point(std::string_view s, F f) {
  // The lead byte alone gives the length, so the text must have been validated: a cut sequence
  // would be read past its end. For C3 A9, 0x03 shifted by 6 and joined with 0x29 gives U+00E9.
  for (std::size_t i = 0; i < s.size();) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    const std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    f(cp);
    i += len;
  }
}

}  // namespace

Result<url::Url> parse_storage_url(std::string_view text) {
  auto parsed = url::parse(text);
  if (!parsed) return err(std::string(kBadLink));
  const bool https = parsed->scheme() == "https";
  const bool local_http = parsed->scheme() == "http" && is_local_host(parsed->host());
  if (!(https || local_http) || has_credentials(*parsed)) return err(std::string(kNeedsHttps));
  return std::move(*parsed);
}

Status check_file_name(std::string_view name) {
  const auto unsafe = [] { return err(std::string(kUnsafeName)); };
  // Validity comes before the walk over code points, which relies on it.
  if (name.empty() || !utf8::is_valid(name)) return unsafe();
  bool bad_char = false;
  for_each_code_point(name, [&](char32_t c) {
    bad_char = bad_char || c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == '/' || c == ':' || c == '\\';
  });
  if (bad_char || name.back() == ' ' || name.back() == '.') return unsafe();

  // The part before the first dot counts, in capitals: "con.mp3" gives "CON" and is refused,
  // "console.mp3" passes. Without a dot the whole name is taken.
  std::string stem(name.substr(0, name.find('.')));
  for (char& c : stem)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  static constexpr std::array<std::string_view, 4> kDevices = {"CON", "PRN", "AUX", "NUL"};
  for (auto device : kDevices)
    if (stem == device) return unsafe();
  // Exactly one digit from 1 to 9: "COM1.wav" is refused, "COM0" and "COM10" pass.
  if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' && stem[3] <= '9')
    return unsafe();
  return {};
}

Result<Redirect> resolve_redirect(const url::Url& current, std::string_view location, bool authorization_attached) {
  auto next = url::parse(location, &current);
  if (!next) return err(std::string(kBadRedirect));
  // Plain http may only follow http, so a chain that has reached https cannot drop back.
  const bool allowed = next->scheme() == "https" || (next->scheme() == "http" && current.scheme() == "http");
  if (!allowed || has_credentials(*next)) return err(std::string(kUnsafeRedirect));
  const bool same_origin = next->scheme() == current.scheme() && next->host() == current.host() &&
                           next->port_or_default() == current.port_or_default();
  return Redirect{.next = std::move(*next), .keep_authorization = authorization_attached && same_origin};
}

}  // namespace gw::cloud_transfer
