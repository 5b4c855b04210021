#pragma once
// IPv4 addresses and endpoints as the LAN session and the companion use them. Plain values, so that the
// in-memory networks of net/testing need no sockets.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace gw::net {

class Address4 {
 public:
  constexpr Address4() = default;  // 0.0.0.0
  constexpr explicit Address4(std::uint32_t host_order) : value_(host_order) {}
  constexpr Address4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d)
      : value_(std::uint32_t{a} << 24 | std::uint32_t{b} << 16 | std::uint32_t{c} << 8 | d) {}

  static constexpr Address4 any() { return Address4(); }
  static constexpr Address4 loopback() { return Address4(127, 0, 0, 1); }
  static constexpr Address4 broadcast() { return Address4(255, 255, 255, 255); }

  // Four decimal numbers 0-255 joined by dots, nothing else ("10.0.0.1"); nothing for any other text.
  static std::optional<Address4> parse(std::string_view dotted);

  constexpr std::uint32_t value() const { return value_; }
  constexpr std::array<std::uint8_t, 4> bytes() const {
    return {std::uint8_t(value_ >> 24), std::uint8_t(value_ >> 16), std::uint8_t(value_ >> 8), std::uint8_t(value_)};
  }
  // 127.0.0.0/8.
  constexpr bool is_loopback() const { return (value_ >> 24) == 127; }
  std::string to_string() const;

  constexpr auto operator<=>(const Address4&) const = default;

 private:
  std::uint32_t value_ = 0;
};

struct Endpoint {
  Address4 address;
  std::uint16_t port = 0;

  std::string to_string() const;  // "10.0.0.1:47821"
  constexpr auto operator<=>(const Endpoint&) const = default;
};

}  // namespace gw::net
