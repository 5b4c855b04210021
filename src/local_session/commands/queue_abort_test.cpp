/*
 * Checks both ways of aborting a queue against a master rig whose last command plays entry 1 of a
 * three-entry plan. The participant report is followed through its effects: the broadcast lines,
 * the sink events, the stored notice, readiness and the start agreement. The tables then change
 * one thing at a time in the report or the command and expect no trace of an abort. Reading the
 * rig's lines or events also empties them, so each check sees only what came since the last one.
 */
#include "local_session/commands/queue_abort.h"

#include <gtest/gtest.h>

#include <functional>

#include "local_session/commands/master_test_rig.h"

namespace gw::local_session {
namespace {

using native_group_plan::testing::entry;
using native_group_plan::testing::make_plan;
using testing::MasterRig;

// Plan id "q" gives the entries the ids "q:0", "q:1" and "q:2", which the failures below refer to.
const native_group::GroupQueuePlan kAbortQueue = make_plan({entry("t0"), entry("t1"), entry("t2")}, true, "q");

// The run "run:1" playing the queue from entry 1 with confirmed automatic advance.
json::Value running_set(std::uint64_t index = 1) {
  json::Value action = native_group_plan::testing::transport_on(kAbortQueue, index, 0, true, 5);
  action["type"] = "transport";
  return {{"type", "command"}, {"action", std::move(action)}, {"command_id", "run:1"}};
}

// Names the entry after the current one: with the queue at index 1, "q:2" lies ahead and is
// accepted, while "q:0" is refused in the table further down.
const native_group::QueueFailure kFailure{"run:1", "q", "q:2"};

TEST(QueueAbort, OneNoticePerCommand) {
  MasterRig rig;
  // This peer also carries a readyFor, so the later check that it is gone has something to prove.
  rig.add_peer("lan-1", true, native_group::QueueReadyFor{"q", "q:1", true});
  rig.add_peer("lan-2", true);
  rig.link.transport->lock()->last_command = running_set();
  // The deadline of 9e15 is far beyond the report's time of 3.0, so the agreement can only vanish
  // through the abort and not by running out.
  rig.link.transport->lock()->agreement.agreed =
      StartAgreementRecord{"lan-master", "s:1", json::Value::object(), 9e15, true};

  broadcast_queue_failure(rig.link, "lan-1", kFailure, 3.0);
  const std::string notice =
      R"({"entryId":"q:2","message":"Автоматические переходы группы отменены из-за потери связи или отказа подготовки.",)"
      R"("planId":"q","runId":"run:1","sender_id":"lan-1","type":"queue_aborted"})";
  auto lines = rig.lines();
  // The notice goes out first, then the participants line that shows the readiness just reset.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], notice);
  EXPECT_TRUE(lines[1].starts_with(R"({"participants":[)"));
  // Nobody is ready any more, the master included; the start agreement is gone.
  for (const auto& id : {"lan-master", "lan-1", "lan-2"}) {
    EXPECT_FALSE(rig.participant(id).ready) << id;
    EXPECT_FALSE(rig.participant(id).readyFor) << id;
  }
  EXPECT_FALSE(rig.link.transport->lock()->agreement.agreed);
  // The stored notice must equal the broadcast one, since a repeated report is answered from it.
  EXPECT_EQ(json::write((*rig.last_command())["queue_abort"]), notice);
  auto events = rig.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(json::write(events[0]), notice);
  EXPECT_EQ(events[1]["type"], "participants");

  // A second report re-sends the stored notice (the first sender's) and resets readiness again.
  rig.add_peer("lan-2", true);
  broadcast_queue_failure(rig.link, "lan-2", kFailure, 4.0);
  lines = rig.lines();
  ASSERT_EQ(lines.size(), 2u);
  // The text still says "lan-1" although "lan-2" reported this time.
  EXPECT_EQ(lines[0], notice);
  EXPECT_FALSE(rig.participant("lan-2").ready);
}

TEST(QueueAbort, ReportsThatDoNotFitChangeNothing) {
  struct Case {
    std::string name;
    std::string sender;
    native_group::QueueFailure failure;
    // Edits the running command before it is installed; an empty function leaves it as it is.
    std::function<void(json::Value&)> command_change;
  };
  const Case cases[] = {
      {"entry before the current one", "lan-1", {"run:1", "q", "q:0"}, {}},
      {"run id of 65 bytes", "lan-1", {std::string(65, 'r'), "q", "q:2"}, {}},
      {"empty plan id", "lan-1", {"run:1", "", "q:2"}, {}},
      {"another run", "lan-1", {"run:2", "q", "q:2"}, {}},
      {"sender not listed", "lan-9", kFailure, {}},
      {"automatic advance off", "lan-1", kFailure, [](json::Value& c) { c["action"]["queue"]["autoAdvance"] = false; }},
  };
  for (const auto& c : cases) {
    // A fresh rig for each case keeps one case's lines and readiness out of the next.
    MasterRig rig;
    rig.add_peer("lan-1", true);
    json::Value command = running_set();
    if (c.command_change) c.command_change(command);
    // The transport gets a copy, and the local `command` stays as the reference for the comparison
    // at the end of the loop.
    rig.link.transport->lock()->last_command = command;
    broadcast_queue_failure(rig.link, c.sender, c.failure, 1.0);
    EXPECT_TRUE(rig.lines().empty()) << c.name;
    EXPECT_TRUE(rig.events().empty()) << c.name;
    EXPECT_TRUE(rig.participant("lan-1").ready) << c.name;
    // Equality with the command as installed also shows that no "queue_abort" was written into it.
    EXPECT_EQ(*rig.last_command(), command) << c.name;
  }
}

TEST(QueueAbortForPeer, OnlyARunningConfirmedSetIsAbortedAndOnlyOnce) {
  struct Case {
    std::string name;
    // No value stands for a master that has not sent a command yet.
    std::optional<json::Value> last;
    bool aborts;
  };
  // Every changed command starts from a new running_set, so it differs from the aborting case in a
  // single field.
  auto changed = [](std::function<void(json::Value&)> f) {
    json::Value c = running_set();
    f(c);
    return c;
  };
  const Case cases[] = {
      {"no command", std::nullopt, false},
      {"play", json::Value{{"type", "command"}, {"action", "play"}, {"command_id", "c"}}, false},
      {"stopped queue", changed([](json::Value& c) { c["action"]["playing"] = false; }), false},
      {"unconfirmed queue", changed([](json::Value& c) { c["action"].erase("confirmationRequired"); }), false},
      {"no entry index", changed([](json::Value& c) { c["action"].erase("entryIndex"); }), false},
      {"negative entry index", changed([](json::Value& c) { c["action"]["entryIndex"] = -1; }), false},
      {"real entry index", changed([](json::Value& c) { c["action"]["entryIndex"] = 1.0; }), false},
      {"entry index past the queue", changed([](json::Value& c) { c["action"]["entryIndex"] = 3; }), false},
      {"command id not text", changed([](json::Value& c) { c["command_id"] = 5; }), false},
      {"entry id not text", changed([](json::Value& c) { c["action"]["queue"]["entries"][1]["entryId"] = 1; }), false},
      {"running set", running_set(), true},
  };
  for (const auto& c : cases) {
    MasterRig rig;
    // A transport of its own suffices, because the function takes it by reference and uses nothing
    // of the rig but the broadcast channel.
    LanTransport transport;
    transport.last_command = c.last;
    auto notice = abort_queue_for_peer(transport, rig.link.broadcast, "lan-3");
    EXPECT_EQ(notice.has_value(), c.aborts) << c.name;
    EXPECT_EQ(rig.lines().size(), c.aborts ? 1u : 0u) << c.name;
    // The remaining checks need a notice, which only the running set yields.
    if (!c.aborts) continue;
    EXPECT_EQ((*notice)["sender_id"], "lan-3");
    EXPECT_EQ((*notice)["entryId"], "q:1");  // the current entry
    // A second peer dropping out during the same set changes nothing.
    EXPECT_FALSE(abort_queue_for_peer(transport, rig.link.broadcast, "lan-4"));
    EXPECT_TRUE(rig.lines().empty());
    // The notice of the first peer stays in place after the second one drops out.
    EXPECT_EQ((*transport.last_command)["queue_abort"]["sender_id"], "lan-3");
  }
}

}  // namespace
}  // namespace gw::local_session
