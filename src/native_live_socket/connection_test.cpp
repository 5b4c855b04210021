/*
 * Runs the socket's task against the rig's rooms, clock, hooks and events. A typical test opens a
 * socket, accepts it, welcomes it, ends the session by a drop or by silence, and then checks the
 * event words, the group calls and the connection attempts. The expected word lists are cumulative
 * for the socket, so each check repeats the words already seen. Time limits and delays are reached
 * by advancing the rig's clock.
 */
#include "native_live_socket/connection.h"

#include <gtest/gtest.h>

#include "native_live_socket/negotiation.h"
#include "native_live_socket/testing/live_rig.h"

namespace gw::native_live_socket {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::LiveRig;
using Words = std::vector<std::string>;

// The dispatcher marks the session record capable only for exactly these integers, 4 and 1, with
// `coordinated_start` true.
const json::Value kWelcome{{"type", "welcome"},         {"code", "123456"},           {"master", true},
                           {"coordinated_start", true}, {"native_start_protocol", 4}, {"queue_failure_protocol", 1}};

// Welcomes the socket on `room` and reads its first probe.
void welcome(LiveRig& rig, net::testing::FakeWebSocket& room) {
  rig.send(room, kWelcome);
  // The probe has to be read here, or a later next_text would return it in place of the text under
  // test.
  EXPECT_EQ(rig.next_text(room), R"({"sent_at":-1.0,"type":"clock"})");
}

// Welcomes a reconnected socket: it reports itself not ready and asks for the room's snapshot first.
void welcome_again(LiveRig& rig, net::testing::FakeWebSocket& room) {
  rig.send(room, kWelcome);
  // The dispatcher queues these two texts while it handles the welcome, with the readiness reset
  // ahead of the resume request.
  EXPECT_EQ(rig.next_text(room), R"({"ready":false,"type":"ready"})");
  EXPECT_EQ(rig.next_text(room), R"({"type":"resume"})");
  EXPECT_EQ(rig.next_text(room), R"({"sent_at":-1.0,"type":"clock"})");
}

// Counts every connection attempt, refused ones and the first one included.
std::size_t attempts(LiveRig& rig) { return rig.rooms->attempts().size(); }

TEST(LiveSocketTimings, TheProgramRunsWithTheseTimesAndDelays) {
  const LiveSocketTimings t;
  EXPECT_EQ(t.connect_limit, 10s);
  EXPECT_EQ(t.send_limit, 2s);
  EXPECT_EQ(t.probe_period, 2s);
  EXPECT_EQ(t.idle_limit, 35s);
  EXPECT_EQ(t.close_frame_limit, 2s);
  EXPECT_EQ(t.reconnect_attempts, 12u);
  EXPECT_EQ(t.retry_window, 120s);
  EXPECT_EQ(t.budget_renewal, 30s);
  EXPECT_EQ(t.reply_limit, 250ms);
  EXPECT_EQ(t.prepared_reply_limit, 1s);
  // Doubling from 500 ms gives 8 s at attempt 4; attempt 5 would be 16 s and is held at the 10 s
  // maximum, as are all later ones.
  const rt::Duration delays[] = {500ms, 1s, 2s, 4s, 8s, 10s, 10s, 10s, 10s, 10s, 10s, 10s};
  for (std::uint32_t a = 0; a < 12; ++a) EXPECT_EQ(reconnect_delay(t, a), delays[a]) << a;
  EXPECT_EQ(t.scaled(0.1).idle_limit, 3500ms);
}

TEST(LiveSocketConnection, AFirstConnectionThatFailsEndsTheSocketWithoutRetrying) {
  // A held connection fails by running into the 10 s connect limit, a refused one fails at once;
  // both must end the same way.
  for (const bool held : {false, true}) {
    LiveRig rig;
    if (held) {
      rig.rooms->hold_next();
    } else {
      rig.rooms->refuse_next(err("The WebSocket handshake was declined by the remote peer"));
    }
    ASSERT_TRUE(rig.open().ok());
    if (held) rig.advance_sleep(10s);
    ASSERT_TRUE(rig.words_are("s1", {"error", "close"})) << held;
    // No start_group_worker appears, because the loop makes that call only once a connection is
    // up.
    EXPECT_EQ(rig.hooks->names(), (Words{"cancel_socket_starts", "apply_group_state"}));
    EXPECT_FALSE(rig.sockets->socket_handle("s1").ok());
    EXPECT_EQ(rig.rooms->attempts(),
              (std::vector<net::WebSocketTarget>{
                  {.tls = true,
                   .host = "rooms.example",
                   .port = 443,
                   .resource = "/live-sessions/ws?code=123456&queue_failure_protocol=1&start_protocol=4"}}));
  }
}

TEST(LiveSocketConnection, AFirstConnectionNeverWelcomedEndsQuietlyAfterItsSilence) {
  LiveRig rig;
  ASSERT_TRUE(rig.open().ok());
  auto room = rig.accept();
  ASSERT_TRUE(rig.words_are("s1", {"open"}));
  rig.advance_sleep(35s);
  // Neither "reconnecting" nor "error" is shown: a session that was not welcomed and has no
  // predecessor leaves the loop by its early return.
  ASSERT_TRUE(rig.words_are("s1", {"open", "close"}));
  EXPECT_EQ(rig.hooks->names(), (Words{"start_group_worker", "cancel_socket_starts", "apply_group_state"}));
  EXPECT_EQ(rig.hooks->items()[0].payload, "123456");
  EXPECT_EQ(attempts(rig), 1u);
  EXPECT_EQ(rig.next_frame(*room), "ended");  // dropped without a Close frame
}

TEST(LiveSocketConnection, TheRoomsErrorEndsTheSocketWithoutReconnecting) {
  LiveRig rig;
  ASSERT_TRUE(rig.open().ok());
  auto room = rig.accept();
  welcome(rig, *room);
  rig.send(*room, {{"type", "error"}, {"message", "Комната закрыта"}});
  // The two messages are the welcome and the error itself, which is still shown to the page before
  // the socket closes.
  ASSERT_TRUE(rig.words_are("s1", {"open", "message", "message", "close"}));
  EXPECT_EQ(rig.events->messages("s1")[1]["message"], "Комната закрыта");
  EXPECT_EQ(attempts(rig), 1u);
}

TEST(LiveSocketConnection, AfterAWelcomedSessionAttemptsFollowTheDelaysUntilTheBudgetIsSpent) {
  LiveRig rig;
  ASSERT_TRUE(rig.open().ok());
  auto room = rig.accept();
  welcome(rig, *room);
  rig.advance_sleep(35s);  // silence ends the session; the connection is still up
  ASSERT_TRUE(rig.words_are("s1", {"open", "message", "reconnecting"}));
  // The loop sends a Close frame after announcing the reconnection, and this room is still there
  // to read it.
  EXPECT_EQ(rig.next_text(*room), "close");
  EXPECT_EQ(rig.hooks->names(), (Words{"start_group_worker", "cancel_socket_starts", "apply_group_state"}));
  const rt::Duration delays[] = {500ms, 1s, 2s, 4s, 8s, 10s, 10s, 10s, 10s, 10s, 10s, 10s};
  for (std::size_t i = 0; i < std::size(delays); ++i) {
    rig.rooms->refuse_next(err("HTTP 503"));
    ASSERT_TRUE(rig.sleeps(delays[i])) << i;
    // Stopping 1 ms short shows that the attempt waits for its full delay; the last millisecond
    // then releases it.
    rig.clock->advance(delays[i] - 1ms);
    EXPECT_EQ(attempts(rig), 1 + i) << i;
    rig.clock->advance(1ms);
    ASSERT_TRUE(eventually([&] { return attempts(rig) == 2 + i; })) << i;
  }
  ASSERT_TRUE(rig.words_are("s1", {"open", "message", "reconnecting", "error", "close"}));
  // One accepted connection and twelve refused ones. The delays add up to 85.5 s, inside the 120 s
  // window, so it is the attempt count that ends the socket here.
  EXPECT_EQ(attempts(rig), 13u);
}

TEST(LiveSocketConnection, AnAttemptDecidedBeforeTheWindowsEndIsMadeAndNoneAfter) {
  LiveSocketTimings timings;
  timings.idle_limit = 300s;  // sessions end only when the test ends them
  LiveRig rig(timings);
  ASSERT_TRUE(rig.open().ok());
  auto first = rig.accept();
  welcome(rig, *first);
  first->end();  // the window starts now
  ASSERT_TRUE(rig.words_are("s1", {"open", "message", "reconnecting"}));
  rig.advance_sleep(500ms);
  auto second = rig.accept();  // connected, never welcomed
  ASSERT_TRUE(rig.words_are("s1", {"open", "message", "reconnecting", "open"}));
  // 0.5 s of waiting and 118.5 s of connection put the second drop at 119 s of the window. The
  // unwelcomed connection is still retried because an earlier session had been welcomed.
  rig.clock->advance(118500ms);
  second->end();  // decided at 119 s: a second attempt, 1 s later
  ASSERT_TRUE(rig.words_are("s1", {"open", "message", "reconnecting", "open", "reconnecting"}));
  rig.rooms->refuse_next(err("HTTP 503"));
  rig.advance_sleep(1s);
  ASSERT_TRUE(rig.words_are("s1", {"open", "message", "reconnecting", "open", "reconnecting", "error", "close"}));
  // The third attempt fails at 120 s, when the window is over, so no fourth is made although only
  // two of the twelve retries were used.
  EXPECT_EQ(attempts(rig), 3u);
}

TEST(LiveSocketConnection, AWelcomedConnectionOfThirtySecondsRenewsTheBudget) {
  // The renewal limit is inclusive: 30 s is just enough and 29 s is not.
  for (const auto lasted : {29s, 30s}) {
    LiveRig rig;
    ASSERT_TRUE(rig.open().ok());
    auto first = rig.accept();
    welcome(rig, *first);
    first->end();
    rig.advance_sleep(500ms);
    auto second = rig.accept();
    welcome_again(rig, *second);
    rig.clock->advance(lasted);
    second->end();
    // A renewed window starts again at 500 ms; the old one goes on with 1 s.
    EXPECT_TRUE(rig.sleeps(lasted == 30s ? 500ms : 1s)) << lasted.count();
  }
}

TEST(LiveSocketConnection, ADropEmptiesTheRecordAndWhatWasQueuedForItNeverGoesOut) {
  LiveRig rig;
  ASSERT_TRUE(rig.open().ok());
  auto first = rig.accept();
  welcome(rig, *first);
  rig.send(*first, {{"type", "participants"}, {"participants", json::Value::array()}});
  rig.send(*first, {{"type", "clock"}, {"sent_at", -1}, {"server_ms", 5}});
  auto handle = rig.sockets->socket_handle("s1").value();
  // Readiness is reached first, so that the refusal after the drop can be put down to the drop.
  ASSERT_TRUE(eventually([&] { return check_native_readiness(handle).ok(); }));

  rig.clock->advance(1s);  // the next probe falls before a send's limit
  first->set_capacity(0);  // the room stops reading: the first text waits, the others stay queued
  for (const char* text : {"1", "2", "3"}) ASSERT_TRUE(send_message(*rig.sockets, "s1", text).ok());
  // Matches the 2 s send limit, which ends the session while the texts behind the first are still
  // queued.
  rig.advance_sleep(2s);  // the send runs out of time
  ASSERT_TRUE(rig.words_are("s1", {"open", "message", "message", "reconnecting"}));
  EXPECT_EQ(check_native_readiness(handle).error_text(), kNotReady);
  {
    std::lock_guard l(handle.session->mu);
    const LiveSessionRecord& r = handle.session->record;
    EXPECT_FALSE(r.open || r.master || r.native_start_capable || r.queue_failure_capable || r.clock_offset);
    EXPECT_EQ(r.participants, nullptr);
    EXPECT_EQ(r.code, "");
  }
  // The emptied record is no longer open, so a text is turned away during the wait instead of
  // being queued for the next connection.
  EXPECT_EQ(send_message(*rig.sockets, "s1", "4").error_text(), "Подключение WS закрыто");

  rig.advance_sleep(500ms);
  auto second = rig.accept();
  welcome_again(rig, *second);
  EXPECT_EQ(rig.events->messages("s1").back()["resumed"], true);
  ASSERT_TRUE(send_message(*rig.sockets, "s1", "5").ok());
  // Being the first text after the welcome exchange, "5" shows that "2" and "3" were discarded
  // before the new connection.
  EXPECT_EQ(rig.next_text(*second), "5");
  // The group worker is started again for each connection that opens, not once for the socket.
  EXPECT_EQ(rig.hooks->named("start_group_worker").size(), 2u);
}

TEST(LiveSocketConnection, CloseDuringAReconnectionWaitEndsTheSocketWithOneClose) {
  LiveRig rig;
  ASSERT_TRUE(rig.open().ok());
  auto room = rig.accept();
  welcome(rig, *room);
  room->end();
  ASSERT_TRUE(rig.words_are("s1", {"open", "message", "reconnecting"}));
  // Waiting for the sleep to begin makes sure the close lands inside the reconnection delay and
  // not before it.
  ASSERT_TRUE(rig.sleeps(500ms));
  close_socket(*rig.sockets, "s1");
  ASSERT_TRUE(rig.words_are("s1", {"open", "message", "reconnecting", "close"}));
  // Goes far past the 500 ms delay, so an attempt that survived the close would show up in the
  // count.
  rig.clock->advance(20s);
  EXPECT_EQ(attempts(rig), 1u);
  EXPECT_EQ(rig.events->words("s1").size(), 4u);
}

TEST(LiveSocketConnection, ATaskWhoseSocketWasClosedBeforeItRanDoesNothing) {
  LiveRig rig;
  auto [sender, receiver] = outgoing_queue();
  // The id "gone" was never registered, so the handle lookup fails and the task returns before
  // connecting or finishing anything.
  rig.runtime.block_on(socket_task(rig.sockets, {.id = "gone", .sender = sender, .receiver = std::move(receiver)}));
  EXPECT_TRUE(rig.events->items().empty());
  EXPECT_TRUE(rig.hooks->items().empty());
  EXPECT_EQ(attempts(rig), 0u);
}

TEST(LiveSocketConnection, ANegotiationWaitingWhenTheConnectionDropsFailsAtOnce) {
  LiveRig rig;
  ASSERT_TRUE(rig.open().ok());
  auto room = rig.accept();
  welcome(rig, *room);
  auto negotiation = rig.runtime.spawn(rig.sockets->negotiate_ws_start(
      "s1", {{"type", "release_start"}, {"command_id", "c:1"}}, "start_released", "c:1", {}));
  // Reading the command from the room shows that the negotiation is under way before the
  // connection is dropped.
  EXPECT_EQ(rig.next_text(*room), R"({"command_id":"c:1","type":"release_start"})");
  room->end();
  auto result = negotiation.wait_for(20s);
  // The outer result belongs to the spawned task, the inner one to the negotiation; only the inner
  // one is expected to fail.
  ASSERT_TRUE(result && result->ok());
  EXPECT_EQ(result->value().error_text(), "Подключение WS прервано");
}

}  // namespace
}  // namespace gw::native_live_socket
