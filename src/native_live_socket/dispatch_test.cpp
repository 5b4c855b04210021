/*
 * Checks both dispatchers directly, without a connection or a running task. The fixture wires
 * their contexts to recording hooks, a recording emitter and a real outgoing queue, so a test
 * sends a message in and then looks at the session record, the hook calls, the shown events and
 * the queued texts. `resumed` and `log` are lent to the contexts by pointer, and tests change them
 * to act out a reconnection.
 */
#include "native_live_socket/dispatch.h"

#include <gtest/gtest.h>

#include "native_live_socket/testing/recording_hooks.h"

namespace gw::native_live_socket {
namespace {

using testing::RecordingEmitter;
using testing::RecordingHooks;

class Dispatch : public ::testing::Test {
 protected:
  Dispatch() {
    auto [tx, rx] = outgoing_queue();
    // The handle and the timed context share this sender, so whatever either dispatcher queues
    // arrives at the one `receiver`.
    handle.outgoing = tx;
    receiver.emplace(std::move(rx));
    env = std::make_shared<const LiveSocketEnvironment>(LiveSocketEnvironment{.events = events, .hooks = hooks});
    auto lock = std::make_shared<std::mutex>();
    // Both contexts get the same lock, as they do in the connection loop.
    server = {.handle = handle, .env = env, .socket_id = "s1", .resumed = &resumed, .event_lock = lock};
    timed = {.log = &log, .event_lock = lock, .env = env, .socket_id = "s1", .sender = tx};
  }
  ~Dispatch() override { hooks->clear(); }  // the recorded callbacks hold the environment that holds the hooks
  // Texts the dispatchers queued for the room.
  std::vector<std::string> queued() {
    std::vector<std::string> out;
    // Drains the queue until it has nothing to give, so a second call returns only texts queued
    // since the first.
    for (auto r = receiver->try_recv(); r.ok(); r = receiver->try_recv()) out.push_back(r.value());
    return out;
  }
  LiveSessionRecord record() {
    // Returns a copy taken under the lock, which lets tests read the fields without holding it.
    std::lock_guard l(handle.session->mu);
    return handle.session->record;
  }

  std::shared_ptr<RecordingHooks> hooks = std::make_shared<RecordingHooks>();
  std::shared_ptr<RecordingEmitter> events = std::make_shared<RecordingEmitter>();
  std::shared_ptr<const LiveSocketEnvironment> env;
  SocketHandle handle;
  // Optional because the queue is made in the constructor's body, after the members have been
  // initialized.
  std::optional<OutgoingReceiver> receiver;
  bool resumed = false;
  native_group::TransportCommandFilter log;
  ServerDispatchContext server;
  TimedDispatchContext timed;
};

TEST_F(Dispatch, WelcomeSetsTheRoomStateFromExactKinds) {
  // Each row gives a welcome and the record it must leave. The later rows are near misses:
  // floating-point numbers, strings, other protocol versions, a number for a boolean and a missing
  // flag.
  const struct {
    json::Value welcome;
    bool master, native, queue_failures;
    std::string code;
  } cases[] = {
      {{{"type", "welcome"},
        {"code", "123456"},
        {"master", true},
        {"coordinated_start", true},
        {"native_start_protocol", 4},
        {"queue_failure_protocol", 1}},
       true,
       true,
       true,
       "123456"},
      {{{"type", "welcome"},
        {"coordinated_start", true},
        {"native_start_protocol", 4.0},
        {"queue_failure_protocol", 1.0}},
       false,
       false,
       false,
       ""},
      {{{"type", "welcome"},
        {"coordinated_start", true},
        {"native_start_protocol", "4"},
        {"queue_failure_protocol", "1"}},
       false,
       false,
       false,
       ""},
      {{{"type", "welcome"}, {"coordinated_start", true}, {"native_start_protocol", 3}, {"queue_failure_protocol", 2}},
       false,
       false,
       false,
       ""},
      {{{"type", "welcome"}, {"coordinated_start", 1}, {"native_start_protocol", 4}, {"master", "true"}, {"code", 1}},
       false,
       false,
       false,
       ""},
      {{{"type", "welcome"}, {"native_start_protocol", 4}, {"queue_failure_protocol", -1}}, false, false, false, ""},
  };
  // All rows run against one record. The first sets every field, so the second also shows that a
  // welcome clears what an earlier one had set.
  for (const auto& c : cases) {
    dispatch_server_message(server, c.welcome);
    const auto r = record();
    EXPECT_EQ(r.master, c.master) << c.welcome.dump();
    EXPECT_EQ(r.native_start_capable, c.native) << c.welcome.dump();
    EXPECT_EQ(r.queue_failure_capable, c.queue_failures) << c.welcome.dump();
    EXPECT_EQ(r.code, c.code) << c.welcome.dump();
  }
  // `resumed` is still false, so no welcome here may queue a readiness reset or a resume request.
  EXPECT_TRUE(queued().empty());
}

TEST_F(Dispatch, AWelcomeAfterAReconnectionResetsReadinessAsksToResumeAndSaysSo) {
  // The message claims the opposite of the real flag, here and in the second welcome, to show that
  // the room's own `resumed` is overwritten.
  dispatch_server_message(server, {{"type", "welcome"}, {"resumed", true}});
  EXPECT_TRUE(queued().empty());
  resumed = true;
  dispatch_server_message(server, {{"type", "welcome"}, {"resumed", false}});
  EXPECT_EQ(queued(), (std::vector<std::string>{R"({"ready":false,"type":"ready"})", R"({"type":"resume"})"}));
  const auto shown = events->messages("s1");
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0]["resumed"], false);
  EXPECT_EQ(shown[1]["resumed"], true);
  EXPECT_EQ(events->items()[0].name, "native-live-socket");
}

