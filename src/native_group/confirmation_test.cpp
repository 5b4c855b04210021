/*
 * Checks how confirmations are kept and how they release automatic starts, against a rigged group
 * whose native time stands still. The first fixture feeds handle_confirmation and reads back the
 * kept record, the room's window and its waiters. The second sends commands through
 * handle_group_command_closure, where an automatic start opens a window and waits in it until the
 * required participant confirms. Both work on the state behind the group's lock, so setup blocks
 * release it before the handler under test is called. Time never advances here, so a result
 * depends only on the offsets from kNow.
 */
#include "native_group/confirmation.h"

#include <gtest/gtest.h>

#include <atomic>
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

// The plan id "p" must match the one in the confirmations and windows below. The flag `true` makes
// the plan advance by itself, which is what sends its starts through the gate; the manual plan
// further down passes false.
const GroupQueuePlan kConfirmedPlan = make_plan({entry("a", 2), entry("b", 2)}, true, "p");
constexpr double kNow = 1'000'000.0;  // the rig's native time

class Confirmations : public ::testing::Test {
 protected:
  // Both transports belong to the same room. A participant is named by kind and endpoint together,
  // so the LAN one is "lan:7".
  Confirmations() {
    auto data = rig.group->lock();
    data->transports["lan"] = {"7", "ROOM"};
    data->transports["ws"] = {"sock", "ROOM"};
  }
  // Works on a snapshot and returns a copy of the record, so the result stays valid after the
  // group changes. The key is a participant id such as "lan:7".
  std::optional<Confirmation> kept(const std::string& key) {
    auto data = rig.group->snapshot();
    auto it = data.received_confirmations.find(key);
    if (it == data.received_confirmations.end()) return std::nullopt;
    return it->second;
  }
  GroupRig rig;
};

TEST_F(Confirmations, OnlyPlausibleConfirmationsFromTheRegisteredConnectionAreKept) {
  struct Case {
    std::string name;
    std::string kind, endpoint;
    Value value;
    bool kept;
  };
  // The validity range is open at now and closed at 1600 ms ahead: kNow itself is refused, kNow +
  // 1600 is kept and kNow + 1600.5 is not. The array form puts the plan id before the run id. A
  // transition that is present but unreadable refuses the whole confirmation, while an absent one
  // does not.
  const Case cases[] = {
      {"valid for 1600 ms", "lan", "7", confirmation("s:1", "p", kNow + 1600), true},
      {"valid for 1600.5 ms", "lan", "7", confirmation("s:1", "p", kNow + 1600.5), false},
      {"valid until now", "lan", "7", confirmation("s:1", "p", kNow), false},
      {"already run out", "lan", "7", confirmation("s:1", "p", kNow - 1000), false},
      {"from a replaced socket", "ws", "old", confirmation("s:1", "p", kNow + 500), false},
      {"from an unregistered kind", "bluetooth", "7", confirmation("s:1", "p", kNow + 500), false},
      {"the array form without a transition", "lan", "7", Value{"p", "s:1", kNow + 500}, true},
      {"an array of five", "lan", "7", Value{"p", "s:1", kNow + 500, nullptr, 1}, false},
      {"a transition that does not read", "lan", "7",
       Value{{"runId", "s:1"}, {"planId", "p"}, {"validUntil", kNow + 500}, {"transition", {{"entryId", "p:1"}}}},
       false},
  };
  for (const auto& c : cases) {
    // Emptied for each case, since a record kept by an earlier case would make a refused one look
    // accepted. The lock is a temporary that ends with this statement, before the handler runs.
    rig.group->lock()->received_confirmations.clear();
    handle_confirmation(*rig.group, c.kind, c.endpoint, c.value);
    EXPECT_EQ(kept(participant_id(c.kind, c.endpoint)).has_value(), c.kept) << c.name;
  }
}

