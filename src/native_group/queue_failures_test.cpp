/*
 * Tests the failure functions first on plain GroupData values, then through a GroupRig whose
 * engine can be told how to answer. The plain tests cover choosing the entry, recording, the
 * limited list of given-up starts and finding the binding. The QueueAbort fixture registers two
 * transports for one code and runs the abort directly in the manner of the pool, while one test
 * goes through handle_queue_abort and waits for the job. What is counted is the engine calls, the
 * relays and the record left behind.
 */
#include "native_group/queue_failures.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "native_group/testing/group_messages.h"
#include "native_group/testing/group_rig.h"

namespace gw::native_group {
namespace {

using json::Value;
using namespace native_group::testing;
using native_group_plan::testing::entry;
using native_group_plan::testing::make_plan;
using native_group_plan::testing::to_json;

// Four entries of an automatic queue with plan id "p"; in the JSON their entry ids are "p:0" to
// "p:3", which the expectations below rely on.
const GroupQueuePlan kPlan = make_plan({entry("a"), entry("b"), entry("c"), entry("d")}, true, "p");

// A missing generation stands for a binding that is not prepared; a missing command id stands for
// one not tied to a run.
GroupBinding binding_for(const std::string& code, const GroupQueuePlan& plan, std::optional<std::uint64_t> generation,
                         std::optional<std::string> command_id = std::nullopt) {
  GroupBinding b;
  b.code = code;
  b.queue = to_json(plan);
  b.prepared_generation = generation;
  b.prepared_command_id = std::move(command_id);
  return b;
}

TEST(CommandQueueFailure, NamesTheEntryOfTheCommandOrOfTheStatus) {
  // The command stands on entry 2 of 0 to 3, which leaves room for a status both behind it and
  // ahead of it.
  const Value command = group_command(kPlan, "run:1", 2, 0);
  struct Case {
    std::string name;
    Value command;
    Value status;       // null: no status
    std::string entry;  // empty: no failure
  };
  Value manual = command;
  manual["action"]["queue"]["autoAdvance"] = false;
  Value long_id = command;
  long_id["command_id"] = std::string(65, 'r');
  Value past_end = command;
  // One past the last entry, since the plan has indexes 0 to 3.
  past_end["action"]["entryIndex"] = 4;
  // Unusable status indexes fall back to the command, but a usable one is kept even when it leads
  // to no failure: status 1 is behind the command's 2 and gives nothing instead of "p:2".
  const Case cases[] = {
      {"the command's entry", command, nullptr, "p:2"},
      {"the status's entry", command, {{"entryIndex", 3}}, "p:3"},
      {"a negative status entry falls back", command, {{"entryIndex", -1}}, "p:2"},
      {"a fractional status entry falls back", command, {{"entryIndex", 2.5}}, "p:2"},
      {"an entry already played", command, {{"entryIndex", 1}}, ""},
      {"a manual queue", manual, nullptr, ""},
      {"a command id of 65 bytes", long_id, nullptr, ""},
      {"an entry index past the end", past_end, nullptr, ""},
  };
  for (const auto& c : cases) {
    // A null status is passed as a null pointer, which is how the function is told there is no
    // status at all.
    auto failure = command_queue_failure(c.command, c.status.is_null() ? nullptr : &c.status);
    EXPECT_EQ(failure ? failure->entryId : "", c.entry) << c.name;
    // The run and plan ids must come from the command in every found case, including the one where
    // the status chose the entry.
    if (failure) EXPECT_EQ(*failure, (QueueFailure{"run:1", "p", c.entry})) << c.name;
  }
}

TEST(RecordQueueFailure, KeepsTheFirstFailureAndStopsTheStartInFlight) {
  const Value command = group_command(kPlan, "run:1", 1, 0);
  GroupData data;
  // Without a stored message nothing happens, not even the sequence.
  record_queue_failure(data, "ROOM", failure_of(command, 1), "lan");
  EXPECT_TRUE(data.queue_failures.empty());
  // An unchanged sequence shows that the check comes before any side effect.
  EXPECT_EQ(data.command_sequence, 0u);

  data.stored_messages["ROOM"] = stored_message(command);
  // Scheduled for a different code, to show that the reset does not look at the code.
  data.scheduled_command = ScheduledCommand{"OTHER", "x:1", Value::object()};
  data.binding = binding_for("ROOM", kPlan, 7);
  // Prepared for "run:0" while the failure is of "run:1": it is dropped all the same, because only
  // code and plan are compared.
  data.previous_binding = binding_for("ROOM", kPlan, 5, "run:0");
  record_queue_failure(data, "ROOM", failure_of(command, 1), "lan");
  ASSERT_EQ(data.queue_failures.count("ROOM"), 1u);
  EXPECT_EQ(data.queue_failures["ROOM"].failure, failure_of(command, 1));
  EXPECT_EQ(data.command_sequence, 1u);
  EXPECT_FALSE(data.scheduled_command);        // whatever its code
  EXPECT_TRUE(data.abandoned_starts.empty());  // there was no window
  EXPECT_FALSE(data.binding->prepared_generation);
  EXPECT_FALSE(data.previous_binding);

  // Added only now, so the first record had no window to give up and this one has. Its run id must
  // end up among the given-up starts.
  data.confirmation_windows["ROOM"].run_id = "run:1";
  // These name entries 2 and 3, yet the record must keep entry 1. The second "lan" adds nothing to
  // the set, which holds each kind once.
  record_queue_failure(data, "ROOM", failure_of(command, 2), "ws");
  record_queue_failure(data, "ROOM", failure_of(command, 3), "lan");
  EXPECT_EQ(data.queue_failures["ROOM"].failure, failure_of(command, 1));
  EXPECT_EQ(data.queue_failures["ROOM"].reported_by, (std::set<std::string>{"lan", "ws"}));
  EXPECT_TRUE(data.confirmation_windows.empty());
  EXPECT_EQ(data.abandoned_starts, (std::deque<std::pair<std::string, std::string>>{{"ROOM", "run:1"}}));
  // Three matching calls raised it to 3; the very first call had no stored message and did not
  // count.
  EXPECT_EQ(data.command_sequence, 3u);

  // A failure of an entry already played does not belong to the command.
  GroupData other;
  other.stored_messages["ROOM"] = stored_message(command);
  // The command stands on entry 1, so entry 0 lies behind it and is refused although run and plan
  // match.
  record_queue_failure(other, "ROOM", failure_of(command, 0), std::nullopt);
  EXPECT_TRUE(other.queue_failures.empty());
}

TEST(RememberRecentRegistration, KeepsTheNewest128DistinctPairs) {
  GroupData data;
  // Adds "s:0" to "s:128", one pair more than fits, so "s:0" is dropped. The repeated "s:128" must
  // not push out "s:1" as well.
  for (int i = 0; i < 129; ++i) remember_recent_registration(data, "ROOM", "s:" + std::to_string(i));
  remember_recent_registration(data, "ROOM", "s:128");
  ASSERT_EQ(data.abandoned_starts.size(), 128u);
  EXPECT_EQ(data.abandoned_starts.front().second, "s:1");
  EXPECT_EQ(data.abandoned_starts.back().second, "s:128");
}

TEST(BindingForFailure, CurrentBindingOfThePlanElsePreviousOneOfTheRun) {
  // The run is "run:2", so the current binding prepared for "run:9" shows that its command id is
  // not compared.
  const QueueFailure failure{"run:2", "p", "p:1"};
  struct Case {
    std::string name;
    std::optional<GroupBinding> binding, previous;
    std::optional<std::uint64_t> want_generation;  // of the binding found; none: none found
  };
  const GroupQueuePlan other_plan = make_plan({entry("a")}, true, "q");
  // The two slots are tried one at a time. A previous binding is accepted for "run:2" and refused
  // for "run:1" or without a command id.
  const Case cases[] = {
      {"current binding, any command id", binding_for("ROOM", kPlan, 1, "run:9"), std::nullopt, 1},
      {"current binding of another code", binding_for("B", kPlan, 1), std::nullopt, std::nullopt},
      {"current binding of another plan", binding_for("ROOM", other_plan, 1), std::nullopt, std::nullopt},
      {"previous binding of the run", std::nullopt, binding_for("ROOM", kPlan, 2, "run:2"), 2},
      {"previous binding of another run", std::nullopt, binding_for("ROOM", kPlan, 2, "run:1"), std::nullopt},
      {"previous binding without a command id", std::nullopt, binding_for("ROOM", kPlan, 2), std::nullopt},
  };
  for (const auto& c : cases) {
    GroupData data;
    data.binding = c.binding;
    data.previous_binding = c.previous;
    auto found = binding_for_failure(data, "ROOM", failure);
    // The bindings in the table all have a generation, so an empty result here can only mean that
    // none was found.
    EXPECT_EQ(found ? found->prepared_generation : std::nullopt, c.want_generation) << c.name;
  }
}

TEST(QueueFailureMessage, AnAutomaticRunThatCannotBePreparedIsAborted) {
  const Value command = group_command(kPlan, "run:1", 1, 0);
  GroupData data;
  // The failure is compared with the stored message too, so without this line there would be no
  // message to send.
  data.stored_messages["ROOM"] = stored_message(command);
  auto message = queue_failure_message(data, "ROOM", command);
  ASSERT_TRUE(message);
  // The full text fixes the changed type, the notice and the ids together, with the keys in sorted
  // order.
  EXPECT_EQ(json::write(*message),
            R"({"entryId":"p:1","message":"Автоматические переходы группы отменены из-за потери связи или отказа )"
            R"(подготовки.","planId":"p","runId":"run:1","type":"queue_aborted"})");
  EXPECT_EQ(data.queue_failures["ROOM"].failure, failure_of(command, 1));