TEST_F(Dispatch, EveryServerMessageReachesThePageAndParticipantsReachTheGroupStart) {
  // Includes an unknown type, an array and a bare string, since a message need not be a known
  // object to be shown.
  const json::Value messages[] = {
      {{"type", "participants"}},
      {{"type", "participants"}, {"participants", {{{"id", "a"}}}}},
      {{"type", "error"}, {"message", "Комната закрыта"}},
      {{"type", "something_new"}},
      json::Value::array({1, 2}),
      "text",
      {{"type", "start_committed"}, {"command_id", "c:1"}, {"accepted", true}},
  };
  for (const auto& m : messages) dispatch_server_message(server, m);
  EXPECT_EQ(events->messages("s1"), std::vector<json::Value>(std::begin(messages), std::end(messages)));
  const auto readiness = hooks->named("peer_start_readiness");
  ASSERT_EQ(readiness.size(), 2u);
  // The first message has no list, so the hook is still called, with null.
  EXPECT_EQ(readiness[0].payload, nullptr);
  EXPECT_EQ(readiness[1].payload, json::Value({{{"id", "a"}}}));
  EXPECT_EQ(record().participants, json::Value({{{"id", "a"}}}));
  // A message without a list replaces the stored participants with null; the earlier list is not
  // kept.
  dispatch_server_message(server, {{"type", "participants"}});
  EXPECT_EQ(record().participants, nullptr);
}

