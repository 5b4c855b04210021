/*
 * Runs the real system lister, so it needs a machine with a loopback interface at 127.0.0.1.
 */
#include "net/interfaces.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace gw::net {
namespace {

TEST(SystemInterfaces, ListsTheLoopbackAddressWithoutABroadcast) {
  auto listed = system_interfaces()->list();
  ASSERT_TRUE(listed.ok()) << listed.error_text();
  auto lo =
      std::find_if(listed->begin(), listed->end(), [](const auto& i) { return i.address == Address4::loopback(); });
  ASSERT_NE(lo, listed->end());
  EXPECT_FALSE(lo->broadcast.has_value());  // a loopback interface has no broadcast address
  // The lister turns a missing name into an empty one, which would show up here.
  for (const auto& i : *listed) EXPECT_FALSE(i.name.empty());
}

}  // namespace
}  // namespace gw::net
