/*
 * Drives real sessions over an in-memory socket pair and a manual clock, so periods and limits
 * pass without real waiting. The rig plays the room on one end, runs the session on the other, and
 * records what reaches the page and the hooks. The session runs on worker threads, so tests wait
 * for a visible effect before they move the clock or assert. Clock figures are worked out from
 * kBase, the native time at which each rig starts.
 */
#include "native_live_socket/session.h"

#include <gtest/gtest.h>

#include "native_live_socket/testing/live_rig.h"

namespace gw::native_live_socket {
namespace {

using namespace std::chrono_literals;
using net::WsMessage;
using testing::eventually;

constexpr double kBase = 1'000'000.0;  // the manual clock's native time at the start

// A timed message; execute_at is in the room's time, which the session's offset turns into native
// time.
json::Value command(std::string id, double execute_at) {
  return {
      {"type", "command"}, {"command_id", std::move(id)}, {"action", {{"playing", true}, {"executeAt", execute_at}}}};
}

// One session with all it needs. The queue's sender is copied into the handle and both halves of
// the context, and the queue counts as closed only when all of these are gone. Call start() once;
// frames and texts may be queued before it.
struct SessionRig {
  SessionRig() {
    auto [c, s] = net::testing::websocket_pair(clock);
    client = std::move(c);
    room = std::move(s);
    auto [tx, rx] = outgoing_queue();
    handle.outgoing = tx;
    receiver.emplace(std::move(rx));
    env = std::make_shared<const LiveSocketEnvironment>(
        LiveSocketEnvironment{.clock = clock, .events = events, .hooks = hooks});
    auto lock = std::make_shared<std::mutex>();
    context = {.server = {.handle = handle, .env = env, .socket_id = "s1", .resumed = &resumed, .event_lock = lock},
               .timed = {.log = &log, .event_lock = lock, .env = env, .socket_id = "s1", .sender = tx}};
  }
  ~SessionRig() {
    // Stops the tasks first, because a running session still refers to the members destroyed after
    // this body.
    runtime.shutdown();
    hooks->clear();  // the recorded callbacks hold the environment that holds the hooks
  }

  void start() { task = runtime.spawn(run_session(*client, stop, *receiver, handle.session, context, env)); }
  // Gives nullopt when the session has not ended within 20 real seconds or its task failed, so a
  // hang shows up as a mismatch.
  std::optional<SessionOutcome> outcome() {
    auto r = task.wait_for(20s);
    if (!r || !r->ok()) return std::nullopt;
    return r->value();
  }
  bool running() { return !task.is_finished(); }
  void send(const json::Value& m) { send_text(json::write(m)); }
  void send_text(std::string text) {
    ASSERT_TRUE(room->send_frame({.kind = WsMessage::Kind::Text, .payload = std::move(text)}).ok());
  }
  // Failures come back as plain words, "no frame" or "ended", so that a comparison prints what
  // happened.
  std::string next_frame() {
    auto r = runtime.block_on(rt::timeout(20s, room->receive()));
    if (!r.ok() || !r.value().ok()) return "no frame";
    if (!r.value().value().ok()) return "ended";
    const WsMessage& m = r.value().value().value();
    if (m.kind == WsMessage::Kind::Pong) return "pong:" + m.payload;
    return m.payload;
  }
  // Waits until the loop sleeps on its `n` clock sources, then moves the clock.
  void advance(std::chrono::nanoseconds by, std::size_t n = 2) {
    // A welcomed session sleeps on two: the idle deadline and the probe tick. Before the welcome
    // there is only the idle deadline, so pass 1. Moving the clock earlier would let the loop set
    // its deadlines from the later time.
    ASSERT_TRUE(eventually([&] { return clock->waiting() >= n; }));
    clock->advance(by);
  }
  // Whether the loop comes to sleep until `d` from now: its idle limit renewed by the last frame, say.
  bool sleeps(std::chrono::nanoseconds d) {
    const clock::Instant due = clock->now() + d;
    return eventually([&] {
      for (const auto at : clock->deadlines()) {
        if (at == due) return true;
      }
      return false;
    });
  }
  // Expects probe number 1, so it fits only the first welcome of a rig.
  void welcome() {
    send({{"type", "welcome"}});
    ASSERT_EQ(next_frame(), R"({"sent_at":-1.0,"type":"clock"})");
  }
  std::optional<double> stored_offset() {
    // The session's task stores the offset from another thread.
    std::lock_guard l(handle.session->mu);
    return handle.session->record.clock_offset;
  }

