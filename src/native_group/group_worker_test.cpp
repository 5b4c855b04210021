/*
 * Exercises the worker at three levels. The lease parser and the two item builders are called
 * directly, the builders on hand-filled group data. The fixture then binds a group to a set list
 * loaded in the test engine and runs single cycles itself, so engine calls and deliveries can be
 * counted exactly. The last test lets the real worker thread run and steps it with the rig's
 * clock, waiting for it to sleep before each change. Hooks on the engine alter its answers or the
 * group's state in the middle of a cycle.
 */
#include "native_group/group_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "native_group/queue_failure/queue_reports.h"
#include "native_group/testing/group_messages.h"
#include "native_group/testing/group_rig.h"
#include "native_group/transports.h"

namespace gw::native_group {
namespace {

using json::Value;
using namespace native_group::testing;
using native_group_plan::testing::entry;
using native_group_plan::testing::make_plan;
using native_group_plan::testing::to_json;
using namespace std::chrono_literals;

// Three entries, with the ids p:0 to p:2, so index 3 is the first one past the end.
const GroupQueuePlan kWorkerPlan = make_plan({entry("a", 2), entry("b", 2), entry("c", 2)}, true, "p");
// Deadlines in these tests are offsets from this time in milliseconds.
constexpr double kWorkerNow = 1'000'000.0;
const Value kCommand = group_command(kWorkerPlan, "s:1", 0, kWorkerNow + 5000);

// The deadline decides whether the window is open or expired, and the run id whether it still
// belongs to the start being failed.
group_confirmation::GroupConfirmationWindow window_for(const std::string& run_id, double deadline) {
  group_confirmation::GroupConfirmationWindow w;
  w.run_id = run_id;
  w.plan_id = "p";
  w.required = {"lan:7"};
  w.deadline = deadline;
  return w;
}

TEST(GroupTimings, TheWorkerCyclesEvery100MsAndAPreparationPollsEvery20MsForAtMost30S) {
  const GroupTimings production;
  EXPECT_EQ(production.worker_cycle, 100ms);
  EXPECT_EQ(production.preparation_poll, 20ms);
  EXPECT_EQ(production.preparation_limit, 30s);
  // The environment a group is built from has to carry the same defaults as the bare timings.
  EXPECT_EQ(GroupEnvironment{}.timings.worker_cycle, 100ms);
}

TEST(ParseLanLease, UnsignedDecimalWithAnOptionalPlus) {
  struct Case {
    std::string lease;
    std::optional<std::uint64_t> value;
  };
  // The two long numbers are the largest 64-bit value and the one after it, which meet the
  // overflow check from both sides. Leading zeros are accepted, while a sign without digits or a
  // second sign is not.
  const Case cases[] = {{"7", 7},
                        {"+12", 12},
                        {"007", 7},
                        {"18446744073709551615", 18446744073709551615ull},
                        {"", std::nullopt},
                        {"+", std::nullopt},
                        {"-3", std::nullopt},
                        {"12a", std::nullopt},
                        {"++1", std::nullopt},
                        {"18446744073709551616", std::nullopt}};
  for (const auto& c : cases) {
    auto r = parse_lan_lease(c.lease);
    // A refused lease becomes an empty optional, so one comparison covers both outcomes.
    EXPECT_EQ(r.ok() ? std::optional(*r) : std::nullopt, c.value) << c.lease;
    if (!r.ok()) EXPECT_EQ(r.error_text(), "invalid LAN lease") << c.lease;
  }
}

TEST(WorkerItems, ExpiredWindowsWithAFailureAndTransportsStillOwedOne) {
  // The time stands still, so the offsets below decide by themselves which windows are expired.
  clock::ManualClock clock(kWorkerNow);
  GroupData data;
  EXPECT_TRUE(expired_start_failures(data, nullptr, clock).empty());
  EXPECT_TRUE(undelivered_queue_failures(data).empty());

  data.confirmation_windows["ROOM"] = window_for("s:1", kWorkerNow + 100);   // expired: less than 200 ms ahead
  data.confirmation_windows["LATER"] = window_for("s:2", kWorkerNow + 900);  // still open
  data.confirmation_windows["BARE"] = window_for("s:3", kWorkerNow);         // expired, no stored message
  data.stored_messages["ROOM"] = stored_message(kCommand);
  data.stored_messages["LATER"] = stored_message(kCommand);
  auto items = expired_start_failures(data, nullptr, clock);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].code, "ROOM");
  EXPECT_EQ(items[0].command_id, "s:1");
  EXPECT_EQ(items[0].failure, (QueueFailure{"s:1", "p", "p:0"}));
  // Without a status the failure above named p:0; an entry index from the engine takes precedence
  // over that and gives p:2.
  const Value status{{"entryIndex", 2}};
  EXPECT_EQ(expired_start_failures(data, &status, clock)[0].failure.entryId, "p:2");
  // An index past the three entries yields no failure at all, rather than falling back to p:0.
  const Value past_end{{"entryIndex", 3}};
  EXPECT_TRUE(expired_start_failures(data, &past_end, clock).empty());
  EXPECT_EQ(data.confirmation_windows.size(), 3u);  // nothing is removed here

