/*
 * Drives the start agreement through its public calls, with a real session state around the master
 * rig and a clock that the tests move by hand. Each test prepares a start, advances the clock to
 * an edge of a time window, and checks either the error text or what reached the lines, the events
 * and the agreement. Other cases use a wrong operation number or turn the device into a peer,
 * which shows which check answers first.
 */
#include "local_session/commands/start_commands.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "local_session/commands/master_test_rig.h"

namespace gw::local_session {
namespace {

using namespace std::chrono_literals;
using native_group_plan::testing::entry;
using native_group_plan::testing::make_plan;
using testing::action_of;
using testing::MasterRig;

// Only the entry index and the playing flag vary in the tests, over the same two-entry queue.
const native_group::GroupQueuePlan kStartQueue = make_plan({entry("t0", 100), entry("t1", 100)}, true, "q");
constexpr double kStartNow = 1'000'000;

json::Value on_entry(std::uint64_t index, bool playing) {
  json::Value t = native_group_plan::testing::transport_on(kStartQueue, index, 0, playing, kStartNow);
  t["type"] = "transport";
  return t;
}

// A master session at operation 1 on a clock that moves only when told.
class StartAgreementTest : public ::testing::Test {
 protected:
  StartAgreementTest() : state(LanEnvironment{.clock = clock}) {
    // Tests pass operation 1 to match this; any other number stands for a session that has changed
    // since.
    state.operation.store(1);
    *state.slot.lock() = ActiveSession{{}, rig.link, rt::CancellationToken()};
    // The last command already sits on entry 0, paused. Starting entry 0 therefore keeps the
    // entry, whereas entry 1 would need the participants to be ready for it.
    rig.link.transport->lock()->last_command =
        json::Value{{"type", "command"}, {"action", on_entry(0, false)}, {"command_id", "run:0"}};
    (void)rig.lines();
  }

  // Replaces the session but leaves the operation at 1, so later calls pass the operation check
  // and fail, or succeed, on the role alone.
  void become_peer() {
    *state.slot.lock() = ActiveSession{
        {}, PeerLink{rt::unbounded_channel<std::string>().first, std::make_shared<PoisonMutex<bool>>(true)}, {}};
  }
  Status prepare(std::string_view id, const json::Value& action = on_entry(0, true)) {
    return prepare_start(state, 1, action_of(action), id);
  }
  // Returns a copy taken under the lock, so it does not follow later changes.
  StartAgreement agreement() { return rig.link.transport->lock()->agreement; }