  rt::Runtime runtime{{.worker_threads = 2}};
  std::shared_ptr<clock::ManualClock> clock = std::make_shared<clock::ManualClock>(kBase);
  std::shared_ptr<testing::RecordingHooks> hooks = std::make_shared<testing::RecordingHooks>();
  std::shared_ptr<testing::RecordingEmitter> events = std::make_shared<testing::RecordingEmitter>();
  std::shared_ptr<const LiveSocketEnvironment> env;
  std::unique_ptr<net::testing::FakeWebSocket> client, room;
  SocketHandle handle;
  std::optional<OutgoingReceiver> receiver;
  rt::CancellationToken stop;
  bool resumed = false;
  native_group::TransportCommandFilter log;
  DispatchContext context;
  rt::TaskHandle<SessionOutcome> task;
};

class Session : public ::testing::Test, public SessionRig {};

// The welcome is already waiting when the session starts, yet stop is tested first in a pass, so
// the frame stays unread and welcomed stays false.
TEST_F(Session, AStopFiredBeforeTheStartEndsItWithoutHandlingAFrame) {
  send({{"type", "welcome"}});
  stop.cancel();
  start();
  EXPECT_EQ(outcome(), (SessionOutcome{.welcomed = false, .server_error = false}));
  EXPECT_TRUE(events->items().empty());
}

TEST_F(Session, QueuedTextsGoAtOnceWhileProbesWaitForTheWelcomeThenFollowEveryPeriod) {
  ASSERT_TRUE(enqueue_outgoing(handle, {{"type", "hello"}}).ok());
  start();
  EXPECT_EQ(next_frame(), R"({"type":"hello"})");
  // 20 s is many probe periods but still within the 35 s idle limit, so silence here shows that
  // probes wait for the welcome.
  advance(20s, 1);
  EXPECT_TRUE(eventually([&] { return clock->waiting() >= 1; }));
  EXPECT_FALSE(room->has_unread());
  welcome();
  advance(2s);
  EXPECT_EQ(next_frame(), R"({"sent_at":-2.0,"type":"clock"})");
  advance(1s);
  // Comes halfway through a period: probe 3 goes out now, and probe 4 a full 2 s after it, not 1
  // s.
  send({{"type", "welcome"}});  // every welcome makes a probe go out at once
  EXPECT_EQ(next_frame(), R"({"sent_at":-3.0,"type":"clock"})");
  advance(2s);
  EXPECT_EQ(next_frame(), R"({"sent_at":-4.0,"type":"clock"})");
  EXPECT_TRUE(running());
}

// Fills the holding queue to exactly its eight places, then sends three clock replies that must
// not release it: a positive "sent_at" goes to the page, an unknown probe is swallowed, and a
// server time that is not a number is ignored.
TEST_F(Session, TimedMessagesWaitForTheFirstClockSampleThenGoInOrderOnNativeTime) {
  start();
  welcome();  // probe 1 at kBase
  advance(40ms);
  for (int i = 1; i <= 7; ++i) send(command("g:" + std::to_string(i), 50'000 + i));
  json::Value applied = command("g:8", 50'008);
  applied["native_applied"] = 3;
  send(applied);
  send({{"type", "clock"}, {"sent_at", 5}, {"server_ms", 1}});                  // the page's own probe
  send({{"type", "clock"}, {"sent_at", -9}, {"server_ms", 1}});                 // no such probe
  send({{"type", "clock"}, {"sent_at", -1.0}, {"server_ms", "x"}});             // no server time
  ASSERT_TRUE(eventually([&] { return events->messages("s1").size() == 2; }));  // the welcome, the page's reply
  EXPECT_EQ(events->messages("s1")[1]["sent_at"], 5);
  EXPECT_TRUE(hooks->named("prepare_scheduled_start").empty());
  EXPECT_FALSE(stored_offset());

  // Probe 1 was sent at kBase; with its answer 40 ms later the server reads kBase + 20 + 5000.
  advance(1s);  // probe 1 still pending: a missing server time consumed nothing
  // Probe 1 is now 1040 ms old. Half of that, 520, is taken off the difference of 5020, which
  // leaves 4500.
  send({{"type", "clock"}, {"sent_at", -1}, {"server_ms", kBase + 5020}});
  ASSERT_TRUE(eventually([&] { return hooks->named("prepare_scheduled_start").size() == 8; }));
  const auto starts = hooks->named("prepare_scheduled_start");
  EXPECT_EQ(stored_offset(), 4500.0);  // (kBase + 5020) - kBase - 1040 / 2
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(starts[i].payload["message"]["command_id"], "g:" + std::to_string(i + 1));
    EXPECT_EQ(starts[i].payload["message"]["snapshot"], true);
    EXPECT_FALSE(starts[i].payload["message"].contains("native_applied"));
    // For the first command this is 50001 - 4500 = 45501.
    EXPECT_EQ(starts[i].payload["action"]["executeAt"], 50'000 + i + 1 - 4500.0);
  }
  applied["command_id"] = "g:9";
  // With the offset known, the message is dispatched at once, so it gets no "snapshot" mark, while
  // "native_applied" is still removed.
  send(applied);
  ASSERT_TRUE(eventually([&] { return hooks->named("prepare_scheduled_start").size() == 9; }));
  const auto live = hooks->named("prepare_scheduled_start").back().payload["message"];
  EXPECT_FALSE(live.contains("snapshot"));
  EXPECT_FALSE(live.contains("native_applied"));
}

TEST_F(Session, ANinthTimedMessageBeforeTheClockEndsTheSession) {
  start();
  welcome();
  for (int i = 1; i <= 8; ++i) send(command("g:" + std::to_string(i), 1));
  // A different kind from the eight before it: all timed messages share one limit. The held ones
  // are dropped with the session, so no hook runs.
  send({{"type", "start_confirmed"}, {"validUntil", 1}});
  EXPECT_EQ(outcome(), (SessionOutcome{.welcomed = true, .server_error = false}));
  EXPECT_TRUE(hooks->items().empty());
}

TEST_F(Session, RepliesWithARoundTripOutsideZeroToTenSecondsAreDropped) {
  start();
  welcome();  // probe 1 at kBase
  advance(10001ms);
  EXPECT_EQ(next_frame(), R"({"sent_at":-2.0,"type":"clock"})");  // the late tick, not made up
  // This reply is 10001 ms old, one past the limit, so it sets no offset and the command after it
  // is held.
  send({{"type", "clock"}, {"sent_at", -1}, {"server_ms", kBase}});
  send(command("g:1", 100));
  ASSERT_TRUE(eventually([&] { return clock->waiting() >= 2; }));
  EXPECT_FALSE(stored_offset());
  EXPECT_TRUE(hooks->items().empty());
  // Probe 2 answered at once: a round trip of 0 counts.
  send({{"type", "clock"}, {"sent_at", -2.0}, {"server_ms", kBase + 10001 + 250}});
  ASSERT_TRUE(eventually([&] { return hooks->named("prepare_scheduled_start").size() == 1; }));
  EXPECT_EQ(stored_offset(), 250.0);
}

TEST_F(Session, TextsUpToTheLimitAreReadAndOneAboveEndsTheSession) {
  start();
  json::Value big{{"type", "big"}, {"pad", ""}};
  // The size is measured with an empty pad, and each "x" adds one byte, so the written text is
  // exactly at the limit.
  big["pad"] = std::string(kMaxMessageBytes - json::write(big).size(), 'x');
  send(big);
  send_text("not json");
  // Blank text is not JSON and would merely be ignored; only its size, one byte over, can end the
  // session.
  send_text(std::string(kMaxMessageBytes + 1, ' '));
  EXPECT_EQ(outcome(), (SessionOutcome{.welcomed = false, .server_error = false}));
  const auto shown = events->messages("s1");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["type"], "big");
}

// The welcome comes at 0 s, the text at 30 s moves the limit to 65 s, and the binary frame at 60 s
// moves it to 95 s. At 94 s the session still runs and at 95 s it ends. The probes it sends all
// the while renew nothing.
TEST_F(Session, OnlyIncomingFramesKeepTheSessionAlive) {
  start();
  welcome();
  advance(30s);
  send_text("not json");
  ASSERT_TRUE(sleeps(35s));
  advance(30s);  // past the welcome's limit
  ASSERT_TRUE(room->send_frame({.kind = WsMessage::Kind::Binary, .payload = "b"}).ok());
  ASSERT_TRUE(sleeps(35s));
  advance(34s);
  EXPECT_TRUE(running());
  advance(1s);
  EXPECT_EQ(outcome(), (SessionOutcome{.welcomed = true, .server_error = false}));
  EXPECT_EQ(events->messages("s1").size(), 1u);  // the welcome
}

// No welcome came first, so the outcome shows the error alone; the page still gets the whole
// message.
TEST_F(Session, AnErrorMessageReachesThePageThenEndsTheSession) {
  start();
  send({{"type", "error"}, {"message", "Комната закрыта"}});
  EXPECT_EQ(outcome(), (SessionOutcome{.welcomed = false, .server_error = true}));
  EXPECT_EQ(events->messages("s1"), (std::vector<json::Value>{{{"type", "error"}, {"message", "Комната закрыта"}}}));
}

TEST_F(Session, APingIsAnsweredWithAPongOfItsPayload) {
  start();
  ASSERT_TRUE(room->send_frame({.kind = WsMessage::Kind::Ping, .payload = "p1"}).ok());
  EXPECT_EQ(next_frame(), "pong:p1");  // the connection's own answer
  EXPECT_EQ(next_frame(), "pong:p1");  // the session's
  EXPECT_TRUE(running());
}

// With no capacity at the far end the write cannot finish. It is still pending at 1999 ms and
// gives false at 2000 ms, for both kinds that send_with_limit() handles.
TEST_F(Session, ASendThatCannotFinishInItsTimeFails) {
  for (auto kind : {WsMessage::Kind::Pong, WsMessage::Kind::Text}) {
    auto [near, far] = net::testing::websocket_pair(clock);
    far->set_capacity(0);
    auto send = runtime.spawn(send_with_limit(*near, {.kind = kind, .payload = "p"}, 2s));
    ASSERT_TRUE(eventually([&] { return clock->waiting() >= 1; }));
    clock->advance(1999ms);
    EXPECT_FALSE(send.is_finished());
    clock->advance(1ms);
    auto sent = send.wait_for(20s);
    ASSERT_TRUE(sent && sent->ok());
    EXPECT_FALSE(sent->value());
  }
}

// Each case builds its own rig, as one rig runs one session. For the queue case all three copies
// of the sender must go; one left over would keep the session open.
TEST_F(Session, TheSessionEndsWithTheConnectionOrTheQueue) {
  const struct {
    const char* what;
    std::function<void(SessionRig&)> end;
  } cases[] = {
      {"close frame", [](SessionRig& s) { ASSERT_TRUE(s.room->send_frame({.kind = WsMessage::Kind::Close}).ok()); }},
      {"connection gone", [](SessionRig& s) { s.room->end(); }},
      {"every sender gone",
       [](SessionRig& s) {
         s.handle.outgoing = {};
         s.context.server.handle.outgoing = {};
         s.context.timed.sender = {};
       }},
  };
  for (const auto& c : cases) {
    SessionRig s;
    s.start();
    c.end(s);
    EXPECT_EQ(s.outcome(), (SessionOutcome{.welcomed = false, .server_error = false})) << c.what;
  }
}

}  // namespace
}  // namespace gw::native_live_socket
