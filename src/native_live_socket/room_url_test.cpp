/*
 * Exercises the address check through its public functions only. A table feeds whole addresses to
 * check_room_url and compares either the rewritten address or the exact error text; the other
 * tests look at the connection target and at the query helpers by themselves. Both constants are
 * shared, so a change of protocol level or of the endpoint text is made in one place.
 */
#include "native_live_socket/room_url.h"

#include <gtest/gtest.h>

namespace gw::native_live_socket {
namespace {

constexpr const char* kEndpoint = "invalid group socket endpoint";
constexpr const char* kTail = "queue_failure_protocol=1&start_protocol=4";

// A row whose answer holds "%s" must succeed, with kTail put in its place; a row without it must
// fail with exactly that text. Rows with several traits pin the order of the checks and which
// duplicate wins: "code=12345x&code=123456" fails because only the first code is judged, while
// "code=123456&code=999999" passes and keeps both.
TEST(RoomUrl, AddressesAreCheckedInOrderWithTheirTexts) {
  const struct {
    const char* url;
    const char* answer;  // the rewritten address, or the text
  } cases[] = {
      {"not a url", "invalid group socket URL"},
      {"ws://localhost/live-sessions/ws?code=123456", "ws://localhost/live-sessions/ws?code=123456&%s"},
      {"ws://LocalHost:8080/live-sessions/ws?code=123456", "ws://localhost:8080/live-sessions/ws?code=123456&%s"},
      {"ws://127.1/live-sessions/ws?code=123456", "ws://127.0.0.1/live-sessions/ws?code=123456&%s"},
      {"ws://[0:0:0:0:0:0:0:1]/live-sessions/ws?code=123456", "ws://[::1]/live-sessions/ws?code=123456&%s"},
      {"ws://localhost./live-sessions/ws?code=123456", kEndpoint},
      {"ws://rooms.example/live-sessions/ws?code=123456", kEndpoint},
      {"wss://Rooms.Example:443/live-sessions/ws?code=123456", "wss://rooms.example/live-sessions/ws?code=123456&%s"},
      {"https://rooms.example/live-sessions/ws?code=123456", kEndpoint},
      {"wss://user@rooms.example/live-sessions/ws?code=123456", kEndpoint},
      {"wss://:pw@rooms.example/live-sessions/ws?code=123456", kEndpoint},
      {"wss://rooms.example/live-sessions/ws?code=123456#f", kEndpoint},
      {"wss://rooms.example/live-sessions/ws?code=123456#", kEndpoint},
      {"wss://rooms.example/api/live-sessions/ws?code=123456",
       "wss://rooms.example/api/live-sessions/ws?code=123456&%s"},
      {"wss://rooms.example/live-sessions/ws/?code=123456", kEndpoint},
      {"wss://rooms.example/xlive-sessions/ws?code=123456", kEndpoint},
      {"wss://rooms.example/live-sessions/./ws?code=123456", "wss://rooms.example/live-sessions/ws?code=123456&%s"},
      {"wss://rooms.example/live-sessions/ws", "missing room code"},
      {"wss://rooms.example/live-sessions/ws?", "missing room code"},
      {"wss://rooms.example/live-sessions/ws?name=x&codex=123456", "missing room code"},
      {"wss://rooms.example/live-sessions/ws?code=12345", "invalid room code"},
      {"wss://rooms.example/live-sessions/ws?code=1234567", "invalid room code"},
      {"wss://rooms.example/live-sessions/ws?code=12a456", "invalid room code"},
      {"wss://rooms.example/live-sessions/ws?code=%EF%BC%91%EF%BC%92%EF%BC%93", "invalid room code"},
      {"wss://rooms.example/live-sessions/ws?code", "invalid room code"},
      {"wss://rooms.example/live-sessions/ws?code=", "invalid room code"},
      {"wss://rooms.example/live-sessions/ws?code=12345x&code=123456", "invalid room code"},
      {"wss://rooms.example/live-sessions/ws?%63ode=123456", "wss://rooms.example/live-sessions/ws?code=123456&%s"},
      {"wss://rooms.example/live-sessions/ws?code=123456&code=999999",
       "wss://rooms.example/live-sessions/ws?code=123456&code=999999&%s"},
      {"wss://rooms.example/live-sessions/ws?code=123456&name=Bass%201&start_protocol=2",
       "wss://rooms.example/live-sessions/ws?code=123456&name=Bass+1&%s"},
      {"wss://rooms.example/live-sessions/ws?queue_failure_protocol=0&name=a+b&code=123456&master_token=ab12",
       "wss://rooms.example/live-sessions/ws?name=a+b&code=123456&master_token=ab12&%s"},
      {"wss://rooms.example/live-sessions/ws?code=123456&n=%7E!'()%2A-._%C3%A9&&",
       "wss://rooms.example/live-sessions/ws?code=123456&n=%7E%21%27%28%29*-._%C3%A9&%s"},
  };
  for (const auto& c : cases) {
    const auto room = check_room_url(c.url);
    std::string expected = c.answer;
    if (const auto at = expected.find("%s"); at != std::string::npos) {
      // "%s" is two characters long; only the first one is replaced, so a row can hold just one.
      expected.replace(at, 2, kTail);
      ASSERT_TRUE(room.ok()) << c.url << ": " << room.error_text();
      EXPECT_EQ(room->url, expected) << c.url;
    } else {
      // The rewritten address is printed on failure, since a row that wrongly passes has no error
      // text to show.
      ASSERT_FALSE(room.ok()) << c.url << " gave " << room->url;
      EXPECT_EQ(room.error_text(), expected) << c.url;
    }
  }
}

TEST(RoomUrl, TheTargetAndRoomCodeComeFromTheRewrittenAddress) {
  // The leading zero must survive, so the code has to stay text. The address's own
  // start_protocol=2 must give way to the 4 in kTail.
  auto secure = check_room_url("wss://rooms.example:8443/api/live-sessions/ws?code=012345&start_protocol=2");
  ASSERT_TRUE(secure.ok());
  EXPECT_EQ(secure->code, "012345");
  EXPECT_EQ(secure->target,
            (net::WebSocketTarget{.tls = true,
                                  .host = "rooms.example",
                                  .port = 8443,
                                  .resource = "/api/live-sessions/ws?code=012345&" + std::string(kTail)}));
  // "%30" to "%35" decode to the digits 0 to 5, so the code is checked after decoding and written
  // back plain. No port is given, so the target gets the default 80 of "ws", and the host loses
  // its brackets.
  auto plain = check_room_url("ws://[::1]/live-sessions/ws?code=%30%31%32%33%34%35");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->code, "012345");
  EXPECT_EQ(plain->target.host, "::1");
  EXPECT_EQ(plain->target.port, 80);
  EXPECT_FALSE(plain->target.tls);
  EXPECT_EQ(plain->target.resource, "/live-sessions/ws?code=012345&" + std::string(kTail));
}

TEST(RoomUrl, QueryPairsAreFoundAndKeptByTheirDecodedNames) {
  // "+" decodes to a space, and the first "code" wins over the later "code=2". The helper returns
  // " 1" as it is; refusing it is left to check_room_url.
  EXPECT_EQ(find_room_code("a=1&code=+1&code=2"), " 1");
  // Names are compared with case, so "Code" is not a room code.
  EXPECT_EQ(find_room_code("Code=1"), std::nullopt);
  // "start%5Fprotocol" decodes to "start_protocol" and is dropped, as is the same name without a
  // value; only x=1 stays.
  EXPECT_EQ(collect_kept_query_pairs("start%5Fprotocol=2&x=1&queue_failure_protocol=1&start_protocol"),
            (std::vector<url::FormPair>{{"x", "1"}}));
}

}  // namespace
}  // namespace gw::native_live_socket