  // Has to be declared before `state`, whose initialiser uses it: members are initialised in the
  // order of their declaration.
  std::shared_ptr<clock::ManualClock> clock = std::make_shared<clock::ManualClock>(kStartNow);
  MasterRig rig;
  LocalSessionState state;
};

TEST_F(StartAgreementTest, PrepareRules) {
  EXPECT_EQ(prepare_start(state, 2, action_of(on_entry(0, true)), "s:1").error_text(), "Подключение группы изменилось");
  EXPECT_EQ(prepare("s:1", on_entry(0, false)).error_text(), "некорректный запрос согласования запуска");
  // A plain "play" passes the transport check but has no queue to agree on.
  EXPECT_EQ(prepare("s:1", "play").error_text(), "некорректный запрос согласования запуска");
  EXPECT_EQ(prepare("", on_entry(0, true)).error_text(), "некорректный запрос согласования запуска");
  // The transport check comes first.
  EXPECT_EQ(prepare("s:1", on_entry(1, true)).error_text(), "участники ещё не готовы к этой записи очереди");

  ASSERT_TRUE(prepare("s:1").ok());
  EXPECT_TRUE(prepare("s:1").ok());  // the same request again
  EXPECT_EQ(prepare("s:2").error_text(), "другой запуск уже согласуется");
  auto other = on_entry(0, true);
  // The id stays "s:1" and one field changes, which is enough to make it a different start.
  other["position"] = 1;
  EXPECT_EQ(prepare("s:1", other).error_text(), "другой запуск уже согласуется");
  clock->advance(2999ms);
  EXPECT_EQ(prepare("s:2").error_text(), "другой запуск уже согласуется");
  clock->advance(1ms);
  EXPECT_TRUE(prepare("s:2").ok());  // the first one's 3000 ms are over
  EXPECT_EQ(agreement().prepared->command_id, "s:2");
  // "s:2" was prepared at 1,003,000, and its own 3000 ms run from there to 1,006,000.
  EXPECT_EQ(agreement().prepared->deadline, kStartNow + 3000 + 3000);

  // A start id the fence holds as stale.
  rig.link.transport->lock()->fence.observe("s:9");
  // "s:2" is still prepared at this point, so this text also shows that the fence is asked before
  // the pending start is.
  EXPECT_EQ(prepare("s:3").error_text(), "команда запуска устарела");

  become_peer();
  EXPECT_EQ(prepare("s:9").error_text(), "это устройство не является локальным мастером");
}

TEST_F(StartAgreementTest, CommitLeadWindow) {
  struct Case {
    double lead;
    std::string error;
  };
  // Both limits belong to the window: 200 and 1000 pass, while 199 and 1001 fall just outside.
  for (const Case& c : {Case{199, "срок согласованного запуска устарел"}, Case{200, ""}, Case{1000, ""},
                        Case{1001, "срок согласованного запуска устарел"}}) {
    // The number in the id rises with each case, as a lower one could be refused as stale after an
    // earlier start was applied.
    const std::string id = "s:" + std::to_string(static_cast<int>(c.lead));
    ASSERT_TRUE(prepare(id).ok()) << c.lead;
    const double now = clock->native_now_ms();
    Status committed = commit_start(state, 1, id, now + c.lead);
    if (c.error.empty()) {
      ASSERT_TRUE(committed.ok()) << c.lead << ": " << committed.error_text();
      EXPECT_EQ((*rig.last_command())["action"]["executeAt"], now + c.lead);
      EXPECT_TRUE(agreement().agreed->released);  // applied, and kept
      // The transport counts as busy up to the agreed instant, not just until the command is sent.
      EXPECT_EQ(agreement().busy_until, now + c.lead);
    } else {
      EXPECT_EQ(committed.error_text(), c.error) << c.lead;
      (void)cancel_start(state, 1, id);
    }
    // Five seconds exceed both the longest lead of 1000 ms and the 3000 ms that a prepared start
    // lasts.
    clock->advance(5s);  // past any start instant
  }
}

TEST_F(StartAgreementTest, CommitAppliesAndEchoesTheStart) {
  ASSERT_TRUE(prepare("s:1").ok());
  (void)rig.events();
  ASSERT_TRUE(commit_start(state, 1, "s:1", kStartNow + 500).ok());
  auto lines = rig.lines();
  ASSERT_EQ(lines.size(), 1u);  // same entry as before: no readiness reset
  EXPECT_TRUE(lines[0].ends_with(R"("command_id":"s:1","type":"command"})"));
  auto events = rig.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["native_clock"], true);
  // A second commit finds nothing prepared.
  EXPECT_EQ(commit_start(state, 1, "s:1", kStartNow + 500).error_text(), "согласование запуска отменено или устарело");