  data.transports["lan"] = {"7", "ROOM"};
  data.transports["ws"] = {"sock", "ROOM"};
  data.transports["bluetooth"] = {"bt", "OTHER"};
  // Of the three transports, ws has already reported this failure and bluetooth is in another
  // room, which leaves lan as the one still owed.
  data.queue_failures["ROOM"] = RecordedQueueFailure{{"s:1", "p", "p:1"}, {"ws"}};
  auto owed = undelivered_queue_failures(data);
  ASSERT_EQ(owed.size(), 1u);
  EXPECT_EQ(owed[0].kind, "lan");
  EXPECT_EQ(owed[0].endpoint, "7");
  EXPECT_EQ(owed[0].failure, (QueueFailure{"s:1", "p", "p:1"}));
}

// A group whose cycles the tests run themselves (no worker thread): bound to the engine's set list.
class WorkerCycle : public ::testing::Test {
 protected:
  // The set-list table test calls this again for each case. It renews the binding and the stored
  // message but leaves recorded failures alone, so that test clears them itself.
  void SetUp() override {
    auto g = rig.load_setlist(kWorkerPlan);
    ASSERT_TRUE(g.ok()) << g.error_text();
    generation = *g;
    // Taken after the set list is loaded, so the state lock is not held during that call; it stays
    // held to the end of the method.
    auto data = rig.group->lock();
    data->transports["lan"] = {"7", "ROOM"};
    GroupBinding b;
    b.code = "ROOM";
    b.queue = to_json(kWorkerPlan);
    b.prepared_generation = generation;
    // Has to equal the command id of the stored message, or watch_binding leaves before it asks
    // for a status.
    b.prepared_command_id = "s:1";
    data->binding = b;
    data->stored_messages["ROOM"] = stored_message(kCommand);
  }
  // A failed assertion here returns from this helper, not from the test that called it.
  void cycle() { ASSERT_TRUE(run_group_worker_cycle(*rig.group)); }
  bool recorded() { return rig.group->snapshot().queue_failures.count("ROOM") == 1; }
  void expire_window(const std::string& run_id = "s:1") {
    // 100 ms ahead already counts as expired. The lock is a temporary and is released at the end
    // of the statement, so a cycle may follow directly.
    rig.group->lock()->confirmation_windows["ROOM"] = window_for(run_id, kWorkerNow + 100);
  }

  GroupRig rig;
  std::uint64_t generation = 0;
};

