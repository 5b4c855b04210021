/*
 * Checks the transition rule, the storing of reports and the confirmation of a start against a
 * hand-driven clock. The transition table calls confirmed_transition on records built in place,
 * the report test goes through record_transition_ready on a rig, and the fixture runs
 * confirm_start on a whole session state that shares its link with the rig. Tests therefore change
 * the command through rig.link and read the outcome from the rig's peer lines and sink events.
 */
#include "local_session/commands/start_confirmation.h"

#include <gtest/gtest.h>

#include "local_session/commands/master_test_rig.h"

namespace gw::local_session {
namespace {

using namespace std::chrono_literals;
using native_group_plan::testing::entry;
using native_group_plan::testing::make_plan;
using testing::MasterRig;

// A round base keeps the expected times readable: entry 1 of a command starting now is due at
// 1010000.
constexpr double kConfirmNow = 1'000'000;
// Ten-second entries without breaks: entry n starts n × 10 s after the command's executeAt.
const native_group::GroupQueuePlan kConfirmQueue =
    make_plan({entry("t0", 10), entry("t1", 10), entry("t2", 10), entry("t3", 10), entry("t4", 10)}, true, "q");

// The id "run:1" is also the default run of report() and of the fixture's confirm(), so the three
// fit together unless a test names another run.
json::Value command(double execute_at, std::uint64_t index = 0,
                    const native_group::GroupQueuePlan& plan = kConfirmQueue) {
  json::Value action = native_group_plan::testing::transport_on(plan, index, 0, true, execute_at);
  action["type"] = "transport";
  return {{"type", "command"}, {"action", std::move(action)}, {"command_id", "run:1"}};
}

// Queue id "q" and entry id "q:n" follow the ids of kConfirmQueue, so a default report matches a
// command built from that plan.
native_group::TransitionReady report(std::uint64_t n, std::string run = "run:1") {
  return {std::move(run), "q", "q:" + std::to_string(n), n};
}

// Writes the reports straight into the map instead of recording them, which lets a case pose
// arrival times in the future or from someone who sent nothing. The master is a participant in
// each case; peers come on top.
json::Value transition_at(double now, const std::map<std::string, std::pair<std::uint64_t, double>>& reports,
                          double execute_at, const native_group::GroupQueuePlan& plan = kConfirmQueue,
                          std::vector<std::string> peers = {}) {
  LanTransport t;
  t.last_command = command(execute_at, 0, plan);
  ParticipantMap participants;
  participants.emplace("lan-master", master_participant("M"));
  for (auto& id : peers) participants.emplace(id, LanParticipant{id, id});
  for (const auto& [id, r] : reports) t.transition_reports[id] = TransitionReport{report(r.first), r.second};
  return confirmed_transition(t, participants, now);
}

TEST(TransitionRule, Table) {
  const double t1 = kConfirmNow + 10'000;  // entry 1's planned start when the command starts now
  struct Case {
    std::string name;
    double now;
    std::map<std::string, std::pair<std::uint64_t, double>> reports;  // id -> (entry, received at)
    std::vector<std::string> peers;
    std::string transition;  // JSON text, "null" for none
  };
  // executeAt is 1000000 plus the 10000 ms of entry 0, printed as a floating-point number.
  const std::string to1 = R"({"entryId":"q:1","entryIndex":1,"executeAt":1010000.0})";
  // Limits are tested in pairs, the last accepted value next to a refused one: 3500 and 3600 ms
  // ahead, 100 and 101 ms behind, reports 700 and 701 ms old.
  const Case cases[] = {
      {"group of one", t1 - 1000, {{"lan-master", {1, t1 - 1000}}}, {}, to1},
      {"3.5 s ahead", t1 - 3500, {{"lan-master", {1, t1 - 3500}}}, {}, to1},
      {"3.6 s ahead", t1 - 3600, {{"lan-master", {1, t1 - 3600}}}, {}, "null"},
      {"100 ms behind", t1 + 100, {{"lan-master", {1, t1 + 100}}}, {}, to1},
      {"101 ms behind", t1 + 101, {{"lan-master", {1, t1 + 101}}}, {}, "null"},
      {"report 700 ms old", t1 - 1000, {{"lan-master", {1, t1 - 1700}}}, {}, to1},
      {"report 701 ms old", t1 - 1000, {{"lan-master", {1, t1 - 1701}}}, {}, "null"},
      {"report from the future", t1 - 1000, {{"lan-master", {1, t1 - 999}}}, {}, "null"},
      {"a participant without report", t1 - 1000, {{"lan-master", {1, t1 - 1000}}}, {"lan-1"}, "null"},
      {"smallest entry wins", t1 - 1000, {{"lan-master", {2, t1 - 1000}}, {"lan-1", {1, t1 - 1000}}}, {"lan-1"}, to1},
      {"current entry gives none", kConfirmNow + 100, {{"lan-master", {0, kConfirmNow}}}, {}, "null"},
      {"no reports", t1 - 1000, {}, {}, "null"},
  };
  for (const auto& c : cases) {
    // Comparing the written JSON checks the three fields and the null result in the same way.
    EXPECT_EQ(json::write(transition_at(c.now, c.reports, kConfirmNow, kConfirmQueue, c.peers)), c.transition)
        << c.name;
  }
  // A looping entry on the way makes the planned start unknown.
  const auto looping = make_plan({entry("t0", 10, 0, 1, 0, 2.0), entry("t1", 10)}, true, "q");
  // Time and report equal those of the first case, so the loop in entry 0 is the only reason for
  // null.
  EXPECT_EQ(transition_at(t1 - 1000, {{"lan-master", {1, t1 - 1000}}}, kConfirmNow, looping), nullptr);
}

TEST(TransitionReports, StoredWhenTheyFitTheCommand) {
  MasterRig rig;
  rig.add_peer("lan-1");
  // Without a command there is nothing to match the report against, so it is dropped although
  // lan-1 is listed.
  record_transition_ready(rig.link, "lan-1", report(2), kConfirmNow);  // no command yet
  EXPECT_TRUE(rig.link.transport->lock()->transition_reports.empty());
  rig.link.transport->lock()->last_command = command(kConfirmNow);

  record_transition_ready(rig.link, "lan-1", report(3), kConfirmNow);
  record_transition_ready(rig.link, "lan-1", report(2), kConfirmNow + 5);            // an earlier entry of the same run
  record_transition_ready(rig.link, "lan-9", report(1), kConfirmNow);                // not a participant
  record_transition_ready(rig.link, "lan-master", report(1, "run:0"), kConfirmNow);  // another run
  auto reports = rig.link.transport->lock()->transition_reports;
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports["lan-1"].report.entryIndex, 3u);
  // Still the arrival time of entry 3: the dropped report for entry 2, which came 5 ms later, must
  // not refresh it.
  EXPECT_EQ(reports["lan-1"].received_at, kConfirmNow);
  // A later entry replaces both the report and its time.
  record_transition_ready(rig.link, "lan-1", report(4), kConfirmNow + 9);
  EXPECT_EQ(rig.link.transport->lock()->transition_reports["lan-1"].received_at, kConfirmNow + 9);
}

// A master session at operation 4 whose link is a copy of the rig's; the copy shares the transport
// and participants, so changes made through rig.link reach confirm_start. The clock must be
// declared before state, because members are built in declaration order and state takes the clock.
class ConfirmStartTest : public ::testing::Test {
 protected:
  ConfirmStartTest() : state(LanEnvironment{.clock = clock}) {
    state.operation.store(4);
    *state.slot.lock() = ActiveSession{{}, rig.link, rt::CancellationToken()};
  }
  Status confirm(std::string_view run = "run:1") { return confirm_start(state, 4, run); }