TEST_F(Confirmations, ALaterValidityOfTheSameRunReplacesAndReachesTheWindow) {
  {
    auto data = rig.group->lock();
    auto& w = data->confirmation_windows["ROOM"];
    w.run_id = "s:1";
    w.plan_id = "p";
    w.required = {"lan:7"};
    // The deadline lies ahead of kNow, so the window is still live when the confirmations arrive.
    w.deadline = kNow + 1400;
  }
  Value with_permit = confirmation("s:1", "p", kNow + 1000);
  // Unlike the unreadable transition in the test above, this one also carries the entry index and
  // the instant, and it leaves a permit in the window.
  with_permit["transition"] = {{"entryId", "p:1"}, {"entryIndex", 1}, {"executeAt", kNow + 3000}};
  handle_confirmation(*rig.group, "lan", "7", with_permit);
  handle_confirmation(*rig.group, "lan", "7", confirmation("s:1", "p", kNow + 900));  // older: dropped
  EXPECT_EQ(kept("lan:7")->validUntil, kNow + 1000);
  EXPECT_EQ(rig.group->snapshot().confirmation_windows.at("ROOM").permits.count("lan:7"), 1u);

  // A later validity without a transition replaces the record and removes the window's permit.
  Value without = confirmation("s:1", "p", kNow + 1200);
  // An explicit null counts as no transition; it does not make the confirmation unreadable.
  without["transition"] = nullptr;
  handle_confirmation(*rig.group, "lan", "7", without);
  EXPECT_EQ(kept("lan:7")->validUntil, kNow + 1200);
  const auto window = rig.group->snapshot().confirmation_windows.at("ROOM");
  EXPECT_EQ(window.confirmations.at("lan:7"), kNow + 1200);
  EXPECT_EQ(window.permits.count("lan:7"), 0u);
  // Another run always replaces, even with an earlier validity.
  handle_confirmation(*rig.group, "lan", "7", confirmation("s:2", "p", kNow + 100));
  // The validity fell from kNow + 1200 to kNow + 100, so the "later wins" rule holds only between
  // confirmations of one run.
  EXPECT_EQ(kept("lan:7")->runId, "s:2");
}

TEST_F(Confirmations, TheConfirmingOneRunsEveryWaiterOnceInOrder) {
  std::vector<int> ran;
  {
    auto data = rig.group->lock();
    auto& w = data->confirmation_windows["ROOM"];
    w.run_id = "s:1";
    w.plan_id = "p";
    // With a single required participant, one confirmation from "lan:7" is enough to confirm the
    // window.
    w.required = {"lan:7"};
    w.deadline = kNow + 1400;
    for (int i = 0; i < 3; ++i)
      w.waiters.push_back([&ran, i, this] {
        rig.group->snapshot();  // runs with the state lock released
        ran.push_back(i);
      });
  }
  // Valid until kNow + 1500, which reaches past the window's deadline of kNow + 1400. The waiters
  // run inside this call, so `ran` can be read right after it.
  handle_confirmation(*rig.group, "lan", "7", confirmation("s:1", "p", kNow + 1500));
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
  // A later validity, so it is not dropped as old; the count stays at three because the waiters
  // are used up by the first confirmation.
  handle_confirmation(*rig.group, "lan", "7", confirmation("s:1", "p", kNow + 1550));
  EXPECT_EQ(ran.size(), 3u);
}

// The gate: `ready` counts the applications (unbound, an applied automatic run answers "not ready").
class Gate : public ::testing::Test {
 public:
  Gate() { rig.group->lock()->transports["lan"] = {"7", "ROOM"}; }

  // The action is copied out before the message is moved into the closure; a message without one
  // passes a null action. Only readiness replies are counted, and what is relayed is ignored.
  void deliver(Value message, std::string kind = "lan", std::string endpoint = "7") {
    Value action = message.contains("action") ? message["action"] : Value();
    handle_group_command_closure(*rig.group, {std::move(kind), std::move(endpoint), std::move(message),
                                              std::move(action), [this](Value) { ++applied; }, [](Value) {}});
  }
  Value start(const std::string& id, double execute_at = kNow + 1000) {
    return group_command(kConfirmedPlan, id, 0, execute_at);
  }

  // Members are destroyed in reverse order, so this must stay declared before `rig`.
  std::atomic<int> applied{0};  // outlives the rig, whose jobs may still count
  GroupRig rig;
};