TEST_F(WorkerCycle, AnExpiredWindowFailsTheEnginesFutureAndIsRecorded) {
  rig.group->lock()->binding->prepared_command_id.reset();  // no set-list check in these cycles
  // A deadline 1000 ms ahead leaves the window open, so the first look in fail_expired_starts ends
  // the work.
  rig.group->lock()->confirmation_windows["ROOM"] = window_for("s:1", kWorkerNow + 1000);
  rig.engine->clear_calls();
  cycle();  // an open window needs no status
  EXPECT_TRUE(rig.engine->calls().empty());

  expire_window();
  cycle();
  // The order matters: the status is read first because it can supply the entry index of the
  // failure.
  EXPECT_EQ(rig.engine->calls(), (std::vector<std::string>{"status", "failFuture"}));
  ASSERT_TRUE(recorded());
  EXPECT_EQ(rig.group->snapshot().queue_failures.at("ROOM").failure, (QueueFailure{"s:1", "p", "p:0"}));
  // Asks the engine itself, to show that the cancellation took effect there and was not merely
  // recorded in the group.
  auto status = rig.engine->run("status");
  EXPECT_EQ((*status)["setlistError"],
            "Автоматические переходы группы отменены из-за потери связи или отказа подготовки.");
}

TEST_F(WorkerCycle, ADeclinedFailureIsRetriedOnTheNextCycle) {
  // The engine refuses a generation it does not hold. Since an unaccepted failure is not recorded
  // and the window stays, both cycles try again, which makes two calls.
  rig.group->lock()->binding->prepared_generation = generation + 1;  // the engine holds another one
  rig.group->lock()->binding->prepared_command_id.reset();
  expire_window();
  cycle();
  cycle();
  EXPECT_FALSE(recorded());
  EXPECT_EQ(rig.engine->count("failFuture"), 2u);
}

TEST_F(WorkerCycle, AWindowWithoutAPreparedGenerationIsRecordedWithoutTheEngine) {
  rig.group->lock()->binding->prepared_generation.reset();
  expire_window();
  rig.engine->clear_calls();
  cycle();
  EXPECT_TRUE(recorded());
  EXPECT_EQ(rig.engine->count("failFuture"), 0u);
}

TEST_F(WorkerCycle, AWindowReplacedMeanwhileIsRecordedAtOnce) {
  // Two expired windows; while the first one's future is failed, the second one's start is replaced.
  expire_window();
  {
    auto data = rig.group->lock();
    data->transports["ws"] = {"sock", "ZED"};
    data->stored_messages["ZED"] = stored_message(kCommand);
    // Both windows are expired when the cycle collects its items, so ZED's item still carries s:1
    // after the hook has changed the window. The test depends on ROOM being handled first.
    data->confirmation_windows["ZED"] = window_for("s:1", kWorkerNow + 100);
    data->previous_binding = data->binding;  // had its window stayed, its future would be failed too
    data->previous_binding->code = "ZED";
  }
  rig.engine->set_hook("failFuture", [this](Value a, const TestEngine::Real& real) {
    // The hook can take the state lock because the worker has released it before calling the
    // engine. The new run id s:2 no longer matches the item's s:1, so ZED's failure is recorded
    // without a second call.
    rig.group->lock()->confirmation_windows["ZED"] = window_for("s:2", kWorkerNow + 100);
    return real(std::move(a));
  });
  cycle();
  EXPECT_EQ(rig.engine->count("failFuture"), 1u);  // the first window's only
  const GroupData data = rig.group->snapshot();
  EXPECT_EQ(data.queue_failures.count("ROOM"), 1u);
  EXPECT_EQ(data.queue_failures.count("ZED"), 1u);
}

TEST_F(WorkerCycle, WhileAnotherJobDrivesTheEngineACycleOnlyDelivers) {
  expire_window();
  // Recorded beforehand, so that the cycle has something to deliver even though it cannot process
  // the expired window.
  rig.group->lock()->queue_failures["ROOM"] = RecordedQueueFailure{{"s:1", "p", "p:1"}, {}};
  rig.engine->clear_calls();
  {
    // Holding the operations lock makes the cycle's attempt to take it fail; otherwise the expired
    // window would lead to a status request.
    auto busy = rig.group->lock_operations();
    rig.blocking([&] { EXPECT_TRUE(run_group_worker_cycle(*rig.group)); });
  }
  EXPECT_TRUE(rig.engine->calls().empty());
  EXPECT_EQ(rig.lan->calls_named("deliver_queue_failure").size(), 1u);
}

