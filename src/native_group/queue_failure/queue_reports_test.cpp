/*
 * Checks the two matching rules and the written form of a failure with tables of cases. Each table
 * row starts from the same matching command, changes one part of the report or the command, and
 * states the wanted answer. The rows therefore show which condition decides, and also where the
 * two rules differ: length limits, the playing flag and an abort matter to one of them and not to
 * the other.
 */
#include "native_group/queue_failure/queue_reports.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace gw::group_queue_failure {
namespace {

using json::Value;
using native_group::QueueFailure;
using native_group::TransitionReady;

// A command standing on entry 1 of the automatic queue "p" whose entries are e0, e1, e2, e0.
Value command(std::function<void(Value&)> change = {}) {
  // The fourth entry has the id "x", so the ids are distinct until a case rewrites one. The change
  // function gets the parsed value and can replace, add or erase parts before the case stores it.
  Value c = json::parse(R"({"command_id":"r","action":{"confirmationRequired":true,"playing":true,"entryIndex":1,
      "queue":{"id":"p","autoAdvance":true,"entries":[{"entryId":"e0"},{"entryId":"e1"},{"entryId":"e2"},{"entryId":"x"}]}}})")
                .value();
  // Calling an empty std::function throws, so the default argument has to be tested first.
  if (change) change(c);
  return c;
}

TEST(FailureMatchesCommand, CurrentOrLaterEntryOfTheRunningAutomaticQueue) {
  // Pairs on both sides of the limits: 64 and 65 bytes for the run id, 128 and 129 for the plan
  // and entry ids.
  const std::string id64(64, 'r'), id65(65, 'r'), id128(128, 'p'), id129(129, 'p');
  struct Case {
    std::string name;
    QueueFailure failure;
    Value command;
    bool want;
  };
  // In the length cases the same long id is put into the command as well, so the ids are equal and
  // only the length can make the answer false. The empty entry id works the same way: entry 2 is
  // given an empty id, and the failure is still refused. The index 1.0 is refused although it
  // equals 1, because a fractional JSON number is not taken as an index.
  const Case cases[] = {
      {"current entry", {"r", "p", "e1"}, command(), true},
      {"later entry", {"r", "p", "x"}, command(), true},
      {"earlier entry", {"r", "p", "e0"}, command(), false},
      {"earlier entry listed again later",
       {"r", "p", "e0"},
       command([](Value& c) { c["action"]["queue"]["entries"][3]["entryId"] = "e0"; }),
       true},
      {"unknown entry", {"r", "p", "e9"}, command(), false},
      {"run id of 64 bytes", {id64, "p", "e1"}, command([&](Value& c) { c["command_id"] = id64; }), true},
      {"run id of 65 bytes", {id65, "p", "e1"}, command([&](Value& c) { c["command_id"] = id65; }), false},
      {"plan id of 128 bytes",
       {"r", id128, "e1"},
       command([&](Value& c) { c["action"]["queue"]["id"] = id128; }),
       true},
      {"plan id of 129 bytes",
       {"r", id129, "e1"},
       command([&](Value& c) { c["action"]["queue"]["id"] = id129; }),
       false},
      {"entry id of 128 bytes",
       {"r", "p", id128},
       command([&](Value& c) { c["action"]["queue"]["entries"][2]["entryId"] = id128; }),
       true},
      {"entry id of 129 bytes",
       {"r", "p", id129},
       command([&](Value& c) { c["action"]["queue"]["entries"][2]["entryId"] = id129; }),
       false},
      {"empty entry id",
       {"r", "p", ""},
       command([](Value& c) { c["action"]["queue"]["entries"][2]["entryId"] = ""; }),
       false},
      {"other run", {"s", "p", "e1"}, command(), false},
      {"other plan", {"r", "q", "e1"}, command(), false},
      {"manual queue", {"r", "p", "e1"}, command([](Value& c) { c["action"]["queue"]["autoAdvance"] = false; }), false},
      {"no auto advance",
       {"r", "p", "e1"},
       command([](Value& c) { c["action"]["queue"].erase("autoAdvance"); }),
       false},
      {"entry index 1.0", {"r", "p", "e1"}, command([](Value& c) { c["action"]["entryIndex"] = 1.0; }), false},
      {"negative entry index", {"r", "p", "e1"}, command([](Value& c) { c["action"]["entryIndex"] = -1; }), false},
      {"entries not a list",
       {"r", "p", "e1"},
       command([](Value& c) { c["action"]["queue"]["entries"] = Value::object(); }),
       false},
      {"an aborted command still matches",
       {"r", "p", "e1"},
       command([](Value& c) { c["queue_abort"] = Value::object(); }),
       true},
      {"playing does not matter", {"r", "p", "e1"}, command([](Value& c) { c["action"]["playing"] = false; }), true},
      {"not an object", {"r", "p", "e1"}, Value::array({command()}), false},
  };
  // The case name is added to the output because the loop shares one expectation among the rows.
  for (const auto& c : cases) EXPECT_EQ(failure_matches_command(c.failure, c.command), c.want) << c.name;
}