TEST_F(Gate, RefusedAutomaticTransitionsChangeNothingButWhatTheLogRecords) {
  struct Case {
    std::string name;
    std::function<void(GroupData&)> setup;
    std::function<Value(Gate&)> message;
    std::string kind, endpoint;
  };
  // Every case sends the same kind of start, which the gate would otherwise take in, with one
  // thing wrong: its connection, its run or one field of its message.
  const Case cases[] = {
      {"an unregistered kind", [](GroupData&) {}, [](Gate& g) { return g.start("s:1"); }, "ws", "7"},
      {"another endpoint", [](GroupData&) {}, [](Gate& g) { return g.start("s:1"); }, "lan", "8"},
      {"a given-up start", [](GroupData& d) { d.abandoned_starts.emplace_back("ROOM", "s:1"); },
       [](Gate& g) { return g.start("s:1"); }, "lan", "7"},
      {"the run of the recorded failure",
       [](GroupData& d) { d.queue_failures["ROOM"] = RecordedQueueFailure{{"s:1", "p", "p:1"}, {}}; },
       [](Gate& g) { return g.start("s:1"); }, "lan", "7"},
      {"no text command id", [](GroupData&) {},
       [](Gate& g) {
         Value m = g.start("s:1");
         m["command_id"] = 1;
         return m;
       },
       "lan", "7"},
      {"no numeric instant", [](GroupData&) {},
       [](Gate& g) {
         Value m = g.start("s:1");
         m["action"]["executeAt"] = "soon";
         return m;
       },
       "lan", "7"},
      {"an empty plan id", [](GroupData&) {},
       [](Gate& g) {
         Value m = g.start("s:1");
         m["action"]["queue"]["id"] = "";
         return m;
       },
       "lan", "7"},
  };
  for (const auto& c : cases) {
    GroupRig& r = rig;
    {
      auto data = r.group->lock();
      *data = GroupData{};
      // Registered again after each reset. Without it every case would be refused for its
      // connection and the other reasons would go untested.
      data->transports["lan"] = {"7", "ROOM"};
      c.setup(*data);
    }
    deliver(c.message(*this), c.kind, c.endpoint);
    const GroupData after = r.group->snapshot();
    EXPECT_EQ(applied.load(), 0) << c.name;
    // A refused start must leave none of the three marks of an accepted one: a window, a raised
    // sequence or a stored message.
    EXPECT_TRUE(after.confirmation_windows.empty()) << c.name;
    EXPECT_EQ(after.command_sequence, 0u) << c.name;
    EXPECT_TRUE(after.stored_messages.empty()) << c.name;
  }

  // A stale start is dropped, but the start its action cancels stays recorded.
  rig.group->lock()->cancelled_starts["ROOM"].admit("s:5", Value::object());
  Value stale = start("s:4");
  stale["action"]["cancelledStart"] = "s:3";
  deliver(stale);
  EXPECT_EQ(applied.load(), 0);
  EXPECT_EQ(rig.group->snapshot().cancelled_starts.at("ROOM").cancelled(), std::deque<std::string>{"s:3"});
}

TEST_F(Gate, StopsAndManualCommandsPassAtOnceEvenOverAnUnknownTransport) {
  // The last argument makes this a stop, which needs no window even though the plan advances by
  // itself.
  deliver(group_command(kConfirmedPlan, "s:1", 0, kNow + 1000, false), "ws", "nowhere");
  Value manual = group_command(make_plan({entry("a", 2)}, false, "m"), "s:2", 0, kNow + 1000);
  deliver(manual);
  // Applied: the stop over an unknown transport is dropped by the application itself, the manual one
  // reaches it (an unbound group shows it to the front end without a readiness reply).
  EXPECT_EQ(rig.group->snapshot().stored_messages.count("ROOM"), 1u);
  EXPECT_TRUE(rig.group->snapshot().confirmation_windows.empty());
}