TEST_F(WorkerCycle, ASetListErrorOnThePreparedEntryBecomesAFailure) {
  struct Case {
    std::string name;
    std::function<void(Value&)> status;
    bool recorded;
  };
  // Each case edits a status that starts at entry 0 on track "a" of the bound set list, so a
  // refused case differs from an accepted one in a single respect.
  const Case cases[] = {
      {"on the current entry", [](Value& s) { s["setlistError"] = "bad"; }, true},
      {"on a later entry",
       [](Value& s) {
         s["setlistError"] = "bad";
         s["entryIndex"] = 2;
         // The track has to change along with the index, because the error counts only if the
         // status names the track of the entry it points to.
         s["trackId"] = "c";
       },
       true},
      {"an empty error", [](Value& s) { s["setlistError"] = ""; }, false},
      {"past the last entry",
       [](Value& s) {
         s["setlistError"] = "bad";
         s["entryIndex"] = 3;
       },
       false},
      {"on another track",
       [](Value& s) {
         s["setlistError"] = "bad";
         s["trackId"] = "z";
       },
       false},
      {"of another set list",
       [](Value& s) {
         s["setlistError"] = "bad";
         s["generation"] = 999999;
       },
       false},
  };
  for (const auto& c : cases) {
    SetUp();
    // An accepted case leaves a recorded failure behind, which would make the next case look
    // recorded too.
    rig.group->lock()->queue_failures.clear();
    rig.engine->set_hook("status", [&c](Value a, const TestEngine::Real& real) -> Result<Value> {
      auto answer = real(std::move(a));
      if (answer) {
        (*answer)["entryIndex"] = 0;
        (*answer)["trackId"] = "a";
        // Runs after the defaults are set, so that a case can override them.
        c.status(*answer);
      }
      return answer;
    });
    rig.engine->clear_calls();
    cycle();
    EXPECT_EQ(recorded(), c.recorded) << c.name;
    // A status that does not match must not reach the engine as a failure, so the call count
    // follows the expected record.
    EXPECT_EQ(rig.engine->count("failFuture"), c.recorded ? 1u : 0u) << c.name;
    EXPECT_EQ(rig.engine->count("status"), 1u) << c.name;  // once a cycle
  }
}

TEST_F(WorkerCycle, ThePreparedBindingGetsItsTransitionExchangeEachCycle) {
  std::vector<std::string> exchanged;
  // The exchange belongs to the environment, so a changed copy is used to build a second group,
  // which then takes over the rig group's state.
  GroupEnvironment env = rig.group->env();
  env.report_transition_and_permit = [&](NativeGroupState&, const GroupBinding& b, const Value& message,
                                         const Value& status) {
    exchanged.push_back(b.code + " " + message["command_id"].get<std::string>() + " " +
                        std::to_string(status["generation"].get<std::uint64_t>()));
  };
  auto group = std::make_shared<NativeGroupState>(env);
  *group->lock() = rig.group->snapshot();
  ASSERT_TRUE(run_group_worker_cycle(*group));
  EXPECT_EQ(exchanged, std::vector<std::string>{"ROOM s:1 " + std::to_string(generation)});
  // The binding was prepared for s:1, so with s:0 stored the cycle leaves watch_binding before the
  // exchange and the count stays at one.
  group->lock()->stored_messages["ROOM"]["command_id"] = "s:0";  // the stored command is another one
  ASSERT_TRUE(run_group_worker_cycle(*group));
  EXPECT_EQ(exchanged.size(), 1u);
}

