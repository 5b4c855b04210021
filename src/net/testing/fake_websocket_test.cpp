/*
 * Checks that the in-memory connection pair and its connector behave as the WebSocket interface
 * promises. The fixture supplies a runtime for the coroutine tasks and a manual clock handed to
 * the code under test. Calls that should finish by themselves go through run, which blocks the
 * test thread. Calls that should time out are spawned, and the test advances the clock by their
 * whole limit once they sleep on it.
 */
#include "net/testing/fake_websocket.h"

#include <gtest/gtest.h>

#include <thread>

namespace gw::net::testing {
namespace {

using namespace std::chrono_literals;
using Kind = WsMessage::Kind;

class FakeWebSocketTest : public ::testing::Test {
 protected:
  template <class T>
  T run(rt::Task<T> task) {
    return std::move(rt.block_on(std::move(task))).value();
  }
  // Needed before the clock is advanced: a task that is not yet waiting could count its limit from
  // the later time and never end. Gives up without an error after 20000 sleeps of 1 ms, about 20
  // s.
  void wait_for_sleeper() {
    for (int i = 0; i < 20000 && clock->waiting() == 0; ++i) std::this_thread::sleep_for(1ms);
  }

  rt::Runtime rt{{.worker_threads = 2}};
  std::shared_ptr<clock::ManualClock> clock = std::make_shared<clock::ManualClock>();
};

std::string describe(const Result<WsMessage>& r) {
  if (!r.ok()) return "error: " + r.error_text();
  // Indexed by the value of WsMessage::Kind, so the order must match the enum: Ping is 2 and picks
  // "ping".
  static const char* kNames[] = {"text", "binary", "ping", "pong", "close"};
  // The blank stays when the payload is empty, so a Close with code 4000 and no reason reads
  // "close  code 4000" with two blanks.
  std::string s = std::string(kNames[static_cast<int>(r->kind)]) + " " + r->payload;
  if (r->close_code) s += " code " + std::to_string(*r->close_code);
  return s;
}

TEST_F(FakeWebSocketTest, PingsAreAnsweredAndACloseIsEchoedBeforeTheyAreReported) {
  auto [client, server] = websocket_pair(clock);
  ASSERT_TRUE(server->send_frame({.kind = Kind::Ping, .payload = "probe"}).ok());
  ASSERT_TRUE(server->send_frame({.kind = Kind::Text, .payload = "{\"type\":\"welcome\"}"}).ok());
  ASSERT_TRUE(server->send_frame({.kind = Kind::Close, .close_code = 4000}).ok());
  std::vector<std::string> at_client, at_server;
  for (int i = 0; i < 4; ++i) at_client.push_back(describe(run(client->receive())));
  // The client has reported the ping and the close by now, so the pong and the echoed close are
  // already on their way here.
  for (int i = 0; i < 3; ++i) at_server.push_back(describe(run(server->receive())));
  EXPECT_EQ(at_client, (std::vector<std::string>{"ping probe", "text {\"type\":\"welcome\"}", "close  code 4000",
                                                 "error: WebSocket connection ended"}));
  EXPECT_EQ(at_server,
            (std::vector<std::string>{"pong probe", "close  code 4000", "error: WebSocket connection ended"}));
  EXPECT_EQ(run(client->send_text("late", 2s)).error_text(), kConnectionEnded);
}

TEST_F(FakeWebSocketTest, AMessageAboveTheLimitEndsTheConnectionAndOneAtTheLimitPasses) {
  auto [client, server] = websocket_pair(clock, {.max_message_bytes = 16});
  ASSERT_TRUE(server->send_frame({.kind = Kind::Text, .payload = std::string(16, 'a')}).ok());
  // send_frame takes any size; the limit of 16 belongs to the client, which refuses the 17 bytes
  // when it receives them.
  ASSERT_TRUE(server->send_frame({.kind = Kind::Text, .payload = std::string(17, 'b')}).ok());
  EXPECT_EQ(describe(run(client->receive())), "text " + std::string(16, 'a'));
  EXPECT_EQ(describe(run(client->receive())), "error: WebSocket message too big");
  EXPECT_EQ(describe(run(server->receive())), "error: WebSocket connection ended");
}

TEST_F(FakeWebSocketTest, AConnectionThatEndsWithoutACloseDeliversWhatWasSentFirst) {
  auto [client, server] = websocket_pair(clock);
  ASSERT_TRUE(server->send_frame({.kind = Kind::Text, .payload = "last"}).ok());
  server->end();
  EXPECT_EQ(describe(run(client->receive())), "text last");
  EXPECT_EQ(describe(run(client->receive())), "error: WebSocket connection ended");
}

TEST_F(FakeWebSocketTest, ASendToAPeerThatStopsReadingRunsOutOfTimeOnTheClock) {
  for (bool pong : {false, true}) {
    // A fresh pair for each pass, because a send cut short leaves its connection unusable.
    auto [client, server] = websocket_pair(clock);
    server->set_capacity(0);
    auto send = rt.spawn(pong ? client->send_pong("p", 2s) : client->send_text("{\"type\":\"clock\"}", 2s));
    wait_for_sleeper();
    clock->advance(2s);
    EXPECT_EQ(send.wait().value().error(), err("deadline has elapsed", ErrorKind::TimedOut));
    EXPECT_FALSE(server->has_unread());
  }
}

TEST_F(FakeWebSocketTest, TheServerRefusesHoldsAndAcceptsConnectsAsTold) {
  FakeWebSocketServer rooms(clock);
  const WebSocketTarget target{.tls = true, .host = "rooms.example", .port = 443, .resource = "/live?code=123456"};
  // Both orders are given up front and used up in turn: the first connect is refused, the second
  // held, the third accepted.
  rooms.refuse_next(err("HTTP 404"));
  rooms.hold_next();
  EXPECT_EQ(run(rooms.connect(target, 10s)).error_text(), "HTTP 404");
  auto held = rt.spawn(rooms.connect(target, 10s));
  wait_for_sleeper();
  clock->advance(10s);
  EXPECT_EQ(held.wait().value().error().kind, ErrorKind::TimedOut);

  auto client = run(rooms.connect(target, 10s));
  ASSERT_TRUE(client.ok());
  auto room = rooms.accept_for(5s);
  ASSERT_NE(room, nullptr);
  ASSERT_TRUE(run((*client)->send_text("{\"type\":\"join\"}", 2s)).ok());
  EXPECT_EQ(describe(run(room->receive())), "text {\"type\":\"join\"}");
  EXPECT_EQ(rooms.attempts(), std::vector<WebSocketTarget>(3, target));
}

}  // namespace
}  // namespace gw::net::testing