  std::shared_ptr<clock::ManualClock> clock = std::make_shared<clock::ManualClock>(kConfirmNow);
  MasterRig rig;
  LocalSessionState state;
};

TEST_F(ConfirmStartTest, FirstConfirmationNeedsLeadThenRenewalsKeepItAlive) {
  EXPECT_EQ(confirm().error_text(), "Старт LAN ещё не опубликован");
  // 199 ms of lead is one short of the 200 that a first confirmation needs; the next command has
  // exactly 200.
  rig.link.transport->lock()->last_command = command(kConfirmNow + 199);
  EXPECT_EQ(confirm().error_text(), "Подтверждение общего запуска опоздало");
  rig.link.transport->lock()->last_command = command(kConfirmNow + 200);
  EXPECT_EQ(confirm("run:2").error_text(), "Подтверждение относится к отменённому или другому запуску");
  // The operation is compared before the command is looked at, so a stale session number fails
  // even with the right run.
  EXPECT_EQ(confirm_start(state, 5, "run:1").error_text(), "Подключение LAN изменилось");

  ASSERT_TRUE(confirm().ok());
  auto lines = rig.lines();
  ASSERT_EQ(lines.size(), 1u);
  // The transition is null because nobody has reported yet; validUntil is 1000000 + 1500.
  EXPECT_EQ(lines[0],
            R"({"planId":"q","runId":"run:1","transition":null,"type":"start_confirmed","validUntil":1001500.0})");
  auto events = rig.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(json::write(events[0]), lines[0]);
  // The confirmation is also kept in the stored command, where the renewals below look for it.
  EXPECT_EQ((*rig.last_command())["confirmation"], events[0]);

  // Now 1001499, one millisecond before the first confirmation lapses. The renewal is valid until
  // 1002999, so the further 1600 ms, to 1003099, miss it.
  clock->advance(1499ms);  // past executeAt: a renewal does not look at it again
  ASSERT_TRUE(confirm().ok());
  clock->advance(1600ms);
  EXPECT_EQ(confirm().error_text(), "Связь с группой потеряна. После подключения подготовьте сет-лист заново.");

  (*rig.link.transport->lock()->last_command)["queue_abort"] = json::Value::object();
  // The abort is checked before the lapse, so the text changes although the confirmation has
  // expired as well.
  EXPECT_EQ(confirm().error_text(), "Подтверждение относится к отменённому или другому запуску");
}

TEST_F(ConfirmStartTest, CarriesTheTransitionEveryoneIsReadyFor) {
  rig.link.transport->lock()->last_command = command(kConfirmNow + 200);
  ASSERT_TRUE(confirm().ok());
  // Steps of 1000 ms stay inside the 1500 ms validity, so each renewal finds its predecessor
  // alive. The loop ends at 1009000, and entry 1 is due at 1010200.
  for (int renewal = 0; renewal < 9; ++renewal) {  // every second until entry 1 is 1200 ms ahead
    clock->advance(1000ms);
    ASSERT_TRUE(confirm().ok()) << renewal;
  }
  record_transition_ready(rig.link, "lan-master", report(1), clock->native_now_ms());
  ASSERT_TRUE(confirm().ok());
  auto lines = rig.lines();
  // One first confirmation, nine renewals and the one that carries the transition.
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines.back(), R"({"planId":"q","runId":"run:1","transition":{"entryId":"q:1","entryIndex":1,)"
                          R"("executeAt":1010200.0},"type":"start_confirmed","validUntil":1010500.0})");
}

// The operation still matches, so the failure comes from the slot: a peer's link and an empty slot
// give the same text.
TEST_F(ConfirmStartTest, OnlyTheMasterConfirms) {
  *state.slot.lock() = ActiveSession{
      {}, PeerLink{rt::unbounded_channel<std::string>().first, std::make_shared<PoisonMutex<bool>>(true)}, {}};
  EXPECT_EQ(confirm().error_text(), "Мастер LAN отключён");
  state.slot.lock()->reset();
  EXPECT_EQ(confirm().error_text(), "Мастер LAN отключён");
}

}  // namespace
}  // namespace gw::local_session