TEST_F(Dispatch, TimedMessagesReachTheGroupWithNativeTimes) {
  // With an offset of 250 the times should come out as 9750 for the action, 1750 for `validUntil`
  // and 2750 for the transition.
  const json::Value command{{"type", "command"},
                            {"command_id", "g:1"},
                            {"action", {{"playing", true}, {"executeAt", 10000}}},
                            {"confirmation", {{"validUntil", 2000}, {"transition", {{"executeAt", 3000}}}}}};
  dispatch_timed_message(timed, command, 250);
  dispatch_timed_message(timed, {{"type", "command"}, {"command_id", "g:2"}, {"action", "stop"}}, 250);
  // 1e308 minus -1e308 is beyond the range of a double, so the third start must carry a null time.
  dispatch_timed_message(timed, {{"type", "command"}, {"command_id", "g:3"}, {"action", {{"executeAt", 1e308}}}},
                         -1e308);
  // A negative offset moves times forward: 2000 becomes 2500 and 3000 becomes 3500. These fields
  // sit at the top level of the message, not under "confirmation".
  dispatch_timed_message(
      timed, {{"type", "start_confirmed"}, {"validUntil", 2000}, {"transition", {{"executeAt", 3000}}}}, -500);
  dispatch_timed_message(timed, {{"type", "queue_aborted"}, {"runId", "g:1"}}, 250);
  dispatch_timed_message(timed, {{"type", "command"}, {"command_id", "g:4"}, {"queue_abort", {{"runId", "g:4"}}}}, 250);

  const auto starts = hooks->named("prepare_scheduled_start");
  // Only g:1, g:2 and g:3 count as starts; g:4 carries an abort object and goes to the abort hook.
  ASSERT_EQ(starts.size(), 3u);
  // Built from the original command because its own action must still hold the server time 10000;
  // only the confirmation differs.
  json::Value expected_message = command;
  expected_message["confirmation"] = {{"validUntil", 1750.0}, {"transition", {{"executeAt", 2750.0}}}};
  // Comparing the written text also fixes the number format: shifted times are written with a
  // decimal point, the untouched one without.
  EXPECT_EQ(json::write(starts[0].payload["message"]), json::write(expected_message));
  EXPECT_EQ(json::write(starts[0].payload["action"]), R"({"executeAt":9750.0,"playing":true})");
  // An action that is not an object has no time to shift and is passed on as it came.
  EXPECT_EQ(starts[1].payload["action"], "stop");
  EXPECT_EQ(starts[2].payload["action"]["executeAt"], nullptr);
  const auto confirmed = hooks->named("handle_confirmation");
  ASSERT_EQ(confirmed.size(), 1u);
  EXPECT_EQ(json::write(confirmed[0].payload),
            R"({"transition":{"executeAt":3500.0},"type":"start_confirmed","validUntil":2500.0})");
  EXPECT_EQ(hooks->named("handle_queue_failure").size(), 1u);
  EXPECT_EQ(hooks->named("handle_queue_abort").size(), 1u);

  // The callbacks reach this socket's page and room.
  starts[0].forward(json::Value{{"type", "notice"}});
  starts[0].queue(json::Value{{"ready", true}, {"type", "ready"}});
  EXPECT_EQ(events->messages("s1"), (std::vector<json::Value>{{{"type", "notice"}}}));
  // The exact text matters, as it is what the room would receive.
  EXPECT_EQ(queued(), std::vector<std::string>{R"({"ready":true,"type":"ready"})"});
  EXPECT_TRUE(events->words("s1") == std::vector<std::string>{"message"});
}

TEST_F(Dispatch, AfterAReconnectionRefusedCommandsShowASnapshotAndConfirmationsWaitForAnAcceptedOne) {
  const json::Value play{{"type", "command"}, {"command_id", "g:5"}, {"action", {{"playing", true}}}};
  dispatch_timed_message(timed, {{"type", "command"}, {"command_id", "g:1"}, {"action", "stop"}}, 0);
  // The log refuses a command id it has already taken, and outside recovery that refusal shows
  // nothing.
  dispatch_timed_message(timed, {{"type", "command"}, {"command_id", "g:1"}, {"action", "stop"}}, 0);  // a repeat
  EXPECT_TRUE(events->messages("s1").empty());

  log.waiting = true;  // reconnected
  // Dropped silently: neither the hook nor the page hears of a confirmation during recovery.
  dispatch_timed_message(timed, {{"type", "start_confirmed"}, {"validUntil", 1}}, 0);
  dispatch_timed_message(timed, play, 0);
  // A stop marked as a snapshot is refused as well, so it cannot end the recovery.
  json::Value snapshot_stop{{"type", "command"}, {"command_id", "g:6"}, {"action", "stop"}, {"snapshot", true}};
  dispatch_timed_message(timed, snapshot_stop, 0);
  const auto shown = events->messages("s1");
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0], json::Value({{"type", "recovery_snapshot"}, {"transport", play}, {"message", kRecoveredText}}));
  EXPECT_EQ(shown[1]["transport"], snapshot_stop);
  EXPECT_EQ(hooks->named("handle_confirmation").size(), 0u);

  // A new command that does not ask for playing is accepted and ends the recovery, which the flag
  // and the next confirmation show.
  dispatch_timed_message(timed, {{"type", "command"}, {"command_id", "g:7"}, {"action", {{"playing", false}}}}, 0);
  EXPECT_FALSE(log.waiting);
  dispatch_timed_message(timed, {{"type", "start_confirmed"}, {"validUntil", 1}}, 0);
  EXPECT_EQ(hooks->named("handle_confirmation").size(), 1u);
  // The two prepared starts are g:1 and g:7; the repeat, the play and the snapshot never reached
  // the group.
  EXPECT_EQ(hooks->named("prepare_scheduled_start").size(), 2u);
  EXPECT_EQ(events->messages("s1").size(), 2u);
}

}  // namespace
}  // namespace gw::native_live_socket
