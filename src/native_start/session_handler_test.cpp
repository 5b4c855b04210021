/*
 * Feeds hand-made LAN session events to the handler and checks where each one ends up. HandlerRig
 * builds a handler bound to operation 5, RecordingEvents stands in for the front end, and the
 * tests read three places: the emitted events, the group's state and the cancel flags of installed
 * start attempts. An event passes only while the session's current operation is still 5, so
 * changing it on the rig turns the same handler into a stale one. Taking the recorded events also
 * clears them, which lets one test check several stages in turn.
 */
#include "native_start/session_handler.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "native_start/testing/start_rig.h"

namespace gw::native_start {
namespace {

using testing::kEpoch;
using testing::kRoom;
using testing::StartRig;

class RecordingEvents final : public EventEmitter {
 public:
  void emit(std::string_view event, std::string payload) const override {
    std::lock_guard l(mu_);
    emitted_.push_back(std::string(event) + " " + payload);
  }
  // Hands over what was recorded and leaves the list empty in one locked step, so an event is
  // returned by one call only and a later check sees just what came after.
  std::vector<std::string> take() const {
    std::lock_guard l(mu_);
    return std::exchange(emitted_, {});
  }

 private:
  // Mutable because emit is const: the handler holds its emitter through a pointer to const.
  mutable std::mutex mu_;
  mutable std::vector<std::string> emitted_;
};

struct HandlerRig : StartRig {
  HandlerRig() {
    group->worker_running.store(true);  // no worker thread: the test watches the state itself
    // Nor the group's jobs: what they relay later is theirs, not the handler's.
    runtime.shutdown();
    // The operation is fixed when the handler is made. Events carry 5 from here on, whatever
    // operation they arrive with.
    handler = session_message_handler(start, group, events, 5, kRoom);
  }
  // Puts an attempt straight into the confirmed or pending slot without running a start. The
  // returned pointer shares ownership with the slot, so a test can read the cancel flag
  // afterwards. No ready_target is set, so a pending attempt is measured against its roster alone.
  std::shared_ptr<GroupStartAttempt> install(bool confirmed, std::uint64_t operation, json::Value roster) {
    auto a = std::make_shared<GroupStartAttempt>();
    a->command_id = confirmed ? "ui:1" : "ui:2";
    a->socket_id = "s1";
    a->lan_operation = operation;
    a->lan_participants = std::move(roster);
    *(confirmed ? start->confirmed : start->pending).lock() = a;
    return a;
  }
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
  std::function<void(json::Value)> handler;
};

TEST(SessionHandler, StampsStripsAndEmitsOnlyCurrentEvents) {
  HandlerRig rig;
  // The sender's operation 99 is replaced by 5, and the applied markers are removed both at the
  // top level and inside the action, while the playing field beside them stays.
  rig.handler(json::Value::parse(
      R"({"type":"command","command_id":"ui:3","operation":99,"native_applied":5,"action":{"nativeApplied":true,"playing":false}})"));
  rig.handler(json::Value::parse(R"({"type":"recovery_snapshot","message":"m"})"));
  // Only the boolean true marks a command as natively scheduled. The text "true" here and the
  // number 1 below leave it an ordinary command, and a null queue_abort is no abort, so both are
  // emitted.
  rig.handler(json::Value::parse(R"({"type":"command","native_clock":"true","command_id":"ui:4"})"));
  rig.handler(json::Value::parse(R"({"type":"command","native_clock":1,"queue_abort":null})"));
  rig.handler(json::Value::parse(R"({"kind":"no type"})"));
  rig.handler(json::Value::parse(R"([1,2])"));  // not an object: dropped, logged
  rig.handler("text");
  EXPECT_EQ(
      rig.events->take(),
      (std::vector<std::string>{
          R"(local-session-event {"action":{"playing":false},"command_id":"ui:3","operation":5,"type":"command"})",
          R"(local-session-event {"message":"m","operation":5,"type":"recovery_snapshot"})",
          R"(local-session-event {"command_id":"ui:4","native_clock":"true","operation":5,"type":"command"})",
          R"(local-session-event {"native_clock":1,"operation":5,"queue_abort":null,"type":"command"})",
          R"(local-session-event {"kind":"no type","operation":5})"}));

  // Had the handler still acted on the disconnect below, the "lan" transport would be gone, so its
  // presence at the end shows that stale events change no state either.
  rig.lan->set_operation(6);  // a newer join or host: even a confirmation of the old one is ignored
  rig.handler(json::Value::parse(R"({"type":"participants","participants":[]})"));
  rig.handler(json::Value::parse(R"({"type":"start_confirmed","runId":"ui:1","planId":"p","validUntil":0})"));
  rig.handler(json::Value::parse(R"({"type":"disconnected"})"));
  EXPECT_TRUE(rig.events->take().empty());
  EXPECT_TRUE(rig.group->lock()->transports.contains("lan"));
}

TEST(SessionHandler, GroupMessagesGoToTheGroupNotToThePage) {
  HandlerRig rig;
  const double valid_until = kEpoch + 1000;
  // The confirmation is filed under transport and operation, "lan:5", and keeps its validUntil
  // unchanged.
  rig.handler({{"type", "start_confirmed"}, {"runId", "ui:1"}, {"planId", "p"}, {"validUntil", valid_until}});
  rig.handler({{"type", "queue_aborted"}, {"runId", "ui:1"}, {"planId", "p"}, {"entryId", "p:0"}});
  rig.handler({{"type", "command"}, {"command_id", "ui:1"}, {"queue_abort", json::Value::object()}});
  rig.handler({{"type", "command"}, {"command_id", "ui:1"}, {"native_clock", true}, {"action", nullptr}});
  EXPECT_TRUE(rig.events->take().empty());
  auto data = rig.group->snapshot();
  ASSERT_TRUE(data.received_confirmations.contains("lan:5"));
  EXPECT_EQ(data.received_confirmations.at("lan:5").validUntil, valid_until);
}

TEST(SessionHandler, ConnectionAndMembershipChangesEndStartsOfTheirOperation) {
  const json::Value roster =
      json::Value::array({StartRig::participant("lan-master", true), StartRig::participant("lan-2", false, "p:0")});
  // Copies the roster and alters only its second member, since the master at index 0 is never
  // asked for readiness.
  auto list = [&](json::Value ready, json::Value ready_for) {
    json::Value l = roster;
    l[1]["ready"] = std::move(ready);
    l[1]["readyFor"] = std::move(ready_for);
    return json::Value{{"type", "participants"}, {"participants", l}};
  };
  struct Case {
    const char* name;
    json::Value event;
    bool confirmed_cancelled;
    bool pending_cancelled;
    bool lan_attached;
  };
  // Confirmed and pending attempts differ in the third case only: a target moving from "p:0" to
  // "p:1" leaves everybody ready, which is enough for a confirmed start, but the pending one was
  // agreed for "p:0". Losing the connection ends both and also detaches the transport.
  const std::vector<Case> cases = {
      {"same members, all ready", list(true, "p:0"), false, false, true},
      {"a member no longer ready", list(false, "p:0"), true, true, true},
      {"a member ready for another entry", list(true, "p:1"), false, true, true},
      {"reconnecting", {{"type", "reconnecting"}}, true, true, false},
      {"disconnected", {{"type", "disconnected"}}, true, true, false},
  };
  for (const Case& c : cases) {
    HandlerRig rig;
    auto confirmed = rig.install(true, 5, roster);
    auto pending = rig.install(false, 5, roster);
    rig.handler(c.event);
    EXPECT_EQ(confirmed->cancel.is_cancelled(), c.confirmed_cancelled) << c.name;
    EXPECT_EQ(pending->cancel.is_cancelled(), c.pending_cancelled) << c.name;
    EXPECT_EQ(rig.group->lock()->transports.contains("lan"), c.lan_attached) << c.name;
    EXPECT_EQ(rig.events->take().size(), 1u) << c.name << ": still emitted";
  }

  HandlerRig rig;
  // Its operation is 4 while the handler's is 5, so neither the unready roster nor the reconnect
  // may touch it.
  auto elsewhere = rig.install(true, 4, roster);  // issued under another LAN operation
  rig.handler(list(false, "p:0"));
  rig.handler({{"type", "reconnecting"}});
  EXPECT_FALSE(elsewhere->cancel.is_cancelled());
  // Reconnecting took the transport away; this event attaches it again with the operation in
  // decimal as endpoint.
  rig.handler({{"type", "reconnected"}});
  EXPECT_TRUE(rig.group->lock()->transports.contains("lan"));
  EXPECT_EQ(rig.group->lock()->transports.at("lan").endpoint, "5");
}

}  // namespace
}  // namespace gw::native_start
