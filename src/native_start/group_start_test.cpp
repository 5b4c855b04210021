/*
 * Runs group starts on a StartRig, whose LAN and room links record their calls and whose clock the
 * tests advance by hand. A test begins a start in the background, waits until the expected number
 * of tasks sleep on that clock, advances it, and then finishes the run to read its outcome. That
 * wait matters, because an advance made before a task has gone to sleep does not count towards its
 * period. The tables build a fresh rig for each row, so attempts and stored commands do not carry
 * over. Results are read from the recorded calls, the attempt slots and the bound queue.
 */
#include "native_start/group_start.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "native_start/testing/start_rig.h"

namespace gw::native_start {
namespace {

using namespace std::chrono_literals;
using testing::kEpoch;
using testing::kRoom;
using testing::StartRig;

// Keeps the calls in order but leaves out reads of the participant list, so a refused start may
// look at the list and still compare equal to an empty sequence.
std::vector<std::string> names(const std::vector<native_group::testing::LinkCall>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls) {
    if (c.name != "session_participants") out.push_back(c.name);
  }
  return out;
}

// Each row alters the rig or its usual request just enough for one refusal. The error text tells
// at which check the start ended, and the recorded calls show that neither channel received a
// step.
TEST(GroupStartRegistration, RefusalsComeInTheirOrderAndSendNothing) {
  struct Case {
    const char* name;
    std::function<void(StartRig&, GroupStartRequest&)> setup;
    std::string text;
  };
  const std::string invalid = "Некорректный нативный запуск группы";
  const std::vector<Case> cases = {
      {"empty command id", [](StartRig&, GroupStartRequest& r) { r.command_id = ""; }, invalid},
      {"65-byte command id", [](StartRig&, GroupStartRequest& r) { r.command_id = std::string(65, 'c'); }, invalid},
      {"action is text", [](StartRig&, GroupStartRequest& r) { r.action = "play"; }, invalid},
      {"not playing", [](StartRig&, GroupStartRequest& r) { r.action["playing"] = false; }, invalid},
      {"no automatic advance", [](StartRig&, GroupStartRequest& r) { r.action["queue"].erase("autoAdvance"); },
       invalid},
      {"unknown socket", [](StartRig&, GroupStartRequest& r) { r.socket_id = "s2"; }, "Подключение WS закрыто"},
      {"64-byte id, clock unknown",
       [](StartRig& rig, GroupStartRequest& r) {
         // 64 bytes pass the length check: this row ends at the clock refusal instead of the
         // invalid text that 65 bytes get, which pins the limit between them.
         r.command_id = std::string(64, 'c');
         rig.live->set_readiness(err("Часы WS ещё не сверены"));
       },
       "Часы WS ещё не сверены"},
      {"LAN master gone",
       [](StartRig& rig, GroupStartRequest&) { rig.lan->fail("session_participants", "Локальный мастер отключён"); },
       "Локальный мастер отключён"},
      {"startProtocol 4.0",
       [](StartRig& rig, GroupStartRequest&) {
         auto p = StartRig::participant("lan-2", false);
         // Stored as a floating-point number, so the row expects a refusal although the value is
         // whole.
         p["startProtocol"] = 4.0;
         rig.lan->set_participants({kRoom, json::Value::array({StartRig::participant("lan-master", true), p})});
       },
       "Обновите все устройства LAN-группы"},
      {"queueFailureProtocol missing",
       [](StartRig& rig, GroupStartRequest&) {
         auto p = StartRig::participant("lan-2", false);
         p.erase("queueFailureProtocol");
         rig.lan->set_participants({kRoom, json::Value::array({p})});
       },
       "Обновите все устройства LAN-группы"},
      {"rooms differ in one digit",
       [](StartRig& rig, GroupStartRequest&) { rig.lan->set_participants({"123457", json::Value::array()}); },
       "Каналы подключены к разным комнатам"},
      {"nothing bound", [](StartRig& rig, GroupStartRequest&) { rig.group->lock()->binding.reset(); },
       "Нативная очередь ещё не подготовлена"},
      {"already cancelled", [](StartRig& rig, GroupStartRequest&) { cancel_group_start(*rig.start, "ui:1"); },
       "Запуск группы уже отменён"},
  };
  for (const Case& c : cases) {
    StartRig rig;
    // Takes the place of a start confirmed earlier. Whether it gets cancelled tells a refusal
    // before registration from one after it.
    auto earlier = std::make_shared<GroupStartAttempt>();
    *rig.start->confirmed.lock() = earlier;
    GroupStartRequest r = rig.request("ui:1");
    c.setup(rig, r);
    auto run = rig.begin(std::move(r));
    EXPECT_EQ(StartRig::finish(run).error_text(), c.text) << c.name;
    // This covers the cancelled row as well: it registers but ends before the prepare, so neither
    // a step nor a withdrawal goes out.
    EXPECT_EQ(rig.live->sent_types(), std::vector<std::string>{}) << c.name;
    EXPECT_EQ(names(rig.lan->calls()), std::vector<std::string>{}) << c.name;
    EXPECT_FALSE(*rig.start->pending.lock()) << c.name;
    // Only a start that reached its registration replaces the confirmed one (cancelling it).
    const bool registered = c.text == "Запуск группы уже отменён";
    EXPECT_EQ(earlier->cancel.is_cancelled(), registered) << c.name;
    EXPECT_EQ(*rig.start->confirmed.lock() == nullptr, registered) << c.name;
  }
}

TEST(GroupStart, FourStepsOnBothChannelsThenTheInstantOneSecondAfterTheCommit) {
  StartRig rig;
  // The server's clock runs 250 ms ahead of the native one. Times sent to the room carry that
  // offset, while the LAN times below stay on the native clock.
  rig.live->set_readiness(native_group::LiveReadiness{kRoom, json::Value::array(), 250.0});
  auto run = rig.begin(rig.request("ui:1"));
  ASSERT_TRUE(rig.wait_until_sleeping(2));  // the wait for the instant and the renewal's first period
  EXPECT_EQ(rig.live->sent_types(),
            (std::vector<std::string>{"prepare_start", "commit_start", "release_start", "confirm_start"}));
  EXPECT_EQ(names(rig.lan->calls()), (std::vector<std::string>{"prepare_start_for_group", "commit_agreed_start",
                                                               "release_agreed_start", "confirm_start"}));
  const auto sent = rig.live->calls_named("negotiate_ws_start");
  EXPECT_EQ(sent[0].payload["action"]["confirmationRequired"], true);
  EXPECT_EQ(sent[0].payload["action"]["executeAt"], kEpoch + 250.0);  // moved onto the server's clock
  // The clock has not moved since the start began, so the commit falls at kEpoch. The 1000 ms lead
  // and the 250 ms offset give kEpoch + 1250 for the room, against kEpoch + 1000 for the LAN.
  EXPECT_EQ(sent[1].payload["execute_at"], kEpoch + 1000.0 + 250.0);
  EXPECT_EQ(sent[1].payload["deferred"], true);
  // Compared as a whole object, so a time or an action added to the confirmation would fail here.
  EXPECT_EQ(sent[3].payload, (json::Value{{"type", "confirm_start"}, {"command_id", "ui:1"}}));
  const auto lan_commit = rig.lan->calls_named("commit_agreed_start");
  EXPECT_EQ(lan_commit[0].payload["executeAt"], kEpoch + 1000.0);
  EXPECT_EQ(lan_commit[0].endpoint, "5");
  const auto confirmed = *rig.start->confirmed.lock();
  ASSERT_TRUE(confirmed);
  EXPECT_EQ(confirmed->command_id, "ui:1");
  EXPECT_TRUE(confirmed->confirm_hooks.lock()->fired);

  // 999 ms leave the start waiting and one more millisecond ends it, so the instant lies exactly
  // 1000 ms after the commit.
  rig.clock->advance(999ms);
  EXPECT_FALSE(run.wait_for(50ms));
  rig.clock->advance(1ms);
  EXPECT_TRUE(StartRig::finish(run).ok());
  EXPECT_FALSE(*rig.start->pending.lock());
}

TEST(AuthorityRenewal, RenewsEveryPeriodWhileTheWindowHoldsThenLapses) {
  StartRig rig;
  auto run = rig.begin(rig.request("ui:1"));
  ASSERT_TRUE(rig.wait_until_sleeping(2));
  auto attempt = *rig.start->confirmed.lock();
  // Drops the four steps, including the first confirmation, so the counts below are renewals
  // alone.
  rig.live->clear();
  rig.lan->clear();
  for (int period = 1; period <= 3; ++period) {
    rig.clock->advance(300ms);
    ASSERT_TRUE(
        testing::eventually([&] { return rig.lan->calls_named("confirm_start").size() == std::size_t(period); }));
    // Both tasks have to be asleep again before the next advance; otherwise the renewal would
    // begin its period late and miss the following 300 ms step.
    ASSERT_TRUE(rig.wait_until_sleeping(2));
  }
  // Three periods make 900 ms, so 100 ms more reaches the instant. The run ends there, but its
  // renewal keeps going.
  rig.clock->advance(100ms);
  EXPECT_TRUE(StartRig::finish(run).ok());
  EXPECT_EQ(rig.live->sent_types(), (std::vector<std::string>{"confirm_start", "confirm_start", "confirm_start"}));
  EXPECT_FALSE(attempt->cancel.is_cancelled());

  rig.group->lock()->confirmation_windows[kRoom].run_id = "ui:2";  // a newer start owns the window
  // 1000 + 200 ms is the end of the fourth period at 1200 ms. The renewal finds the window under
  // another command, cancels its own attempt and sends nothing, so both counts stay at three.
  rig.clock->advance(200ms);
  ASSERT_TRUE(testing::eventually([&] { return attempt->cancel.is_cancelled(); }));
  ASSERT_TRUE(testing::eventually([&] { return *rig.start->confirmed.lock() == nullptr; }));
  EXPECT_EQ(rig.live->sent_types().size(), 3u);
  EXPECT_EQ(rig.lan->calls_named("confirm_start").size(), 3u);
}

// Runs a start whose room command asks for confirmation to its instant, so its authority renewal goes on.
bool run_to_instant_with_renewal(StartRig& rig, const std::string& id) {
  {
    // Binds the queue to this command and stores it as the room's message, since a start's future
    // is failed only while its command is still the last one. The block ends before the start
    // begins because the start needs the same group lock.
    auto data = rig.group->lock();
    data->binding->prepared_command_id = id;
    json::Value stored = {{"command_id", id}, {"action", rig.request(id).action}};
    stored["action"]["confirmationRequired"] = true;
    data->stored_messages[kRoom] = stored;
  }
  auto run = rig.begin(rig.request(id));
  if (!rig.wait_until_sleeping(2)) return false;
  rig.clock->advance(1000ms);
  return StartRig::finish(run).ok();
}

TEST(AuthorityRenewal, EndsOnItsTokenAndFailsTheStartsFutureOnTheEngine) {
  StartRig rig;
  ASSERT_TRUE(run_to_instant_with_renewal(rig, "ui:1"));
  // Reaching the instant has emptied `pending`, so the cancel finds the attempt through
  // `confirmed`, which the ending renewal then empties.
  cancel_group_start(*rig.start, "ui:1");  // after the instant: the start stands, its renewal ends
  // No jobs in flight is also true before the engine job begins, so the wait asks for a recorded
  // engine call too.
  ASSERT_TRUE(testing::eventually([&] { return rig.group->jobs_in_flight() == 0 && !rig.audio_calls().empty(); }));
  EXPECT_EQ(rig.audio_calls(), std::vector<std::string>{"failFuture"});
  EXPECT_TRUE(rig.group->lock()->queue_failures.contains(kRoom));
  EXPECT_FALSE(*rig.start->confirmed.lock());
  for (const auto& t : rig.live->sent_types()) EXPECT_NE(t, "cancel_start");  // the start stands
}

// Here the cancel comes from a newer registration, which marks the attempt as superseded. Its
// renewal still ends, but the engine gets no failFuture and the prepared generation survives for
// ui:2.
TEST(AuthorityRenewal, AStartSupersededByANewerOneLeavesItsQueueToThatStart) {
  StartRig rig;
  ASSERT_TRUE(run_to_instant_with_renewal(rig, "ui:1"));
  const auto earlier = *rig.start->confirmed.lock();

  // A seek while the queue plays: the engines still hold the registration the new start relies on.
  auto second = rig.begin(rig.request("ui:2"));
  ASSERT_TRUE(testing::eventually([&] { return earlier->cancel.is_cancelled(); }));
  ASSERT_TRUE(rig.wait_until_sleeping(2));
  rig.clock->advance(1000ms);
  EXPECT_TRUE(StartRig::finish(second).ok());
  ASSERT_TRUE(testing::eventually([&] { return rig.group->jobs_in_flight() == 0; }));
  EXPECT_EQ(rig.audio_calls(), std::vector<std::string>{});
  EXPECT_FALSE(rig.group->lock()->queue_failures.contains(kRoom));
  EXPECT_TRUE(rig.group->lock()->binding->prepared_generation.has_value());
}

// The rows break the start at different points after registration: in the reply to a step, through
// a change among the members, or by a cancel before the instant. The checks after the run are
// shared, because the withdrawal does not depend on how far the start came.
TEST(GroupStartAbort, EveryFailureAfterRegistrationWithdrawsTheStartEverywhere) {
  struct Case {
    const char* name;
    std::function<void(StartRig&)> setup;
    std::function<void(StartRig&)> drive;  // after the start began
    std::string text;
  };
  const std::vector<Case> cases = {
      {"room refuses the prepare", [](StartRig& r) { r.live->refuse("start_prepared", "Запуск WS уже согласуется"); },
       [](StartRig&) {}, "Запуск WS уже согласуется"},
      {"room silent on the prepare for 1 s", [](StartRig& r) { r.live->stay_silent("start_prepared"); },
       [](StartRig& r) {
         // What sleeps here is the limit on the room's reply: 1000 ms for the prepare, 250 ms for
         // the commit in the next row. The renewal begins only after a confirmation.
         ASSERT_TRUE(r.wait_until_sleeping());
         r.clock->advance(1000ms);
       },
       "WS не подтвердил запуск вовремя"},
      {"room silent on the commit for 250 ms", [](StartRig& r) { r.live->stay_silent("start_committed"); },
       [](StartRig& r) {
         ASSERT_TRUE(r.wait_until_sleeping());
         r.clock->advance(250ms);
       },
       "WS не подтвердил запуск вовремя"},
      {"LAN refuses the commit",
       [](StartRig& r) { r.lan->fail("commit_agreed_start", "срок согласованного запуска устарел"); }, [](StartRig&) {},
       "срок согласованного запуска устарел"},
      {"room refuses the confirmation", [](StartRig& r) { r.live->refuse("start_confirmation", "WS отклонил запуск"); },
       [](StartRig&) {}, "WS отклонил запуск"},
      {"a member's readiness moved on during the prepare",
       [](StartRig& r) {
         r.lan->set_participants({kRoom, json::Value::array({StartRig::participant("lan-2", false, "p:0")})});
         // The hook replaces the list while the prepare is under way, after the registration's
         // snapshot, so the start meets p:1 where its snapshot has p:0.
         r.live->on_negotiate = [&r](const std::string& kind) {
           if (kind != "start_prepared") return;
           r.lan->set_participants({kRoom, json::Value::array({StartRig::participant("lan-2", false, "p:1")})});
         };
       },
       [](StartRig&) {}, "Состав группы изменился"},
      {"cancelled while waiting for the instant", [](StartRig&) {},
       [](StartRig& r) {
         ASSERT_TRUE(r.wait_until_sleeping(2));
         // Half of the 1000 ms lead: the start is confirmed, yet its instant is still ahead, so
         // the cancel withdraws the start instead of only ending its renewal.
         r.clock->advance(500ms);
         cancel_group_start(*r.start, "ui:1");
       },
       "Запуск отменён до общего срока"},
  };
  for (const Case& c : cases) {
    StartRig rig;
    rig.live->set_readiness(native_group::LiveReadiness{kRoom, json::Value::array(), -40.0});
    c.setup(rig);
    auto run = rig.begin(rig.request("ui:1"));
    c.drive(rig);
    EXPECT_EQ(StartRig::finish(run).error_text(), c.text) << c.name;

    std::vector<native_group::testing::LinkCall> queued;  // renewals aside
    for (auto& call : rig.live->calls_named("enqueue_outgoing")) {
      // The last row lets 500 ms pass, more than one 300 ms period, so a renewal may sit in this
      // queue next to the withdrawal.
      if (call.payload["type"] != "confirm_start") queued.push_back(std::move(call));
    }
    ASSERT_EQ(queued.size(), 2u) << c.name;
    EXPECT_EQ(queued[0].payload, (json::Value{{"type", "cancel_start"}, {"command_id", "ui:1"}})) << c.name;
    const json::Value& stop = queued[1].payload;
    EXPECT_EQ(stop["type"], "command") << c.name;
    EXPECT_EQ(stop["command_id"].get<std::string>().rfind("native-cancel-", 0), 0u) << c.name;
    EXPECT_EQ(stop["action"]["playing"], false) << c.name;
    EXPECT_EQ(stop["action"]["cancelledStart"], "ui:1") << c.name;
    EXPECT_EQ(stop["action"]["confirmationRequired"], true) << c.name;
    // The stop is due at once, given as the present moment on a server clock that is 40 ms behind.
    // In the cancelled row that is kEpoch + 460 for the room and kEpoch + 500 for the LAN.
    EXPECT_EQ(stop["action"]["executeAt"].get<double>(), rig.clock->native_now_ms() - 40.0) << c.name;

    const auto lan_stop = rig.lan->calls_named("apply_start_transport");
    ASSERT_EQ(lan_stop.size(), 1u) << c.name;
    EXPECT_EQ(lan_stop[0].payload["withdrawn"], "ui:1") << c.name;
    EXPECT_EQ(lan_stop[0].payload["commandId"], stop["command_id"]) << c.name;
    EXPECT_EQ(lan_stop[0].payload["action"]["executeAt"].get<double>(), rig.clock->native_now_ms()) << c.name;
    // Stopped here too: the bound queue loses its prepared set list.
    EXPECT_FALSE(rig.group->lock()->binding->prepared_generation) << c.name;
    EXPECT_FALSE(*rig.start->pending.lock()) << c.name;
  }
}

// A member's readiness report that was still travelling when the start took its snapshots (it named the
// previous entry) reaches the leader during the prepare.
TEST(GroupStart, OnlyAReadinessChangeAwayFromTheStartsEntryChangesTheGroup) {
  // Built only for its plan's entry ids; the rows rely on the later rigs having the same plan.
  // Entry 0 is the one the start asks for.
  StartRig probe;
  const json::Value wanted = {{"planId", "p"}, {"entryId", probe.plan.entries[0].entryId}, {"queuePrepared", true}};
  const json::Value previous = {{"planId", "p"}, {"entryId", probe.plan.entries[1].entryId}, {"queuePrepared", true}};
  auto member = [](json::Value ready_for, bool ready = true) {
    json::Value p = StartRig::participant("m-2", false, std::move(ready_for));
    p["ready"] = ready;
    return json::Value::array({StartRig::participant("master", true), p});
  };
  struct Case {
    const char* name;
    bool room;  // else the LAN list changes
    json::Value at_registration;
    json::Value during_prepare;
    std::string text;  // empty: the start goes on to its instant
  };
  // The accepted change is a member that was already ready for another entry and arrives at the
  // start's entry with queuePrepared set. Not being ready before, leaving the entry, withdrawing
  // or lacking queuePrepared counts as a changed group.
  const std::vector<Case> cases = {
      {"LAN member late from the previous entry", false, member(previous), member(wanted), ""},
      {"room member late from the previous entry, now in the array form", true, member(previous),
       member(json::Value::array({"p", probe.plan.entries[0].entryId, true})), ""},
      {"room member not ready when the start came", true, member(nullptr, false), member(wanted),
       "Состав группы изменился"},
      {"LAN member moves on to another entry", false, member(wanted), member(previous), "Состав группы изменился"},
      {"room member withdraws", true, member(wanted), member(nullptr, false), "Состав группы изменился"},
      {"room member ready without automatic advance", true, member(previous),
       member({{"planId", "p"}, {"entryId", probe.plan.entries[0].entryId}}), "Состав группы изменился"},
  };
  for (const Case& c : cases) {
    StartRig rig;
    auto list = [&rig, room = c.room](const json::Value& participants) {
      if (room) {
        rig.live->set_readiness(native_group::LiveReadiness{kRoom, participants, 0.0});
      } else {
        rig.lan->set_participants({kRoom, participants});
      }
    };
    list(c.at_registration);
    // The snapshots exist by the time the prepare is negotiated, so a list replaced here is
    // compared with them by a later check.
    rig.live->on_negotiate = [&list, &c](const std::string& kind) {
      if (kind == "start_prepared") list(c.during_prepare);
    };
    auto run = rig.begin(rig.request("ui:1"));
    // An accepted change has to let the start through to its confirmation and its instant; the
    // refused rows end without a clock advance.
    if (c.text.empty()) {
      ASSERT_TRUE(rig.wait_until_sleeping(2)) << c.name;
      EXPECT_EQ(rig.live->sent_types().back(), "confirm_start") << c.name;
      rig.clock->advance(1000ms);
    }
    const Status outcome = StartRig::finish(run);
    EXPECT_EQ(outcome.ok() ? std::string() : outcome.error_text(), c.text) << c.name;
  }
}

TEST(GroupStart, ASecondStartCancelsTheFirstAndGoesOnOnlyAfterItsStop) {
  StartRig rig;
  auto first = rig.begin(rig.request("ui:1"));
  ASSERT_TRUE(rig.wait_until_sleeping(2));
  auto second = rig.begin(rig.request("ui:2"));
  EXPECT_EQ(StartRig::finish(first).error_text(), "Запуск отменён до общего срока");
  // The first one's stop ended the prepared queue here, so the second finds it gone.
  EXPECT_EQ(StartRig::finish(second).error_text(), "Подготовка нативной очереди изменилась");
  // The first six messages belong to ui:1: its four steps and its withdrawal. ui:2 adds only a
  // withdrawal, because it was already registered when it found the queue changed and never
  // reached its prepare.
  const std::vector<std::string> expected = {"prepare_start", "commit_start", "release_start", "confirm_start",
                                             "cancel_start",  "command",      "cancel_start",  "command"};
  EXPECT_EQ(rig.live->sent_types(), expected);
}

TEST(StopCommands, NumbersStartFromTheNativeMillisecondAtFirstUseSoARestartedLeaderIsNotADuplicate) {
  auto stop_ids = [](StartRig& rig, std::shared_ptr<NativeStartState> start) {
    rig.start = std::move(start);
    rig.group->lock()->binding->prepared_generation = 7;  // each abort stops the prepared queue
    // Refusing the prepare forces an abort early, and the stop is the last message an abort
    // queues, hence back() below.
    rig.live->refuse("start_prepared", "WS отклонил запуск");
    auto run = rig.begin(rig.request("ui:1"));
    (void)StartRig::finish(run);
    return rig.live->calls_named("enqueue_outgoing").back().payload["command_id"].get<std::string>();
  };
  StartRig rig;
  rig.clock->advance(123ms);
  auto leader = std::make_shared<NativeStartState>();
  const std::string first = stop_ids(rig, leader);
  // The state is the same and the clock has not moved, so the number comes from counting on:
  // kEpoch + 123, then kEpoch + 124.
  const std::string second = stop_ids(rig, leader);
  EXPECT_EQ(first, "native-cancel-" + std::to_string(static_cast<std::uint64_t>(kEpoch) + 123));
  EXPECT_EQ(second, "native-cancel-" + std::to_string(static_cast<std::uint64_t>(kEpoch) + 124));
  rig.clock->advance(5s);
  // A new state has a new counter, which begins at the present native time, kEpoch + 5123, and so
  // lies above the earlier numbers.
  const std::string restarted = stop_ids(rig, std::make_shared<NativeStartState>());
  EXPECT_NE(restarted, first);
  // The prefix is 14 characters long, so substr(14) leaves the bare number.
  EXPECT_GT(std::stoull(restarted.substr(14)), std::stoull(second.substr(14)));
}

TEST(StartCancel, RecordsAtMost128IdsOnceEachAndIgnoresBadIds) {
  NativeStartState state;
  cancel_group_start(state, "");
  cancel_group_start(state, std::string(65, 'x'));
  EXPECT_TRUE(state.cancelled_commands.lock()->empty());
  cancel_group_start(state, "ui:0");
  cancel_group_start(state, "ui:0");
  EXPECT_EQ(state.cancelled_commands.lock()->size(), 1u);
  // With ui:0 already stored this makes 129 ids, one over the limit, so the front is dropped and
  // ui:1 becomes the oldest.
  for (int i = 1; i <= 128; ++i) cancel_group_start(state, "ui:" + std::to_string(i));
  // Copies the list, so the lock is held for this statement only.
  auto ids = *state.cancelled_commands.lock();
  EXPECT_EQ(ids.size(), 128u);
  EXPECT_EQ(ids.front(), "ui:1");  // the oldest went

  auto both = std::make_shared<GroupStartAttempt>();
  both->command_id = "ui:200";
  *state.pending.lock() = both;
  *state.confirmed.lock() = both;
  // One attempt may sit in both slots. The cancel ends its token, and emptying the slots is left
  // to the tasks that watch it.
  cancel_group_start(state, "ui:200");
  EXPECT_TRUE(both->cancel.is_cancelled());
  EXPECT_EQ(*state.pending.lock(), both);  // cancelled, not removed
}

}  // namespace
}  // namespace gw::native_start