TEST(TransitionMatchesCommand, ConfirmedAutomaticQueueAtOrAfterTheCurrentEntry) {
  struct Case {
    std::string name;
    TransitionReady report;
    Value command;
    bool want;
  };
  // Index and id must agree: "e1" at index 2 is refused because entry 2 is "e2", even though "e1"
  // is in the list. Unlike a failure, a transition needs a playing action that requires
  // confirmation, and is refused once "queue_abort" is an object. A run id of 65 bytes passes
  // here, as this rule compares ids without limiting their length.
  const Case cases[] = {
      {"current entry", {"r", "p", "e1", 1}, command(), true},
      {"later entry", {"r", "p", "x", 3}, command(), true},
      {"earlier entry", {"r", "p", "e0", 0}, command(), false},
      {"index past the entries", {"r", "p", "e1", 4}, command(), false},
      {"id differs at that index", {"r", "p", "e1", 2}, command(), false},
      {"queue aborted", {"r", "p", "e1", 1}, command([](Value& c) { c["queue_abort"] = Value::object(); }), false},
      {"queue_abort that is not an object",
       {"r", "p", "e1", 1},
       command([](Value& c) { c["queue_abort"] = true; }),
       true},
      {"not playing", {"r", "p", "e1", 1}, command([](Value& c) { c["action"]["playing"] = false; }), false},
      {"no confirmation required",
       {"r", "p", "e1", 1},
       command([](Value& c) { c["action"].erase("confirmationRequired"); }),
       false},
      {"manual queue",
       {"r", "p", "e1", 1},
       command([](Value& c) { c["action"]["queue"]["autoAdvance"] = false; }),
       false},
      {"other run", {"s", "p", "e1", 1}, command(), false},
      {"other plan", {"r", "q", "e1", 1}, command(), false},
      {"entry index 1.0", {"r", "p", "e1", 1}, command([](Value& c) { c["action"]["entryIndex"] = 1.0; }), false},
      {"no length gate",
       {std::string(65, 'r'), "p", "e1", 1},
       command([](Value& c) { c["command_id"] = std::string(65, 'r'); }),
       true},
      {"no action", {"r", "p", "e1", 1}, Value{{"command_id", "r"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(transition_matches_command(c.report, c.command), c.want) << c.name;
}

TEST(QueueFailureMessage, WrittenWithSortedKeysAndReadBack) {
  const Value m = serialize_queue_failure({"r", "p", "e"});
  // Comparing the whole text fixes the key order as well as the values, so a change of either
  // shows up here.
  EXPECT_EQ(json::write(m), R"({"entryId":"e","planId":"p","runId":"r","type":"queue_failure"})");
  auto back = QueueFailure::from_value(m);
  ASSERT_TRUE(back.ok());
  // Reading the message back must give the same three ids, which ties the writer to
  // QueueFailure::from_value.
  EXPECT_EQ(*back, (QueueFailure{"r", "p", "e"}));
  // Ids go out untrimmed and unchecked.
  EXPECT_EQ(json::write(serialize_queue_failure({" r", "", std::string(200, 'e')})["runId"]), R"(" r")");
}

}  // namespace
}  // namespace gw::group_queue_failure