  GroupData stopped;
  const Value stop = group_command(kPlan, "run:2", 1, 0, false);
  stopped.stored_messages["ROOM"] = stored_message(stop);
  // The stop is stored like the other command, so the missing message comes from the command
  // itself and not from an empty store.
  EXPECT_FALSE(queue_failure_message(stopped, "ROOM", stop));
  EXPECT_TRUE(stopped.queue_failures.empty());
}

class QueueAbort : public ::testing::Test {
 protected:
  // The rig and the command are initialized as members before this body runs, so both can be used
  // here. The two transports share the code "ROOM" but have different endpoints, which lets a test
  // send one failure in by two ways.
  QueueAbort() {
    auto data = rig.group->lock();
    data->transports["lan"] = {"7", "ROOM"};
    data->transports["ws"] = {"sock", "ROOM"};
    data->stored_messages["ROOM"] = stored_message(command);
  }

  // Runs the abort job as the blocking pool would and tells whether it relayed.
  bool abort(const std::string& kind, const std::string& endpoint, const QueueFailure& failure) {
    bool relayed = false;
    Value message = group_queue_failure_message(failure);
    // The relay only sets a local flag; it can refer to it because the abort has finished when the
    // flag is read.
    rig.blocking(
        [&] { abort_queue_blocking(*rig.group, {kind, endpoint, [&](Value) { relayed = true; }, message, failure}); });
    return relayed;
  }
  static Value group_queue_failure_message(const QueueFailure& f) {
    return {{"type", "queue_aborted"}, {"runId", f.runId}, {"planId", f.planId}, {"entryId", f.entryId}};
  }
  // Gives a copy taken under the lock, so the expectations can read it after the lock is released.
  std::optional<RecordedQueueFailure> recorded() {
    auto data = rig.group->lock();
    auto it = data->queue_failures.find("ROOM");
    if (it == data->queue_failures.end()) return std::nullopt;
    return it->second;
  }