  // An expired prepare cannot be committed.
  ASSERT_TRUE(prepare("s:2").ok());
  clock->advance(3000ms);
  // The lead of 500 ms is inside the window, so the refusal comes from the expired preparation
  // alone.
  EXPECT_EQ(commit_start(state, 1, "s:2", clock->native_now_ms() + 500).error_text(),
            "согласование запуска отменено или устарело");
}

TEST_F(StartAgreementTest, CancelForgetsOnlyWhatIsNotSent) {
  EXPECT_TRUE(cancel_start(state, 1, "nothing").ok());
  ASSERT_TRUE(prepare("s:1").ok());
  // Cancelling a different id reports success and leaves "s:1" prepared.
  EXPECT_TRUE(cancel_start(state, 1, "s:2").ok());
  EXPECT_TRUE(agreement().prepared);
  EXPECT_TRUE(cancel_start(state, 1, "s:1").ok());
  EXPECT_FALSE(agreement().prepared);

  // Committed by the front end: applied already, so it stays.
  ASSERT_TRUE(prepare("s:3").ok());
  ASSERT_TRUE(commit_start(state, 1, "s:3", kStartNow + 300).ok());
  EXPECT_TRUE(cancel_start(state, 1, "s:3").ok());
  EXPECT_TRUE(agreement().agreed);

  // Committed for group coordination: not sent yet, so a cancel drops it.
  clock->advance(1s);
  ASSERT_TRUE(prepare("s:4").ok());
  ASSERT_TRUE(commit_group_start(state, 1, "s:4", clock->native_now_ms() + 300).ok());
  // This flag is the whole difference from "s:3" above: the cancel drops an agreed start only
  // while it is false.
  EXPECT_FALSE(agreement().agreed->released);
  EXPECT_TRUE(cancel_start(state, 1, "s:4").ok());
  EXPECT_FALSE(agreement().agreed);

  EXPECT_EQ(cancel_start(state, 7, "s:4").error_text(), "Подключение группы изменилось");
  become_peer();
  // Operation 1 is current again, and a peer has nothing to forget, so this succeeds where the
  // line with operation 7 failed.
  EXPECT_TRUE(cancel_start(state, 1, "s:4").ok());
}

TEST_F(StartAgreementTest, GroupCommitThenReleaseOnce) {
  // Nothing is prepared yet, but the operation is compared first and decides the answer.
  EXPECT_EQ(commit_group_start(state, 2, "s:1", kStartNow + 500).error_text(), "Подключение LAN изменилось");
  ASSERT_TRUE(prepare_start_for_group(state, 1, on_entry(0, true), "s:1").ok());
  // The unreadable action leaves the prepared "s:1" untouched, so the commit that follows still
  // finds it.
  EXPECT_EQ(prepare_start_for_group(state, 1, "pause", "s:1").error_text(),
            "data did not match any variant of untagged enum TransportAction");
  ASSERT_TRUE(commit_group_start(state, 1, "s:1", kStartNow + 500).ok());
  EXPECT_TRUE(rig.lines().empty());  // agreed, not sent

  clock->advance(300ms);  // 200 ms of lead left: released once
  ASSERT_TRUE(release_agreed_start(state, 1, "s:1").ok());
  EXPECT_EQ(rig.lines().size(), 1u);
  // Time has not moved and 200 ms are still left, so it is the `released` flag that refuses the
  // second call.
  EXPECT_EQ(release_agreed_start(state, 1, "s:1").error_text(), "согласованный старт отменён или его срок устарел");

  ASSERT_TRUE(prepare_start_for_group(state, 1, on_entry(0, true), "s:2").ok());
  ASSERT_TRUE(commit_group_start(state, 1, "s:2", clock->native_now_ms() + 500).ok());
  clock->advance(301ms);  // 199 ms left
  // "s:2" was never released, so here only the missing millisecond counts.
  EXPECT_EQ(release_agreed_start(state, 1, "s:2").error_text(), "согласованный старт отменён или его срок устарел");

  become_peer();
  EXPECT_EQ(release_agreed_start(state, 1, "s:1").error_text(), "Локальный мастер отключён");
  // The instant is already past as well, but the role is checked before the agreement looks at it.
  EXPECT_EQ(commit_group_start(state, 1, "s:1", kStartNow).error_text(), "Локальный мастер отключён");
  EXPECT_EQ(session_participants(state, 1).error().text, "Локальный мастер отключён");
}

TEST_F(StartAgreementTest, ParticipantsAndStartTransportForGroupCoordination) {
  auto list = session_participants(state, 1);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->code, "1234");
  // No peer was added to the rig, so the master is alone in the list.
  ASSERT_EQ(list->participants.size(), 1u);
  EXPECT_EQ(list->participants[0]["id"], "lan-master");
  EXPECT_EQ(session_participants(state, 3).error().text, "Подключение LAN изменилось");

  ASSERT_TRUE(prepare("s:1").ok());
  apply_start_transport(state, 1, "s:1", "stop", "stop:1");
  // The pending start is dropped before the stop goes out.
  EXPECT_FALSE(agreement().prepared);
  auto lines = rig.lines();
  ASSERT_EQ(lines.size(), 2u);  // the readiness target moved to none, then the command
  EXPECT_EQ(lines[1], R"({"action":"stop","command_id":"stop:1","type":"command"})");

  apply_start_transport(state, 1, "s:1", "pause", "stop:2");  // not an action: nothing goes out
  apply_start_transport(state, 2, "s:1", "stop", "stop:3");   // another operation: nothing
  EXPECT_TRUE(rig.lines().empty());
}

TEST(CancelStart, WithoutSessionAndOnAPoisonedSlot) {
  // No session is open and the operation counter is still at its initial value, so 0 passes the
  // comparison.
  LocalSessionState state;
  EXPECT_TRUE(cancel_start(state, 0, "lan-1").ok());
  EXPECT_TRUE(cancel_start(state, 0, "lan-1").ok());  // nothing left to forget is no failure
  try {
    auto guard = state.slot.lock();
    // The guard is destroyed while the exception unwinds, and that is what marks the slot as
    // poisoned.
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {}
  // The poisoned lock is reported before the operation or the role is looked at.
  EXPECT_EQ(cancel_start(state, 0, "lan-1").error_text(), "local session state poisoned");
}

}  // namespace
}  // namespace gw::local_session
