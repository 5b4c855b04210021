/*
 * Checks the roster comparisons as plain functions, then the cancelling entry points on a bare
 * NativeStartState, then the gate for group commands. Nothing runs a real start: attempts are
 * built by hand and put into the slots, and the gate gets a runner that only notes what it was
 * given. Results are read from the attempts' cancel flags and from that list, which is cleared
 * between stages so that each expectation covers one stage.
 */
#include "native_start/start_attempts.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace gw::native_start {
namespace {

// Readiness is taken as JSON and not as bool, so that a case can pass the text "true" and show
// that it does not count as ready.
json::Value member(std::string id, bool master, json::Value ready, json::Value ready_for = nullptr) {
  return {{"id", std::move(id)}, {"master", master}, {"ready", std::move(ready)}, {"readyFor", std::move(ready_for)}};
}

const json::Value kFor1 = {{"planId", "p"}, {"entryId", "p:1"}};
const json::Value kFor2 = {{"planId", "p"}, {"entryId", "p:2"}};

TEST(RosterChecks, IdentityIsIdsAndMastersSortedAndReadinessIsChecked) {
  // Listed with "b" before "a", so the first case passes only if both lists are sorted before they
  // are compared.
  const json::Value snapshot = json::Value::array({member("b", true, false), member("a", false, true, kFor1)});
  struct Case {
    const char* name;
    json::Value current;
    bool ready;
    bool same_queue;
  };
  // The two checks part in the second case only: "a" is still ready, but for "p:2" instead of
  // "p:1". In the others the basic check already decides, and the stricter one follows it.
  const std::vector<Case> cases = {
      {"same members in another order", json::Value::array({member("a", false, true, kFor1), member("b", true, false)}),
       true, true},
      {"a member's target changed", json::Value::array({member("a", false, true, kFor2), member("b", true, false)}),
       true, false},
      {"a non-master no longer ready", json::Value::array({member("a", false, false, kFor1), member("b", true, false)}),
       false, false},
      {"ready as text", json::Value::array({member("a", false, "true", kFor1), member("b", true, false)}), false,
       false},
      {"a member joined",
       json::Value::array({member("a", false, true, kFor1), member("b", true, false), member("c", false, true, kFor1)}),
       false, false},
      {"a member left", json::Value::array({member("b", true, false)}), false, false},
      {"the master changed", json::Value::array({member("a", true, true, kFor1), member("b", false, true)}), false,
       false},
      {"no list (null)", nullptr, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(roster_ready(snapshot, c.current), c.ready) << c.name;
    EXPECT_EQ(roster_ready_for_same_queue(snapshot, c.current), c.same_queue) << c.name;
  }
  // With no members nobody can be unready, and a null snapshot counts as an empty list. The
  // reverse, a null current list, is refused in the table above.
  EXPECT_TRUE(roster_ready(json::Value::array(), json::Value::array()));
  EXPECT_TRUE(roster_ready(nullptr, json::Value::array()));
  // The 5 is no object, so both its fields read as null. Its missing id sorts as empty text, which
  // puts it ahead of "b".
  EXPECT_EQ(read_peer_fields(json::Value::array({member("b", true, false), 5})),
            json::Value::parse(R"([{"id":null,"master":null},{"id":"b","master":true}])"));
}

// Gives both channels the same roster, so one attempt serves the socket and the LAN cases alike.
std::shared_ptr<GroupStartAttempt> attempt(std::string command_id, std::string socket_id, std::uint64_t operation,
                                           json::Value roster = json::Value::array()) {
  auto a = std::make_shared<GroupStartAttempt>();
  a->command_id = std::move(command_id);
  a->socket_id = std::move(socket_id);
  a->lan_operation = operation;
  a->lan_participants = roster;
  a->socket_participants = roster;
  return a;
}

TEST(StartAttempts, CancelEntryPointsTouchOnlyTheAttemptsOfTheirChannel) {
  const json::Value roster = json::Value::array({member("m", true, false), member("a", false, true, kFor1)});
  // Here "a" has moved from "p:1" to "p:2", which is neither what the snapshot held nor the
  // start's own "p:3".
  const json::Value moved_on = json::Value::array({member("m", true, false), member("a", false, true, kFor2)});
  // The start's own entry, which the snapshot's report had not reached yet.
  const json::Value caught_up =
      json::Value::array({member("m", true, false),
                          member("a", false, true, {{"planId", "p"}, {"entryId", "p:3"}, {"queuePrepared", true}})});
  struct Case {
    const char* name;
    std::function<void(NativeStartState&)> act;
    bool confirmed_cancelled;
    bool pending_cancelled;
  };
  // A null list ends both attempts, because it can't show that the room is unchanged. In the last
  // case the same null does nothing: operation 6 is not the attempts' 5, so their roster is never
  // looked at.
  const std::vector<Case> cases = {
      {"LAN operation of both", [](NativeStartState& s) { cancel_lan_starts(s, 5); }, true, true},
      {"another LAN operation", [](NativeStartState& s) { cancel_lan_starts(s, 6); }, false, false},
      {"socket of both", [](NativeStartState& s) { cancel_socket_starts(s, "s1"); }, true, true},
      {"another socket", [](NativeStartState& s) { cancel_socket_starts(s, "s2"); }, false, false},
      {"room roster unchanged", [&](NativeStartState& s) { recheck_socket_starts(s, "s1", roster); }, false, false},
      {"room target moved on", [&](NativeStartState& s) { recheck_socket_starts(s, "s1", moved_on); }, false, true},
      {"room member now ready for the start's entry",
       [&](NativeStartState& s) { recheck_socket_starts(s, "s1", caught_up); }, false, false},
      {"LAN member now ready for the start's entry", [&](NativeStartState& s) { recheck_lan_starts(s, 5, caught_up); },
       false, false},
      {"room without participants", [](NativeStartState& s) { recheck_socket_starts(s, "s1", nullptr); }, true, true},
      {"LAN target moved on", [&](NativeStartState& s) { recheck_lan_starts(s, 5, moved_on); }, false, true},
      {"LAN list of another operation", [](NativeStartState& s) { recheck_lan_starts(s, 6, nullptr); }, false, false},
  };
  for (const Case& c : cases) {
    NativeStartState state;
    auto confirmed = attempt("ui:1", "s1", 5, roster);
    auto pending = attempt("ui:2", "s1", 5, roster);
    // All three fields must match what a member reports, which is why the caught-up roster also
    // carries queuePrepared as true. The confirmed attempt needs no target, since its check
    // ignores readyFor.
    pending->ready_target = native_group::QueueReadyFor{"p", "p:3", true};
    *state.confirmed.lock() = confirmed;
    *state.pending.lock() = pending;
    c.act(state);
    EXPECT_EQ(confirmed->cancel.is_cancelled(), c.confirmed_cancelled) << c.name;
    EXPECT_EQ(pending->cancel.is_cancelled(), c.pending_cancelled) << c.name;
    // The slot must still hold the same object: these functions only set the flag and leave the
    // removal to others.
    EXPECT_EQ(*state.pending.lock(), pending) << c.name << ": cancelled, never removed";
  }
}

// The id goes into the message and the action stays separate, because the gate reads command_id
// from the one and cancelledStart from the other.
native_group::GroupCommandHandling command(std::string kind, std::string endpoint, std::string id,
                                           json::Value action = json::Value::object()) {
  return {std::move(kind), std::move(endpoint), {{"type", "command"}, {"command_id", id}}, std::move(action), {}, {}};
}

TEST(CommandGating, RunsNowDefersAtMostTwoDropsOrCancels) {
  NativeStartState state;
  auto a = attempt("ui:5", "s1", 7);
  *state.pending.lock() = a;
  std::vector<std::string> ran;
  // Writes kind, id and the action's "n", which tells apart commands with the same id. Without an
  // "n" the entry ends in a slash, as in "lan/ui:5/".
  auto run = [&ran](native_group::GroupCommandHandling h) {
    ran.push_back(h.kind + "/" + h.message["command_id"].get<std::string>() + "/" + h.action.value("n", std::string()));
  };

  run_or_defer_group_command(state, command("lan", "8", "ui:5"), run);  // another LAN operation
  run_or_defer_group_command(state, command("ws", "s2", "ui:5"), run);  // another socket
  // 4 is lower than 5, so this does not supersede the start, and since the id differs it has no
  // reason to wait.
  run_or_defer_group_command(state, command("ws", "s1", "ui:4"), run);  // an older command of the socket
  // The endpoint equals the attempt's LAN operation, yet only the kinds "ws" and "lan" can belong
  // to a start, so it passes straight through.
  run_or_defer_group_command(state, command("bluetooth", "7", "ui:5"), run);
  EXPECT_EQ(ran, (std::vector<std::string>{"lan/ui:5/", "ws/ui:5/", "ws/ui:4/", "bluetooth/ui:5/"}));
  ran.clear();

  // Endpoint "7" is the attempt's LAN operation in decimal, so all three belong to the pending
  // start. Two are kept and the third is dropped, which shows only after the start fires.
  for (const char* n : {"first", "second", "third"}) {
    run_or_defer_group_command(state, command(std::string("lan"), "7", "ui:5", {{"n", n}}), run);
  }
  EXPECT_TRUE(ran.empty());
  // Releases the waiting commands in the order they arrived, on this thread, before the call
  // returns.
  fire_start_attempt(*a);
  EXPECT_EQ(ran, (std::vector<std::string>{"lan/ui:5/first", "lan/ui:5/second"}));
  ran.clear();
  // The attempt is still in the pending slot, but it has fired, so its own command no longer
  // waits. It comes over the socket this time, which is as much the start's connection as the LAN
  // was.
  run_or_defer_group_command(state, command("ws", "s1", "ui:5", {{"n", "after"}}), run);
  EXPECT_EQ(ran, (std::vector<std::string>{"ws/ui:5/after"}));
  ran.clear();

  // A newer command of the same prefix supersedes the start, and runs since its id differs.
  auto b = attempt("ui:5", "s1", 7);
  *state.pending.lock() = b;
  run_or_defer_group_command(state, command("ws", "s1", "ui:6"), run);
  EXPECT_TRUE(b->cancel.is_cancelled());
  EXPECT_EQ(ran, (std::vector<std::string>{"ws/ui:6/"}));
  ran.clear();

  // The group cancelled this very start: the start ends and its command is dropped.
  auto c = attempt("ui:5", "s1", 7);
  *state.pending.lock() = c;
  run_or_defer_group_command(state, command("lan", "7", "ui:5", {{"cancelledStart", "ui:5"}}), run);
  EXPECT_TRUE(c->cancel.is_cancelled());
  EXPECT_TRUE(ran.empty());

  // Deferred commands of a start cancelled before it fired are dropped.
  auto d = attempt("ui:9", "s1", 7);
  *state.pending.lock() = d;
  run_or_defer_group_command(state, command("ws", "s1", "ui:9"), run);
  d->cancel.cancel();
  // Firing a cancelled attempt still sets the flag and empties the queue; it just runs nothing.
  fire_start_attempt(*d);
  EXPECT_TRUE(ran.empty());
  EXPECT_TRUE(d->confirm_hooks.lock()->fired);

  // With the slot empty there is no start to wait for, so the id that was held back a moment ago
  // now runs at once.
  state.pending.lock()->reset();
  run_or_defer_group_command(state, command("ws", "s1", "ui:9"), run);
  EXPECT_EQ(ran, (std::vector<std::string>{"ws/ui:9/"}));
}

}  // namespace
}  // namespace gw::native_start
