/*
 * Checks parsing against a table of texts with their expected addresses, then printing, loopback
 * classification and byte order on fixed values.
 */
#include "net/address.h"

#include <gtest/gtest.h>

namespace gw::net {
namespace {

TEST(Address4, ParsesOnlyPlainDottedQuads) {
  struct Case {
    const char* text;
    std::optional<Address4> expected;
  };
  // The refused texts stop parse at different points: an octet above 255, a missing dot, leftover
  // text, no digit, four digits. "010" is read as decimal ten, not octal eight.
  const Case cases[] = {
      {"10.0.0.1", Address4(10, 0, 0, 1)},
      {"255.255.255.255", Address4::broadcast()},
      {"0.0.0.0", Address4::any()},
      {"010.0.0.1", Address4(10, 0, 0, 1)},
      {"256.0.0.1", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.4.", std::nullopt},
      {"1.2.3.4 ", std::nullopt},
      {"1..3.4", std::nullopt},
      {"0001.2.3.4", std::nullopt},
      {"+1.2.3.4", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Address4::parse(c.text), c.expected) << c.text;
}

TEST(Address4, PrintsAndClassifies) {
  EXPECT_EQ((Endpoint{Address4(192, 168, 1, 20), 47821}).to_string(), "192.168.1.20:47821");
  EXPECT_TRUE(Address4(127, 8, 9, 10).is_loopback());
  EXPECT_FALSE(Address4(128, 0, 0, 1).is_loopback());
  EXPECT_EQ(Address4(10, 0, 0, 1).bytes(), (std::array<std::uint8_t, 4>{10, 0, 0, 1}));
}

}  // namespace
}  // namespace gw::net
