/*
 * Converts an IPv4 address to dotted text and back; parse eats the view from the front and gives
 * an address only if four octets use up the whole text.
 */
#include "net/address.h"

#include <charconv>

namespace gw::net {

std::optional<Address4> Address4::parse(std::string_view dotted) {
  std::uint32_t value = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (dotted.empty() || dotted.front() != '.') return std::nullopt;
      dotted.remove_prefix(1);
    }
    // Counting stops at the fourth digit, so "0001" is refused for its length. At most 999 then
    // reaches from_chars, which cannot overflow.
    size_t digits = 0;
    while (digits < dotted.size() && digits < 4 && dotted[digits] >= '0' && dotted[digits] <= '9') ++digits;
    if (digits == 0 || digits > 3) return std::nullopt;
    unsigned octet = 0;
    std::from_chars(dotted.data(), dotted.data() + digits, octet);
    if (octet > 255) return std::nullopt;
    value = value << 8 | octet;
    dotted.remove_prefix(digits);
  }
  if (!dotted.empty()) return std::nullopt;
  return Address4(value);
}

std::string Address4::to_string() const {
  const auto b = bytes();
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
}

std::string Endpoint::to_string() const { return address.to_string() + ":" + std::to_string(port); }

}  // namespace gw::net
