/*
 * Drives the attach, unregister, disconnect-stop and failed-future calls against a group state and
 * an engine that records its calls. The transport cases plant state under the group's lock, make
 * one call, wait for the rig to go quiet and compare snapshots from before and after. The wait is
 * needed because engine work runs in jobs that the call only starts. The disconnect-stop tests
 * load a set list first, since the stop compares the binding's generation with the engine's. The
 * command sequence ties the parts together: a reset or a stop raises it, and a waiting job that
 * finds it raised again leaves the engine alone.
 */
#include "native_group/transports.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "native_group/queue_failures.h"
#include "native_group/testing/group_messages.h"
#include "native_group/testing/group_rig.h"

namespace gw::native_group {
namespace {

using json::Value;
using namespace native_group::testing;
using native_group_plan::testing::entry;
using native_group_plan::testing::make_plan;
using native_group_plan::testing::to_json;

const GroupQueuePlan kTransportPlan = make_plan({entry("a", 2), entry("b", 2)}, true, "p");

// Binds the shared plan to one room. The default generation 5 is only a placeholder for some
// prepared set list; tests that need the engine to agree pass the generation a load returned, and
// nullopt gives a binding with none prepared.
GroupBinding bound(const std::string& code, std::optional<std::uint64_t> generation = 5) {
  GroupBinding b;
  b.code = code;
  b.queue = to_json(kTransportPlan);
  b.prepared_generation = generation;
  return b;
}

// The default deadline 2e6 lies far past the 1e6 the tests treat as now, so a window that ends up
// expired was expired by the call and not by time. The required list holds participant ids such as
// lan:7.
group_confirmation::GroupConfirmationWindow window(const std::string& run_id, std::vector<std::string> required = {},
                                                   double deadline = 2e6) {
  group_confirmation::GroupConfirmationWindow w;
  w.run_id = run_id;
  w.plan_id = "p";
  w.required = std::move(required);
  w.deadline = deadline;
  return w;
}

TEST(AttachTransport, ResetsTheBindingOnlyWhenTheChangeInvalidatesIt) {
  struct Case {
    std::string name;
    std::function<void(GroupData&)> before;
    std::string kind, endpoint, code;
    bool reset;
    // Also the number of abandoned starts expected: a displaced binding gives up a start only when
    // its room had a confirmation window, so a reset without one expects 0.
    std::size_t failed_futures;  // fail tasks started for the displaced binding
  };
  const Case cases[] = {
      {"nothing bound, new transport", [](GroupData&) {}, "lan", "7", "ROOM", false, 0},
      {"same transport again, bound room with a window",
       [](GroupData& d) {
         d.transports["lan"] = {"7", "ROOM"};
         d.binding = bound("ROOM");
         d.confirmation_windows["ROOM"] = window("s:1");
       },
       "lan", "7", "ROOM", false, 0},
      {"new transport for the bound room with a window",
       [](GroupData& d) {
         d.transports["lan"] = {"7", "ROOM"};
         d.binding = bound("ROOM");
         d.confirmation_windows["ROOM"] = window("s:1");
       },
       "ws", "sock", "ROOM", true, 1},
      {"replaced socket for the bound room with a window",
       [](GroupData& d) {
         d.transports["ws"] = {"old", "ROOM"};
         d.binding = bound("ROOM");
         d.confirmation_windows["ROOM"] = window("s:1");
       },
       "ws", "sock", "ROOM", true, 1},
      {"another room while bound without a window",
       [](GroupData& d) {
         d.transports["lan"] = {"7", "A"};
         d.binding = bound("A");
       },
       "ws", "sock", "B", true, 0},
      {"new LAN operation, same room, no window",
       [](GroupData& d) {
         d.transports["lan"] = {"7", "ROOM"};
         d.binding = bound("ROOM");
       },
       "lan", "8", "ROOM", true, 0},
      {"same LAN operation, new room, nothing bound", [](GroupData& d) { d.transports["lan"] = {"7", "A"}; }, "lan",
       "7", "B", false, 0},
  };
  for (const auto& c : cases) {
    GroupRig rig;
    {
      auto data = rig.group->lock();
      c.before(*data);
      // Every case starts with a confirmation, a message and a failure to lose, the last two under
      // the code being attached. A reset shows as their removal, no reset as the survival of the
      // message and the failure.
      data->received_confirmations["lan:7"] = Confirmation{"p", "s:1", 1e6 + 500, std::nullopt};
      data->stored_messages[c.code] = Value{{"command_id", "s:1"}};
      data->queue_failures[c.code] = RecordedQueueFailure{{"s:1", "p", "p:0"}, {}};
    }
    const GroupData before = rig.group->snapshot();
    attach_transport(*rig.group, c.kind, c.endpoint, c.code);
    ASSERT_TRUE(rig.quiet());
    const GroupData after = rig.group->snapshot();

    EXPECT_EQ(after.transports.at(c.kind).endpoint, c.endpoint) << c.name;
    EXPECT_EQ(after.transports.at(c.kind).code, c.code) << c.name;
    EXPECT_EQ(after.command_sequence, before.command_sequence + (c.reset ? 1 : 0)) << c.name;
    // True only when a binding was there to displace: it must have left the current slot and
    // landed in the previous one. With nothing bound both sides are false.
    EXPECT_EQ(!after.binding && after.previous_binding.has_value(), c.reset && before.binding.has_value()) << c.name;
    EXPECT_EQ(after.stored_messages.count(c.code), c.reset ? 0u : 1u) << c.name;
    EXPECT_EQ(after.queue_failures.count(c.code), c.reset ? 0u : 1u) << c.name;
    if (c.reset) {
      EXPECT_TRUE(after.confirmation_windows.empty()) << c.name;
      EXPECT_TRUE(after.received_confirmations.empty()) << c.name;
    } else {
      EXPECT_EQ(after.confirmation_windows.size(), before.confirmation_windows.size()) << c.name;
    }
    EXPECT_EQ(after.abandoned_starts.size(), c.failed_futures) << c.name;
    EXPECT_EQ(rig.engine->count("failFuture"), c.failed_futures) << c.name;
    EXPECT_TRUE(rig.group->worker_running.load()) << c.name;
    // Every code a transport carries has a log; no other code keeps one.
    for (const auto& [code, log] : after.cancelled_starts) {
      EXPECT_TRUE(std::any_of(after.transports.begin(), after.transports.end(),
                              [&](const auto& t) { return t.second.code == code; }))
          << c.name << ": " << code;
    }
  }
}

TEST(AttachTransport, KeepsOnlyTheTablesOfCarriedRoomsAndAFreshLogForANewOne) {
  GroupRig rig;
  attach_transport(*rig.group, "lan", "7", "A");
  {
    auto data = rig.group->lock();
    data->cancelled_starts["A"].admit("s:5", Value::object());
    data->cancelled_starts["B"].admit("s:9", Value::object());  // stale: B is carried by nobody
    data->stored_messages["A"] = Value{{"command_id", "s:5"}};
    data->pending_binding = std::pair{std::string("key"), bound("A")};
  }
  attach_transport(*rig.group, "bluetooth", "bt", "A");
  EXPECT_TRUE(rig.group->snapshot().pending_binding);  // only other transports drop it
  // B had no carrier until now, so the planted s:9 must not survive as its current start;
  // otherwise it could refuse a command of the newly joined room as older.
  attach_transport(*rig.group, "ws", "sock", "B");
  GroupData data = rig.group->snapshot();
  EXPECT_FALSE(data.pending_binding);
  EXPECT_FALSE(data.cancelled_starts.at("B").current());  // fresh, though a stale one was kept
  EXPECT_EQ(data.cancelled_starts.at("A").current(), "s:5");
  // Moving lan leaves A with bluetooth as its last carrier; only the next attach takes that one to
  // C as well and lets A's log and message go. B stays because ws still carries it.
  attach_transport(*rig.group, "lan", "7", "C");
  attach_transport(*rig.group, "bluetooth", "bt", "C");
  data = rig.group->snapshot();
  EXPECT_EQ(data.cancelled_starts.count("A"), 0u);
  EXPECT_EQ(data.stored_messages.count("A"), 0u);
  EXPECT_EQ(data.cancelled_starts.count("B"), 1u);
}

TEST(UnregisterTransport, ForgetsTheTransportAndGivesUpWhatDependedOnIt) {
  struct Case {
    std::string name;
    std::function<void(GroupData&)> before;
    std::string kind, endpoint;
    // False when the kind is not registered or has another endpoint: a late loss report for a
    // replaced socket must not take down its successor.
    bool applies;
    bool window_expired;
    // A window of the transport's room gives up one start, whether or not that window required the
    // transport.
    std::size_t abandoned;
    bool scheduled_left;
    // One only if the room has a window and is also the bound room: with a window for ROOM but
    // OTHER bound, a start is abandoned yet no future is failed.
    std::size_t failed_futures;
  };
  const double now = 1e6;
  const auto registered = [](GroupData& d) {
    d.transports["lan"] = {"7", "ROOM"};
    d.transports["ws"] = {"sock", "ROOM"};
    d.received_confirmations["lan:7"] = Confirmation{"p", "s:1", 1e6 + 500, std::nullopt};
  };
  const Case cases[] = {
      {"an unregistered kind", registered, "bluetooth", "x", false, false, 0, false, 0},
      {"a replaced endpoint", registered, "ws", "old", false, false, 0, false, 0},
      {"a window that needed it, with the bound room",
       [&](GroupData& d) {
         registered(d);
         d.binding = bound("ROOM");
         d.confirmation_windows["ROOM"] = window("s:1", {"lan:7", "ws:sock"});
       },
       "lan", "7", true, true, 1, false, 1},
      {"a window that did not need it",
       [&](GroupData& d) {
         registered(d);
         // The window asks only for ws:sock, so losing lan:7 leaves it unexpired, although the
         // start is still given up.
         d.confirmation_windows["ROOM"] = window("s:1", {"ws:sock"});
       },
       "lan", "7", true, false, 1, false, 0},
      {"a window, the binding of another room",
       [&](GroupData& d) {
         registered(d);
         d.binding = bound("OTHER");
         d.confirmation_windows["ROOM"] = window("s:1", {"lan:7"});
       },
       "lan", "7", true, true, 1, false, 0},
      {"no window, a binding",
       [&](GroupData& d) {
         registered(d);
         d.binding = bound("ROOM");
       },
       "lan", "7", true, false, 0, false, 0},
      {"a start scheduled now",
       [&](GroupData& d) {
         registered(d);
         // Due at the very instant taken as now: the schedule is dropped, but no stop follows. The
         // last DisconnectStop test has a start still ahead, and there the loss does start one.
         d.scheduled_command = ScheduledCommand{"ROOM", "s:2", Value{{"executeAt", now}, {"playing", true}}};
       },
       "lan", "7", true, false, 0, false, 0},
      {"a start scheduled without an instant",
       [&](GroupData& d) {
         registered(d);
         d.scheduled_command = ScheduledCommand{"ROOM", "s:2", Value{{"executeAt", "soon"}, {"playing", true}}};
       },
       "lan", "7", true, false, 0, false, 0},
      {"a start scheduled for another room",
       [&](GroupData& d) {
         registered(d);
         d.scheduled_command = ScheduledCommand{"OTHER", "s:2", Value{{"executeAt", now + 5000}}};
       },
       "lan", "7", true, false, 0, true, 0},
  };
  for (const auto& c : cases) {
    GroupRig rig;
    // The lock is a temporary that lives to the end of this statement, so it covers the whole
    // setup and is released before the snapshot below.
    c.before(*rig.group->lock());
    const GroupData before = rig.group->snapshot();
    unregister_transport(*rig.group, c.kind, c.endpoint);
    ASSERT_TRUE(rig.quiet());
    const GroupData after = rig.group->snapshot();
    if (!c.applies) {
      EXPECT_EQ(after.command_sequence, before.command_sequence) << c.name;
      EXPECT_EQ(after.transports.size(), before.transports.size()) << c.name;
      continue;
    }
    EXPECT_EQ(after.command_sequence, before.command_sequence + 1) << c.name;
    EXPECT_EQ(after.transports.count(c.kind), 0u) << c.name;
    EXPECT_EQ(after.received_confirmations.count(participant_id(c.kind, c.endpoint)), 0u) << c.name;
    EXPECT_EQ(after.confirmation_windows.size(), before.confirmation_windows.size()) << c.name;  // never removed
    if (!after.confirmation_windows.empty()) {
      EXPECT_EQ(after.confirmation_windows.at("ROOM").expired, c.window_expired) << c.name;
    }
    EXPECT_EQ(after.abandoned_starts.size(), c.abandoned) << c.name;
    EXPECT_EQ(after.scheduled_command.has_value(), c.scheduled_left) << c.name;
    EXPECT_EQ(rig.engine->count("failFuture"), c.failed_futures) << c.name;
    EXPECT_EQ(rig.engine->count("pause"), 0u) << c.name;  // no disconnect stop in these cases
  }
  // A second reset of the same transport finds nothing to do.
  GroupRig rig;
  registered(*rig.group->lock());
  unregister_transport(*rig.group, "lan", "7");
  const auto sequence = rig.group->snapshot().command_sequence;
  unregister_transport(*rig.group, "lan", "7");
  EXPECT_EQ(rig.group->snapshot().command_sequence, sequence);
}

// The engine holds the plan's set list and the group is bound to it under "ROOM".
class DisconnectStop : public ::testing::Test {
 protected:
  // Binds ROOM to the generation the engine returned for the plan, so binding and engine agree
  // until a test makes them differ.
  void SetUp() override {
    auto generation = rig.load_setlist(kTransportPlan);
    ASSERT_TRUE(generation.ok()) << generation.error_text();
    generation_ = *generation;
    auto data = rig.group->lock();
    data->transports["lan"] = {"7", "ROOM"};
    data->binding = bound("ROOM", generation_);
  }