  GroupRig rig;
  Value command = group_command(kPlan, "run:1", 1, 0);
};

TEST_F(QueueAbort, EachTransportKindRelaysTheFailureOnce) {
  rig.group->lock()->binding = binding_for("ROOM", kPlan, 42);  // not what the engine holds: declined
  const QueueFailure failure = failure_of(command, 2);
  // The first abort through "lan" calls the engine, records and relays. The next ones through
  // "lan" find the kind in the set and stay silent, even for another entry.
  EXPECT_TRUE(abort("lan", "7", failure));
  EXPECT_EQ(rig.engine->count("failFuture"), 1u);
  EXPECT_FALSE(abort("lan", "7", failure));
  EXPECT_FALSE(abort("lan", "7", failure_of(command, 3)));
  // "ws" has not reported yet, so it relays once, although the failure names entry 3 and the
  // record keeps entry 2.
  EXPECT_TRUE(abort("ws", "sock", failure_of(command, 3)));
  EXPECT_FALSE(abort("ws", "sock", failure));
  ASSERT_TRUE(recorded());
  EXPECT_EQ(recorded()->failure, failure);  // the first one stays
  EXPECT_EQ(recorded()->reported_by, (std::set<std::string>{"lan", "ws"}));
  // The declined failFuture still counted, and the binding lost its generation.
  EXPECT_FALSE(rig.group->lock()->binding->prepared_generation);
}