TEST_F(WorkerCycle, RecordedFailuresGoOutOverEveryTransportUntilTheyComeBack) {
  {
    auto data = rig.group->lock();
    // Without a binding the cycles have no set list to check, which leaves the deliveries alone
    // under test.
    data->binding.reset();
    data->transports["ws"] = {"sock", "ROOM"};
    data->transports["bluetooth"] = {"bt", "ROOM"};
    data->queue_failures["ROOM"] = RecordedQueueFailure{{"s:1", "p", "p:1"}, {}};
  }
  // The refusal by LAN must neither stop the ws delivery in the same cycle nor end the attempts:
  // two cycles give two calls on each link.
  rig.lan->fail("deliver_queue_failure", "LAN переподключается");
  cycle();
  cycle();
  const auto lan = rig.lan->calls_named("deliver_queue_failure");
  ASSERT_EQ(lan.size(), 2u);
  EXPECT_EQ(lan[0].endpoint, "7");
  EXPECT_EQ(lan[0].payload, (Value{{"runId", "s:1"}, {"planId", "p"}, {"entryId", "p:1"}}));
  const auto ws = rig.live->calls_named("enqueue_outgoing");
  ASSERT_EQ(ws.size(), 2u);
  EXPECT_EQ(ws[0].endpoint, "sock");
  // The ws message carries a "type" beside the three ids, whereas the LAN link gets the bare
  // failure.
  EXPECT_EQ(json::write(ws[0].payload), R"({"entryId":"p:1","planId":"p","runId":"s:1","type":"queue_failure"})");

  // Marks the failure as having come back through lan: the third cycle adds a ws call, from two to
  // three, and leaves lan at two.
  rig.group->lock()->queue_failures["ROOM"].reported_by = {"lan"};
  cycle();
  EXPECT_EQ(rig.lan->calls_named("deliver_queue_failure").size(), 2u);
  EXPECT_EQ(rig.live->calls_named("enqueue_outgoing").size(), 3u);

  // A lease that does not read sends nothing.
  {
    auto data = rig.group->lock();
    // With ws marked instead, lan is owed again, so the unchanged count of two comes from the
    // lease "-7" and not from the filter.
    data->queue_failures["ROOM"].reported_by = {"ws"};
    data->transports["lan"] = {"-7", "ROOM"};
  }
  cycle();
  EXPECT_EQ(rig.lan->calls_named("deliver_queue_failure").size(), 2u);
}

TEST(GroupWorker, RunsWhileTheGroupHasATransportAndStartsAgainWithTheNext) {
  GroupRig rig;
  attach_transport(*rig.group, "lan", "7", "ROOM");
  EXPECT_TRUE(rig.group->worker_running.load());
  // Waits until the worker has finished its first cycle, so the failure recorded next is picked up
  // by the cycle that the clock step starts.
  ASSERT_TRUE(rig.sleeping());
  rig.group->lock()->queue_failures["ROOM"] = RecordedQueueFailure{{"s:1", "p", "p:1"}, {}};
  rig.clock->advance(100ms);
  // The delivery happens on the worker's thread, so the test waits for the call instead of
  // checking at once.
  ASSERT_TRUE(rig.lan->wait_for([](const auto& calls) { return !calls.empty(); }));
  ASSERT_TRUE(rig.sleeping());

  unregister_transport(*rig.group, "lan", "7");
  ASSERT_TRUE(rig.quiet());
  rig.engine->clear_calls();
  // Removing the last transport leaves the worker asleep; it finds the group empty and clears its
  // flag on the cycle after this step.
  rig.clock->advance(100ms);
  ASSERT_TRUE(audio::testing::wait_until([&] { return !rig.group->worker_running.load(); }));
  EXPECT_TRUE(rig.engine->calls().empty());  // it ended without asking the engine

  // The earlier thread has ended by now, so this attach has to start a new one.
  attach_transport(*rig.group, "ws", "sock", "ROOM");
  EXPECT_TRUE(rig.group->worker_running.load());
  ASSERT_TRUE(rig.sleeping());
}

}  // namespace
}  // namespace gw::native_group