  // Each stop below is judged by a fresh log of its room.
  void stop(const std::string& code, const std::string& command_id, Value transport) {
    rig.group->lock()->cancelled_starts.erase(code);
    ASSERT_TRUE(rig.runtime->block_on(stop_after_disconnect(rig.group, code, command_id, std::move(transport))).ok());
  }
  Value cancelling(const std::string& start, const GroupQueuePlan& plan = kTransportPlan) {
    Value action = native_group_plan::testing::transport_on(plan, 0, 0, false, 1e6);
    action["cancelledStart"] = start;
    return action;
  }

  GroupRig rig;
  std::uint64_t generation_ = 0;
};

TEST_F(DisconnectStop, StopsTheEngineOnlyForTheBoundQueueItStillHolds) {
  // Another room: the cancellation is recorded there, nothing else happens.
  stop("OTHER", "disconnect-1", cancelling("s:1"));
  EXPECT_EQ(rig.group->snapshot().cancelled_starts.at("OTHER").cancelled(), std::deque<std::string>{"s:1"});
  // Another queue of the bound room: the same.
  stop("ROOM", "disconnect-2", cancelling("s:2", make_plan({entry("x")}, true, "q")));
  EXPECT_TRUE(rig.group->snapshot().binding->prepared_generation);
  EXPECT_EQ(rig.engine->count("pause"), 0u);

  const auto sequence = rig.group->snapshot().command_sequence;
  // The start being cancelled is also the scheduled one; if the stop left it scheduled, it could
  // still begin after the engine was paused.
  rig.group->lock()->scheduled_command = ScheduledCommand{"ROOM", "s:3", Value::object()};
  stop("ROOM", "disconnect-3", cancelling("s:3"));
  const GroupData after = rig.group->snapshot();
  ASSERT_TRUE(after.binding);  // kept: the group prepares again before its next start
  EXPECT_FALSE(after.binding->prepared_generation);
  EXPECT_FALSE(after.scheduled_command);
  EXPECT_EQ(after.command_sequence, sequence + 1);
  EXPECT_EQ(rig.engine->count("pause"), 1u);
  EXPECT_EQ(rig.engine->count("cancel"), 1u);
  auto status = rig.engine->run("status");
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE((*status)["planId"].is_null());  // the set list is gone

  // A cancellation older than the room's current start is refused by its log and changes nothing more.
  rig.engine->clear_calls();
  rig.group->lock()->binding = bound("ROOM", generation_);
  rig.group->lock()->cancelled_starts["ROOM"].admit("s:5", Value::object());
  // Called directly, because the stop helper would erase the very log that has to refuse.
  ASSERT_TRUE(rig.runtime->block_on(stop_after_disconnect(rig.group, "ROOM", "disconnect-5", cancelling("s:3"))).ok());
  EXPECT_TRUE(rig.group->snapshot().binding->prepared_generation);
  EXPECT_TRUE(rig.engine->calls().empty());
}

TEST_F(DisconnectStop, TheEngineIsLeftAloneWhenItMovedOnOrNewerWorkStarted) {
  // The engine holds another generation: it keeps playing.
  rig.group->lock()->binding = bound("ROOM", generation_ + 1);
  stop("ROOM", "disconnect-1", cancelling("s:1"));
  EXPECT_EQ(rig.engine->count("status"), 1u);
  EXPECT_EQ(rig.engine->count("pause"), 0u);

  // Newer group work after the state update: the job finds a newer sequence.
  rig.engine->clear_calls();
  rig.group->lock()->binding = bound("ROOM", generation_);
  {
    // Holding the operations lock keeps the engine part of the stop waiting while its state update
    // goes through. Without it the job could reach the engine before the sequence is raised.
    auto operations = rig.group->lock_operations();
    rig.group->lock()->cancelled_starts.erase("ROOM");
    rig.group->spawn_task(stop_after_disconnect(rig.group, "ROOM", "disconnect-2", cancelling("s:2")));
    // The cleared generation is the sign that the state update is done. Raising the sequence
    // earlier could let the stop take the newer number as its own, and the job would then see no
    // difference.
    ASSERT_TRUE(audio::testing::wait_until([&] { return !rig.group->snapshot().binding->prepared_generation; }));
    ++rig.group->lock()->command_sequence;
  }
  ASSERT_TRUE(rig.quiet());
  EXPECT_TRUE(rig.engine->calls().empty());

  // A binding copied while a preparation ran (no generation) stops the engine without asking.
  rig.engine->clear_calls();
  rig.group->lock()->binding = bound("ROOM", std::nullopt);
  stop("ROOM", "disconnect-3", cancelling("s:3"));
  // The status is read first even here; with no prepared generation there is nothing to compare it
  // with, so the pause and the cancel follow.
  EXPECT_EQ(rig.engine->calls(), (std::vector<std::string>{"status", "pause", "cancel"}));
  // A failed status does not protect the engine; a failed pause skips the cancel.
  rig.engine->clear_calls();
  rig.engine->fail("status", "no status");
  rig.engine->fail("pause", "no pause");
  rig.group->lock()->binding = bound("ROOM", generation_);
  stop("ROOM", "disconnect-4", cancelling("s:4"));
  EXPECT_EQ(rig.engine->calls(), (std::vector<std::string>{"status", "pause"}));
}

// Walks the whole path from a lost transport to a stopped engine: unregistering lan drops the
// scheduled s:7 and starts a stop that names it as the cancelled start; the stop then clears the
// binding's generation and cancels on the engine.
TEST_F(DisconnectStop, AStartScheduledThroughALostTransportIsCancelledUnderTheLostInstant) {
  // The fraction shows that the id is cut to whole milliseconds and not rounded: 1718000000123.9
  // gives an id ending in 123, where rounding would give 124.
  auto clock = std::make_shared<clock::ManualClock>(1718000000123.9);
  GroupEnvironment env;
  env.clock = clock;
  env.audio = rig.engine->operations();
  env.runtime = rig.runtime.get();
  auto group = std::make_shared<NativeGroupState>(env);
  {
    auto data = group->lock();
    data->transports["lan"] = {"7", "ROOM"};
    data->binding = bound("ROOM", generation_);
    // Due 4876.1 ms after the clock's instant, so still ahead, which is what makes the loss start
    // a stop and not merely drop the schedule.
    Value action = native_group_plan::testing::transport_on(kTransportPlan, 0, 0, true, 1718000005000.0);
    data->scheduled_command = ScheduledCommand{"ROOM", "s:7", action};
  }
  unregister_transport(*group, "lan", "7");
  ASSERT_TRUE(audio::testing::wait_until([&] { return group->jobs_in_flight() == 0; }));
  const GroupData after = group->snapshot();
  const auto& log = after.cancelled_starts.at("ROOM");
  EXPECT_EQ(log.cancelled(), std::deque<std::string>{"s:7"});
  EXPECT_EQ(log.current(), "disconnect-1718000000123");
  EXPECT_FALSE(after.binding->prepared_generation);
  EXPECT_EQ(rig.engine->count("cancel"), 1u);
}

// A failure is recorded only if three things hold: the binding has a generation, the engine agrees
// to fail it, and the stored message carries the command id the binding was prepared for.
TEST(FailPreparedFuture, RecordsTheAnnouncedFailureOnlyWhenTheEngineFailedThePreparedSetList) {
  const Value command = group_command(kTransportPlan, "s:1", 0, 0);
  struct Case {
    std::string name;
    std::optional<std::string> prepared_command_id;
    Value stored;
    bool generation_matches;
    bool has_generation;
    bool recorded;
  };
  // With no id on the binding and none in the message, a plain comparison would find the two sides
  // equal; the case requires that two absent ids do not count as a match.
  Value without_id = stored_message(command);
  without_id.erase("command_id");
  const Case cases[] = {
      {"the announced command", "s:1", stored_message(command), true, true, true},
      {"another command was announced", "s:0", stored_message(command), true, true, false},
      {"no command id on either side", std::nullopt, without_id, true, true, false},  // no failure to derive
      {"the engine declines", "s:1", stored_message(command), false, true, false},
      {"no prepared generation", "s:1", stored_message(command), true, false, false},
  };
  for (const auto& c : cases) {
    GroupRig rig;
    auto generation = rig.load_setlist(kTransportPlan);
    ASSERT_TRUE(generation.ok());
    // Adding 1 names a generation the engine does not hold, which makes it decline; nullopt leaves
    // nothing to ask it about.
    GroupBinding b =
        bound("ROOM", c.has_generation ? std::optional(*generation + (c.generation_matches ? 0 : 1)) : std::nullopt);
    b.prepared_command_id = c.prepared_command_id;
    rig.group->lock()->stored_messages["ROOM"] = c.stored;
    rig.blocking([&] { fail_prepared_future(*rig.group, b); });
    EXPECT_EQ(rig.group->snapshot().queue_failures.count("ROOM"), c.recorded ? 1u : 0u) << c.name;
    // Counts requests and not successes: a declined generation still costs one call, while a
    // binding without one never reaches the engine.
    EXPECT_EQ(rig.engine->count("failFuture"), c.has_generation ? 1u : 0u) << c.name;
  }
}

}  // namespace
}  // namespace gw::native_group
