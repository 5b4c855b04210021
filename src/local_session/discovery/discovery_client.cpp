/*
 * Searches the local network for the machine that answers to a group code. discover_host binds a
 * UDP socket, gathers the broadcast addresses on a blocking worker, turns them into a list of
 * targets, then sends the request to each one and listens, pass after pass, under one total
 * deadline. A datagram that fails the reply check is skipped and the listening goes on, so foreign
 * traffic cannot end the search. The coroutine owns the socket and closes it on every way out.
 */
#include "local_session/discovery/discovery_client.h"

#include <algorithm>
#include <charconv>

#include "base/log.h"
#include "base/utf8.h"

namespace gw::local_session {
namespace {

// The returned views point into `text`, which must outlive them. `start` is npos between tokens,
// so a run of blanks yields no empty token: " a  b" gives "a" and "b". Invalid bytes count as
// token content.
std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    const utf8::Sequence s = utf8::decode_at(text, i);
    const bool blank = s.valid && utf8::is_white_space(s.code_point);
    if (blank && start != std::string_view::npos) {
      tokens.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!blank && start == std::string_view::npos) {
      start = i;
    }
    // Stepping by the whole sequence keeps a multi-byte blank such as U+3000 from being cut in its
    // middle.
    i += s.size;
  }
  if (start != std::string_view::npos) tokens.push_back(text.substr(start));
  return tokens;
}

bool usable(net::Address4 a) {
  const auto b = a.bytes();
  if (b[0] == 127 || a == net::Address4::any()) return false;
  if (b[0] == 169 && b[1] == 254) return false;
  if (b[0] >= 224 && b[0] <= 239) return false;
  // A /15 leaves the lowest bit of the second byte free, so both 18 and 19 belong to the range.
  if (b[0] == 198 && (b[1] == 18 || b[1] == 19)) return false;
  return true;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  // With these start values a text of blanks only, or an empty one, ends with first >= end and
  // gives an empty view.
  std::size_t first = text.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    const utf8::Sequence s = utf8::decode_at(text, i);
    if (!(s.valid && utf8::is_white_space(s.code_point))) {
      first = std::min(first, i);
      // Moves past each visible character, so inner blanks stay: " a b " ends with first 1 and end
      // 4, which gives "a b".
      end = i + s.size;
    }
    i += s.size;
  }
  return first < end ? text.substr(first, end - first) : std::string_view();
}

std::vector<net::Address4> list_broadcast_addresses(const net::InterfaceLister& interfaces) {
  auto listed = interfaces.list();
  if (!listed) {
    log::warn("app_lib::local_session", "LAN interface enumeration failed: {}", listed.error_text());
    return {};
  }
  std::vector<net::Address4> out;
  for (const net::InterfaceAddress& i : *listed) {
    if (usable(i.address) && i.broadcast) out.push_back(*i.broadcast);
  }
  return out;
}

std::vector<net::Endpoint> discovery_targets(const std::vector<net::Address4>& broadcasts, std::uint16_t port) {
  std::vector<net::Endpoint> targets;
  auto add = [&](net::Address4 a) {
    const net::Endpoint e{a, port};
    // Two interfaces in one subnet share a broadcast address; without this check the request would
    // go there twice in each pass.
    if (std::find(targets.begin(), targets.end(), e) == targets.end()) targets.push_back(e);
  };
  for (net::Address4 a : broadcasts) add(a);
  add(net::Address4::broadcast());
  add(net::Address4::loopback());
  return targets;
}

std::optional<std::uint16_t> parse_discovery_reply(std::string_view reply, std::string_view code) {
  // The tokens are views into this copy, so it has to live until the port is parsed.
  const std::string text = utf8::lossy(reply);
  const auto tokens = split_white_space(text);
  if (tokens.size() != 3 || tokens[0] != "GW_SESSION" || tokens[1] != code) return std::nullopt;
  std::string_view port = tokens[2];
  // std::from_chars takes no plus sign. Only one is removed, so "++5" still fails the digit check
  // below.
  if (!port.empty() && port.front() == '+') port.remove_prefix(1);
  if (port.empty() || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint16_t value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // Too large a number is caught here: "65535" passes, "65536" is out of range for 16 bits.
  if (ec != std::errc() || end != port.data() + port.size()) return std::nullopt;
  return value;
}

// `code` is taken by value because the coroutine suspends; `state` is a reference and must outlive
// the task.
rt::Task<Result<std::optional<net::Endpoint>>> discover_host(const LocalSessionState& state, std::string code) {
  const LanEnvironment& env = state.env();
  if (!env.udp) co_return err("no UDP network");
  auto bound = env.udp->bind({net::Address4::any(), 0});
  if (!bound) co_return std::move(bound).error();
  std::unique_ptr<net::DatagramSocket> socket = std::move(*bound);
  // Declared after `socket`, so it is destroyed first and closes a socket that still exists.
  struct Closer {
    net::DatagramSocket* s;
    ~Closer() { s->close(); }
  } closer{socket.get()};
  if (Status on = socket->set_broadcast(true); !on) co_return std::move(on).error();

  const std::string request = "GW_DISCOVER " + code;
  std::vector<net::Address4> broadcasts;
  if (env.interfaces) {
    auto listed = co_await state.runtime().run_blocking(
        [interfaces = env.interfaces] { return list_broadcast_addresses(*interfaces); });
    // A failed task costs only the directed broadcasts; the limited broadcast and loopback are
    // still tried.
    if (listed.ok()) broadcasts = std::move(listed).value();
  }
  const auto targets = discovery_targets(broadcasts, env.timings.discovery_port);

  const clock::Clock& clock = *env.clock;
  const clock::Instant deadline = rt::deadline_after(clock.now(), env.timings.discovery_total);
  for (int pass = 0; pass < 3; ++pass) {
    for (const net::Endpoint& to : targets) (void)co_await socket->send_to(request, to);
    // The total deadline cuts the last window short: with 200 ms left, a 500 ms window listens for
    // 200 ms.
    const clock::Instant end = std::min(rt::deadline_after(clock.now(), env.timings.discovery_window), deadline);
    while (clock.now() < end) {
      // The sleep aims at the same `end` in each round, so a stream of unrelated datagrams cannot
      // stretch the window.
      auto [elapsed, received] =
          co_await rt::select(rt::sleep_until(clock, end), socket->receive(kDiscoveryReplyBytes));
      if (!received) break;        // the window ended
      if (!received->ok()) break;  // a receive error ends this pass at once
      const net::Datagram& reply = received->value();
      if (auto port = parse_discovery_reply(reply.bytes, code)) co_return net::Endpoint{reply.from.address, *port};
    }
  }
  co_return std::nullopt;
}

}  // namespace gw::local_session