TEST_F(QueueAbort, RefusalsAndTheEngineStep) {
  struct Case {
    std::string name;
    std::function<void(GroupRig&)> setup;
    std::string kind, endpoint;
    QueueFailure failure;
    bool recorded;
    std::size_t fail_future_calls;
  };
  // Entry 2 lies ahead of the command's entry 1, so a case built on it is refused only for its
  // transport or run, or because the engine fails.
  const QueueFailure failure = failure_of(command, 2);
  // The first four rows must stop before the engine. The next two have no generation to fail and
  // are recorded with no call. In the last one the single call fails, so the count is 1 and the
  // record stays empty.
  const Case cases[] = {
      {"another socket", [](GroupRig&) {}, "ws", "old-sock", failure, false, 0},
      {"an unregistered kind", [](GroupRig&) {}, "bluetooth", "x", failure, false, 0},
      {"another run", [](GroupRig&) {}, "lan", "7", QueueFailure{"run:0", "p", "p:2"}, false, 0},
      {"an entry already played", [](GroupRig&) {}, "lan", "7", failure_of(command, 0), false, 0},
      {"no binding: recorded without the engine", [](GroupRig&) {}, "lan", "7", failure, true, 0},
      {"no prepared generation: recorded without the engine",
       [](GroupRig& r) { r.group->lock()->binding = binding_for("ROOM", kPlan, std::nullopt); }, "lan", "7", failure,
       true, 0},
      {"the engine unreachable: nothing recorded",
       [](GroupRig& r) {
         r.group->lock()->binding = binding_for("ROOM", kPlan, 3);
         r.engine->fail("failFuture", "engine gone");
       },
       "lan", "7", failure, false, 1},
  };
  for (const auto& c : cases) {
    {
      // The rig is shared by the cases, so the binding and record of the one before are cleared.
      // The lock ends with this block because the setup functions take it themselves.
      auto data = rig.group->lock();
      data->binding.reset();
      data->queue_failures.clear();
    }
    // Takes back the failure an earlier case may have set, whatever the order of the rows.
    rig.engine->answer_ok("failFuture");
    // The calls are counted per case, so those of earlier cases must go first.
    rig.engine->clear_calls();
    c.setup(rig);
    const bool relayed = abort(c.kind, c.endpoint, c.failure);
    EXPECT_EQ(recorded().has_value(), c.recorded) << c.name;
    // The set of kinds starts empty in each case, so a recorded failure is also a first report and
    // must be relayed.
    EXPECT_EQ(relayed, c.recorded) << c.name;
    EXPECT_EQ(rig.engine->count("failFuture"), c.fail_future_calls) << c.name;
  }
}

TEST_F(QueueAbort, ACommandCarryingAnAbortBecomesTheStoredMessageWhenAdmitted) {
  const Value next = group_command(kPlan, "run:2", 1, 0);
  Value carrying = next;
  // The notice names "run:2", the run of the command that carries it, and entry 2, which is ahead
  // of its entry 1.
  carrying["queue_abort"] = group_queue_failure_message(failure_of(next, 2));
  // Atomic because the relay runs on the pool while the test thread reads the count.
  std::atomic<int> relayed{0};
  auto relay = [&](Value) { ++relayed; };

  // Its own run must be named, and over the registered endpoint only.
  Value foreign = carrying;
  foreign["queue_abort"]["runId"] = "run:1";
  // The notice names "run:1" while the command is "run:2", so it is refused before the stored
  // message is touched. The next call fails on the endpoint, "8" instead of "7".
  handle_queue_abort(*rig.group, "lan", "7", foreign, relay);
  handle_queue_abort(*rig.group, "lan", "8", carrying, relay);
  EXPECT_EQ(rig.group->lock()->stored_messages["ROOM"], stored_message(command));

  handle_queue_abort(*rig.group, "lan", "7", carrying, relay);
  // Can be checked at once: the command is stored before the job is spawned. It is kept whole,
  // with its "queue_abort".
  EXPECT_EQ(rig.group->lock()->stored_messages["ROOM"], carrying);
  // The record is written on the pool, so the test has to wait for it. The relay comes after the
  // record and needs its own wait.
  ASSERT_TRUE(audio::testing::wait_until([&] { return recorded().has_value(); }));
  EXPECT_EQ(recorded()->failure, failure_of(next, 2));
  ASSERT_TRUE(audio::testing::wait_until([&] { return relayed.load() == 1; }));

  // A "queue_aborted" message that does not read as a failure starts nothing.
  handle_queue_failure(*rig.group, "ws", "sock", Value{{"type", "queue_aborted"}, {"runId", "run:2"}}, relay);
  rig.runtime->shutdown();
  EXPECT_EQ(relayed.load(), 1);
  // "ws" is missing because its message had neither plan id nor entry id, so no job was made for
  // it.
  EXPECT_EQ(recorded()->reported_by, (std::set<std::string>{"lan"}));
}

TEST(CheckStartBinding, NeedsTheBoundRoomPlanAndGeneration) {
  GroupRig rig;
  const Value queue = to_json(kPlan);
  // The conditions are added one by one: no binding, a binding without a generation, then a
  // complete one that passes.
  EXPECT_FALSE(check_start_binding(*rig.group, "ROOM", queue));
  rig.group->lock()->binding = binding_for("ROOM", kPlan, std::nullopt);
  EXPECT_FALSE(check_start_binding(*rig.group, "ROOM", queue));
  rig.group->lock()->binding = binding_for("ROOM", kPlan, 4);
  EXPECT_TRUE(check_start_binding(*rig.group, "ROOM", queue));
  // Codes are compared exactly, so a difference in case is another room.
  EXPECT_FALSE(check_start_binding(*rig.group, "room", queue));
  // The plan id is "p" here too, but the entries differ: an equal id alone does not make the plan
  // match.
  EXPECT_FALSE(check_start_binding(*rig.group, "ROOM", to_json(make_plan({entry("a")}, true, "p"))));
}

}  // namespace
}  // namespace gw::native_group
