/*
 * The first two tests feed the pure functions with tables of cases: confirmation windows for the
 * agreement, engine statuses for the report. The third runs the whole exchange on a rig with
 * recording links, a manual native clock and an engine callback that answers at a fixed time. It
 * checks what reached each transport and the engine, then repeats the call with a window of
 * another run and expects silence.
 */
#include "native_group/transition_exchange.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "native_group/plan/group_fields.h"
#include "native_group/plan/group_plan_fixtures.h"
#include "native_group/testing/recording_links.h"

namespace gw::native_group {
namespace {

using native_group_plan::testing::entry;
using native_group_plan::testing::make_plan;
using native_group_plan::testing::to_json;
using native_group_plan::testing::transport_on;

// Six entries, so that entry 3, where the engine stands in these tests, has a next entry and one
// beyond it. The expectations rely on entry ids "p:0" to "p:5" and tracks "t0" to "t5".
const GroupQueuePlan kTransitionPlan =
    make_plan({entry("t0"), entry("t1"), entry("t2"), entry("t3"), entry("t4"), entry("t5")}, true, "p");

// Each permit's key also becomes a required participant, in the order given, so the first pair is
// the reference that agreed_transition compares with. The validities are separate, which lets a
// case leave some out or name a participant that is not required.
group_confirmation::GroupConfirmationWindow window_with(std::vector<std::pair<std::string, Permit>> permits,
                                                        std::vector<std::pair<std::string, double>> valid) {
  group_confirmation::GroupConfirmationWindow w;
  w.run_id = "ui:1";
  w.plan_id = "p";
  w.confirmed = true;
  for (const auto& [key, permit] : permits) {
    w.required.push_back(key);
    w.permits[key] = permit;
  }
  for (const auto& [key, v] : valid) w.confirmations[key] = v;
  return w;
}

TEST(TransitionExchange, AgreedTransitionNeedsEveryRequiredMemberOnOneEntryWithin100Ms) {
  // The reference permit: entry 4 at instant 1000. The cases move one field of the second
  // participant away from it.
  const Permit a{"p:4", 4, 1000.0};
  struct Case {
    const char* name;
    group_confirmation::GroupConfirmationWindow window;
    std::optional<double> valid_until;
  };
  // The tolerance includes its limit: 1100 against 1000 still agrees, 1100.5 does not. In the
  // first case the result must be 4200, the earlier validity, although the reference participant
  // offers 5000.
  const std::vector<Case> cases = {
      {"instants 100 ms apart",
       window_with({{"lan:5", a}, {"ws:s1", {"p:4", 4, 1100.0}}}, {{"lan:5", 5000}, {"ws:s1", 4200}}), 4200},
      {"instants 100.5 ms apart", window_with({{"lan:5", a}, {"ws:s1", {"p:4", 4, 1100.5}}}, {{"lan:5", 5000}}),
       std::nullopt},
      {"another entry", window_with({{"lan:5", a}, {"ws:s1", {"p:5", 5, 1000.0}}}, {{"lan:5", 5000}}), std::nullopt},
      {"one validity is enough", window_with({{"lan:5", a}, {"ws:s1", a}}, {{"ws:s1", 3000}}), 3000},
      {"no validity", window_with({{"lan:5", a}}, {}), std::nullopt},
      {"no required member", window_with({}, {{"lan:5", 5000}}), std::nullopt},
  };
  for (const Case& c : cases) {
    auto agreed = agreed_transition(c.window);
    // Fatal on purpose: the lines below dereference both optionals, which needs them to be set
    // together.
    ASSERT_EQ(agreed.has_value(), c.valid_until.has_value()) << c.name;
    if (agreed) {
      EXPECT_EQ(agreed->valid_until, *c.valid_until) << c.name;
      // The permit must equal the first participant's exactly, even where the second one named
      // 1100.
      EXPECT_EQ(agreed->permit, a) << c.name;
    }
  }
  // window_with gives every required participant a permit, so the case of a required one without a
  // permit has to be made by erasing it afterwards.
  auto missing = window_with({{"lan:5", a}, {"ws:s1", a}}, {{"lan:5", 5000}});
  missing.permits.erase("ws:s1");
  EXPECT_FALSE(agreed_transition(missing));
}

TEST(TransitionExchange, TheReportNamesTheEntryTheEngineIsReadyFor) {
  // Generation 7 and plan "p" are what a status must repeat to be accepted; the base status below
  // does, and each refused case breaks one condition.
  GroupBinding binding{7, "ROOM", {}, "ui:1", to_json(kTransitionPlan)};
  const json::Value message = {{"command_id", "ui:1"}, {"action", transport_on(kTransitionPlan, 3, 0, true, 1000)}};
  const json::Value base = {{"generation", 7}, {"planId", "p"}, {"entryIndex", 3}, {"trackId", "t3"}};
  // Later keys overwrite those of the base, so a case lists only what differs. Nothing can be
  // removed this way, which is why the case without a generation spells out its whole status.
  auto with = [&](json::Value extra) {
    json::Value s = base;
    s.update(extra);
    return s;
  };
  struct Case {
    const char* name;
    json::Value status;
    std::optional<std::uint64_t> entry;
  };
  // The pending case carries prepared entry 5, which alone would be refused as too far; the
  // expected 3 shows that a pending transition makes the prepared index irrelevant. The last case
  // is consistent in itself, entry 2 with track "t2", and is refused only because the command
  // starts at entry 3.
  const std::vector<Case> cases = {
      {"standing on entry 3", base, 3},
      {"entry 4 prepared", with({{"preparedEntryIndex", 4}}), 4},
      {"entry 5 prepared: too far", with({{"preparedEntryIndex", 5}}), std::nullopt},
      {"transition pending", with({{"preparedEntryIndex", 5}, {"transitionPending", true}}), 3},
      {"preparing", with({{"preparing", true}}), std::nullopt},
      {"a set-list error", with({{"setlistError", "x"}}), std::nullopt},
      {"another generation", with({{"generation", 8}}), std::nullopt},
      {"no generation", json::Value{{"planId", "p"}, {"entryIndex", 3}, {"trackId", "t3"}}, std::nullopt},
      {"another track", with({{"trackId", "t2"}}), std::nullopt},
      {"before the command's entry", with({{"entryIndex", 2}, {"trackId", "t2"}}), std::nullopt},
  };
  for (const Case& c : cases) {
    auto report = transition_report(binding, message, c.status);
    ASSERT_EQ(report.has_value(), c.entry.has_value()) << c.name;
    if (report) {
      EXPECT_EQ(report->entryIndex, *c.entry) << c.name;
      EXPECT_EQ(report->entryId, "p:" + std::to_string(*c.entry)) << c.name;
      EXPECT_EQ(report->runId, "ui:1") << c.name;
    }
  }
}

// A group state wired to both recording links and a manual clock at 10000, with each engine call
// kept in audio. The default member initializers run before the constructor's body, so the links
// exist when the environment is filled.
class ExchangeRig {
 public:
  ExchangeRig() {
    lan->set_operation(5);
    GroupEnvironment env;
    // The callback holds a pointer to the rig, so the rig has to stay where it is while the group
    // can still call the engine.
    env.audio = [this](std::string_view name, json::Value argument) -> Result<json::Value> {
      std::lock_guard l(mu);
      audio.push_back({std::string(name), argument});
      // The engine clock stands still at 250, far from the native 10000, so a permit sent without
      // conversion would show up at once.
      if (name == "clock") return json::Value{{"nowMs", 250.0}};
      return json::Value::object();
    };
    env.clock = clock;
    env.lan = lan;
    env.live = live;
    group = std::make_shared<NativeGroupState>(std::move(env));
    // Held to the end of the constructor, while the three registrations are written. Bluetooth is
    // among them although the exchange sends nothing over it.
    auto data = group->lock();
    data->transports["lan"] = {"5", "ROOM"};
    data->transports["ws"] = {"s1", "ROOM"};
    data->transports["bluetooth"] = {"b", "ROOM"};
  }
  std::shared_ptr<clock::ManualClock> clock = std::make_shared<clock::ManualClock>(10000.0);
  std::shared_ptr<testing::RecordingLanLink> lan = std::make_shared<testing::RecordingLanLink>();
  std::shared_ptr<testing::RecordingLiveLink> live = std::make_shared<testing::RecordingLiveLink>();
  std::shared_ptr<NativeGroupState> group;
  std::mutex mu;
  std::vector<std::pair<std::string, json::Value>> audio;
};

TEST(TransitionExchange, ReportsOverEveryTransportAndPermitsOnTheEngineClock) {
  ExchangeRig rig;
  GroupBinding binding{7, "ROOM", {}, "ui:1", to_json(kTransitionPlan)};
  const json::Value message = {{"command_id", "ui:1"}, {"action", transport_on(kTransitionPlan, 3, 0, true, 1000)}};
  const json::Value status = {{"generation", 7}, {"planId", "p"}, {"entryIndex", 3}, {"trackId", "t3"}};
  // Taken from the same projection the exchange uses, so the reference instant is exactly on time
  // for entry 4 and the second participant's 50 ms stay within the tolerance.
  const double at = *native_group_plan::projected_entry_start_ms(message, 4);
  {
    // The inner scope releases the group lock before the exchange below, which takes it itself.
    auto data = rig.group->lock();
    data->confirmation_windows["ROOM"] =
        window_with({{"lan:5", {"p:4", 4, at}}, {"ws:s1", {"p:4", 4, at + 50}}}, {{"lan:5", 11000}, {"ws:s1", 12000}});
  }
  rig.live->fail("enqueue_outgoing", "Подключение WS закрыто или переполнено");  // does not keep the LAN's report back
  report_transition_and_permit(*rig.group, binding, message, status);

  // The report names entry 3 while the permit names entry 4: the status shows no prepared entry,
  // so this member reports where it stands, whereas the permit follows the confirmations.
  const json::Value report = {{"runId", "ui:1"}, {"planId", "p"}, {"entryId", "p:3"}, {"entryIndex", 3}};
  json::Value ws = report;
  ws["type"] = "transition_ready";
  ASSERT_EQ(rig.live->calls_named("enqueue_outgoing").size(), 1u);
  EXPECT_EQ(rig.live->calls_named("enqueue_outgoing")[0].payload, ws);
  ASSERT_EQ(rig.lan->calls_named("send_transition_ready").size(), 1u);
  EXPECT_EQ(rig.lan->calls_named("send_transition_ready")[0].payload, report);
  EXPECT_EQ(rig.lan->calls_named("send_transition_ready")[0].endpoint, "5");
  // Exactly two engine calls are expected, the clock first, because the permit's validity depends
  // on its reading.
  ASSERT_EQ(rig.audio.size(), 2u);
  EXPECT_EQ(rig.audio[0].first, "clock");
  EXPECT_EQ(rig.audio[1].first, "permitNext");
  // 11000 on the native clock, read at 10000 while the engine read 250.
  EXPECT_EQ(rig.audio[1].second,
            (json::Value{{"entryIndex", 4}, {"generation", 7}, {"planId", "p"}, {"validUntil", 1250.0}}));

  // A window of another run gives neither report nor permit.
  rig.lan->clear();
  // Both logs are emptied so that the checks below see only the second exchange.
  rig.audio.clear();
  // The lock is a temporary that ends with this statement, so the next call can take it.
  // Everything else in the window still fits, which leaves the run id as the sole reason for the
  // silence.
  rig.group->lock()->confirmation_windows["ROOM"].run_id = "ui:0";
  report_transition_and_permit(*rig.group, binding, message, status);
  EXPECT_TRUE(rig.lan->calls().empty());
  EXPECT_TRUE(rig.audio.empty());
}

}  // namespace
}  // namespace gw::native_group
