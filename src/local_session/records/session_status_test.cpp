/*
 * Checks the exact JSON text of a status record and the filtering of interface addresses. The
 * records are built by position, so the initializers depend on the member order of the struct. The
 * address test swaps the content of one fake lister between calls.
 */
#include "local_session/records/session_status.h"

#include <gtest/gtest.h>

#include <cmath>

namespace gw::local_session {
namespace {

net::InterfaceAddress at(std::string name, net::Address4 a) { return {std::move(name), a, std::nullopt}; }

TEST(SessionStatus, MembersInRecordOrder) {
  LocalSessionStatus host{7, true, "1234", true, std::nullopt, {"10.0.0.2:5000"}, 0, true, nullptr};
  EXPECT_EQ(json::write(host.serialize()),
            R"({"operation":7,"connected":true,"code":"1234","master":true,"problem":null,)"
            R"("addresses":["10.0.0.2:5000"],"clockOffset":0.0,"nativeTime":true,"transport":null})");

  // The transport's keys are given as type, action, command_id but expected as action, command_id,
  // type: the stored value sorts them, and the ordered copy keeps that sorting while the outer
  // record keeps its own order.
  LocalSessionStatus peer{8,     true,   "c",
                          false, "lost", {},
                          -3.5,  false,  json::Value{{"type", "command"}, {"action", "play"}, {"command_id", "x:1"}}};
  EXPECT_EQ(
      json::write(peer.serialize()),
      R"({"operation":8,"connected":true,"code":"c","master":false,"problem":"lost","addresses":[],)"
      R"("clockOffset":-3.5,"nativeTime":false,"transport":{"action":"play","command_id":"x:1","type":"command"}})");

  peer.clockOffset = std::nan("");
  EXPECT_NE(json::write(peer.serialize()).find(R"("clockOffset":null)"), std::string::npos);
}

TEST(SessionStatus, AddressesOthersCanReach) {
  net::FakeInterfaces interfaces({
      at("lo", net::Address4::loopback()),
      at("eth0", net::Address4(192, 168, 1, 9)),
      at("eth1", net::Address4(192, 168, 1, 10)),
      at("eth2", net::Address4(192, 168, 1, 10)),  // one address on two interfaces
      at("ll", net::Address4(169, 254, 3, 4)),
      at("mc", net::Address4(224, 0, 0, 1)),
      at("mc2", net::Address4(239, 255, 0, 1)),
      at("any", net::Address4::any()),
      at("bench", net::Address4(198, 18, 0, 1)),
      at("bench2", net::Address4(198, 19, 255, 1)),
      at("near", net::Address4(198, 20, 0, 1)),
      at("ten", net::Address4(10, 0, 0, 1)),
  });
  EXPECT_EQ(list_lan_addresses(interfaces, 52011), (std::vector<std::string>{"10.0.0.1:52011", "192.168.1.10:52011",
                                                                             "192.168.1.9:52011", "198.20.0.1:52011"}));

  interfaces.set({at("lo", net::Address4::loopback()), at("ll", net::Address4(169, 254, 0, 1))});
  EXPECT_TRUE(list_lan_addresses(interfaces, 1).empty());
  // A failed listing and a listing with nothing usable both come out as an empty vector.
  interfaces.fail_with("no interfaces");
  EXPECT_TRUE(list_lan_addresses(interfaces, 1).empty());
}

}  // namespace
}  // namespace gw::local_session