TEST_F(Gate, AStartWaitsOnItsWindowWhichConfirmsOnceForAtMostTwoWaiters) {
  deliver(start("s:1"));
  GroupData data = rig.group->snapshot();
  ASSERT_EQ(data.confirmation_windows.count("ROOM"), 1u);
  const auto& window = data.confirmation_windows.at("ROOM");
  EXPECT_EQ(window.run_id, "s:1");
  EXPECT_EQ(window.plan_id, "p");
  // Only the LAN transport is registered for the room, so it is the only participant asked to
  // confirm.
  EXPECT_EQ(window.required, std::vector<std::string>{"lan:7"});
  EXPECT_EQ(window.deadline, kNow + 1000);
  // Opening the window already raises the sequence and stores the message, before anything is
  // applied.
  EXPECT_EQ(data.command_sequence, 1u);
  EXPECT_EQ(data.stored_messages.at("ROOM"), stored_message(start("s:1")));
  EXPECT_EQ(window.waiters.size(), 1u);

  deliver(start("s:1"));  // the same start joins: no new window, no new sequence
  deliver(start("s:1"));  // a third waiter is dropped
  data = rig.group->snapshot();
  EXPECT_EQ(data.command_sequence, 1u);
  EXPECT_EQ(data.confirmation_windows.at("ROOM").waiters.size(), 2u);
  EXPECT_EQ(applied.load(), 0);

  handle_confirmation(*rig.group, "lan", "7", confirmation("s:1", "p", kNow + 1100));
  // Two waiters out of three deliveries: the first start and the one repeat that was let in.
  EXPECT_EQ(applied.load(), 2);
}

TEST_F(Gate, AConfirmedLiveWindowAppliesAtOnce) {
  deliver(start("s:1"));
  {
    auto data = rig.group->lock();
    auto& w = data->confirmation_windows.at("ROOM");
    // The waiter of the first delivery is removed, so the count below can come only from the
    // second one.
    w.waiters.clear();
    w.confirmed = true;
    w.confirmations["lan:7"] = kNow + 1100;
  }
  deliver(start("s:1"));
  EXPECT_EQ(applied.load(), 1);
}

TEST_F(Gate, ANewStartReplacesTheWindowAndItsWaitersNeverRun) {
  deliver(start("s:1"));
  deliver(start("s:2", kNow + 1200));
  const GroupData data = rig.group->snapshot();
  EXPECT_EQ(data.confirmation_windows.at("ROOM").run_id, "s:2");
  EXPECT_EQ(data.command_sequence, 2u);
  handle_confirmation(*rig.group, "lan", "7", confirmation("s:2", "p", kNow + 1300));
  // One application, that of "s:2". A count of two would mean the waiter of the replaced window
  // had run as well.
  EXPECT_EQ(applied.load(), 1);
}

TEST_F(Gate, AConfirmationReceivedEarlierOrCarriedInTheMessageOpensAndConfirmsIt) {
  // Received before the window: replayed into it.
  handle_confirmation(*rig.group, "lan", "7", confirmation("s:1", "p", kNow + 1100));
  // The earlier confirmation is kept per participant, so the window finds it on opening and the
  // start is applied within this call.
  deliver(start("s:1"));
  EXPECT_EQ(applied.load(), 1);

  // Carried in the message itself.
  Value carried = start("s:2");
  carried["confirmation"] = confirmation("s:2", "p", kNow + 1100);
  deliver(carried);
  EXPECT_EQ(applied.load(), 2);
}

TEST_F(Gate, AStartTooCloseToItsInstantOpensAnExpiredWindowAndIsDropped) {
  // At 150 ms ahead the window is expired as soon as it opens, yet the start still takes a
  // sequence number and becomes the stored message.
  deliver(start("s:1", kNow + 150));
  const GroupData data = rig.group->snapshot();
  EXPECT_EQ(data.confirmation_windows.count("ROOM"), 1u);
  EXPECT_EQ(data.command_sequence, 1u);
  EXPECT_EQ(data.stored_messages.at("ROOM")["command_id"], "s:1");
  EXPECT_EQ(applied.load(), 0);

  // A window expired by a lost transport drops every later application of its start.
  rig.group->lock()->confirmation_windows.clear();
  deliver(start("s:2"));
  // The flag outlasts everything that follows: neither a repeat of the start nor a confirmation
  // valid until kNow + 1100 brings the window back.
  rig.group->lock()->confirmation_windows.at("ROOM").expired = true;
  deliver(start("s:2"));
  handle_confirmation(*rig.group, "lan", "7", confirmation("s:2", "p", kNow + 1100));
  EXPECT_EQ(applied.load(), 0);
}

}  // namespace
}  // namespace gw::native_group
