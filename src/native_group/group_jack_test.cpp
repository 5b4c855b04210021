// A bound two-song automatic queue on a JACK dummy server, prepared natively through the engine's
// operations: confirmed by the LAN stand-in, the first song starts at the agreed instant and the second at
// its planned one; left without confirmations, the window expires, the engine's future is failed and the
// failure goes round the transports.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/engine/engine_state.h"
#include "audio/setlist/testing/setlist_jack_rig.h"
#include "native_group/binding.h"
#include "native_group/confirmation.h"
#include "native_group/group_worker.h"
#include "native_group/queue_failures.h"
#include "native_group/testing/group_messages.h"
#include "native_group/testing/group_rig.h"
#include "native_group/transports.h"

namespace gw::native_group {
namespace {

using json::Value;
using namespace native_group::testing;
using native_group_plan::testing::entry;
using native_group_plan::testing::make_plan;
using native_group_plan::testing::to_json;
using namespace std::chrono_literals;
using audio::testing::kStartRigRate;

constexpr double kSeconds = 1.0;
constexpr double kBreak = 0.25;
constexpr double kLeadMs = 1300;  // from the command to its start: room for the confirmation and preparation
const GroupQueuePlan kPlan =
    make_plan({entry("a", kSeconds, 0, 1, kBreak), entry("b", kSeconds, 0, 1, kBreak)}, true, "p");

// The worker's next-entry permit as the group's transition exchange gives it: the first required member's
// transition of a confirmed, live window, its validity moved onto the engine clock.
void permit_from_window(NativeGroupState& group, const GroupBinding& binding, const Value&, const Value&) {
  std::optional<Permit> permit;
  double valid_until = 0;
  {
    auto data = group.lock();
    auto w = data->confirmation_windows.find(binding.code);
    if (w == data->confirmation_windows.end() || !w->second.confirmed || w->second.is_expired(group.native_now()) ||
        w->second.required.empty()) {
      return;
    }
    const std::string& first = w->second.required.front();
    auto p = w->second.permits.find(first);
    if (p == w->second.permits.end()) return;
    permit = p->second;
    valid_until = w->second.confirmations.at(first);
  }
  const double t0 = group.native_now();
  auto clock = group.audio("clock");
  const double t1 = group.native_now();
  if (!clock || !(*clock)["nowMs"].is_number()) return;
  (void)group.audio("permitNext", {{"generation", *binding.prepared_generation},
                                   {"planId", binding.queue["id"]},
                                   {"entryIndex", permit->entryIndex},
                                   {"validUntil", valid_until + (*clock)["nowMs"].get<double>() - (t0 + t1) * 0.5}});
}

class GroupOnJack : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  // A fresh server, engine and group with the queue's set list loaded and bound.
  void open() {
    group.reset();
    jack.reset();
    play_at = Value();
    replies.clear();
    shown.clear();
    auto opened = audio::setlist::testing::open_setlist_rig(256, {kSeconds, kSeconds}, kBreak);
    ASSERT_TRUE(opened.ok()) << opened.error_text();
    jack = std::move(opened).value();
    for (auto& song : jack->songs) song["groupPlanId"] = "p";
    group = std::make_unique<GroupRig>(
        std::make_unique<TestEngine>(jack->start->engine, jack->midi), false,
        [](GroupEnvironment& env) { env.report_transition_and_permit = permit_from_window; });
    group->engine->set_hook("playAt", [this](Value a, const TestEngine::Real& real) {
      play_at = a;
      return real(std::move(a));
    });

    // The front end loads the queue's set list natively, then binds the group to it.
    auto loaded = group->engine->run("setlist", {{"songs", jack->songs}, {"applyCurrent", true}});
    ASSERT_TRUE(loaded.ok()) << loaded.error_text();
    attach_lan_transport(*group->group, 7, "ROOM");
    auto bound = group->runtime->block_on(bind_group(group->group, "ROOM", to_json(kPlan), jack->songs,
                                                     (*loaded)["generation"].get<std::uint64_t>(), std::nullopt));
    ASSERT_TRUE(bound.ok() && bound.value().ok());
  }
  void TearDown() override {
    group.reset();
    jack.reset();
  }

  // The group's automatic start of the queue, through the confirmation gate.
  void start_queue() {
    execute_at = group->group->native_now() + kLeadMs;
    const Value command = group_command(kPlan, "s:1", 0, execute_at);
    handle_group_command_closure(*group->group, {"lan", "7", command, command["action"],
                                                 [this](Value v) {
                                                   std::lock_guard l(mu);
                                                   replies.push_back(std::move(v));
                                                 },
                                                 [this](Value v) {
                                                   std::lock_guard l(mu);
                                                   shown.push_back(std::move(v));
                                                 }});
  }
  // The LAN master's confirmation of the start, carrying the transition to the second entry when asked.
  void confirm(bool with_transition, bool over_ws_too = false) {
    Value c = confirmation("s:1", "p", group->group->native_now() + 1500);
    if (with_transition) c["transition"] = {{"entryId", "p:1"}, {"entryIndex", 1}, {"executeAt", execute_at + 1250}};
    if (over_ws_too) handle_confirmation(*group->group, "ws", "sock", c);
    handle_confirmation(*group->group, "lan", "7", std::move(c));
  }
  static Value group_queue_failure_notice() {
    return {{"type", "queue_aborted"},
            {"runId", "s:1"},
            {"planId", "p"},
            {"entryId", "p:0"},
            {"message", std::string(kQueueAbortedText)},
            {"sender_id", "lan-master"}};
  }
  bool replied() {
    std::lock_guard l(mu);
    return !replies.empty();
  }
  audio::EngineState& st() { return jack->st(); }

  std::unique_ptr<audio::setlist::testing::SetlistRig> jack;
  std::unique_ptr<GroupRig> group;
  Value play_at;
  double execute_at = 0;
  std::mutex mu;
  std::vector<Value> replies;
  std::vector<Value> shown;
};

// What the recording shows of the two songs: empty when each was heard from its planned instant, else what
// was heard instead.
std::string heard_mismatch(const std::vector<audio::setlist::testing::HeardRun>& runs, double planned_a) {
  std::string heard = "songs heard:";
  for (const auto& run : runs) heard += " " + std::to_string(run.song);
  if (runs.size() != 2 || runs[0].song != 0 || runs[1].song != 1) return heard;
  const double frame_ms = 1000.0 / kStartRigRate;
  const double tolerance = 2 * 256 * frame_ms + 1;
  const double planned[] = {planned_a, planned_a + (kSeconds + kBreak) * 1000.0};
  std::string late;
  for (std::size_t i = 0; i < 2; ++i) {
    // The instant the song's first frame sounded, or would have after a late wake-up made up for.
    const double heard_ms = runs[i].first_ms - runs[i].first_frame * frame_ms;
    if (std::abs(heard_ms - planned[i]) > tolerance) {
      late += " song " + std::to_string(i) + " at " + std::to_string(heard_ms) + " ms, planned " +
              std::to_string(planned[i]) + " ms;";
    }
  }
  return late;
}

// A loaded machine can make the engine's stream miss cycles or hold its render thread back, so that a song
// is heard late or cut: the recording gets three tries, and a fault of the group or the engine misses all three.
TEST_F(GroupOnJack, AConfirmedQueueStartsAtTheAgreedInstantAndHandsOverAtThePlannedOne) {
  std::string tries;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) {
      open();
      ASSERT_FALSE(HasFatalFailure());
    }
    const std::uint64_t underruns = st().output.underrun_counter.load();
    jack->start->capture->start();
    start_queue();
    std::atomic<bool> renewing{true};
    std::thread renewals([&] {
      while (renewing.load()) {
        confirm(true);
        std::this_thread::sleep_for(300ms);  // the renewal's own pace, not a wait in the test
      }
    });
    const bool prepared = audio::testing::wait_until([&] { return replied(); }, 20s);
    const bool ended =
        prepared && audio::testing::wait_until([&] { return audio::setlist::testing::last_song_ended(st(), 2); }, 20s);
    renewing.store(false);
    renewals.join();
    jack->start->capture->stop();
    ASSERT_TRUE(prepared);
    ASSERT_TRUE(ended) << "the second song did not end; set-list error: "
                       << st().setlist.setlist_error.read().value_or("none");

    {
      std::lock_guard l(mu);
      ASSERT_EQ(replies.size(), 1u);
      EXPECT_EQ(json::write(replies[0]),
                R"({"ready":true,"readyFor":{"entryId":"p:0","planId":"p","queuePrepared":true},"type":"ready"})");
      ASSERT_EQ(shown.size(), 1u);
      EXPECT_TRUE(shown[0]["native_applied"].is_number_unsigned());
    }
    EXPECT_EQ(group->engine->count("playAt"), 1u);
    // Each engine step of the preparation was followed by the currency check: nothing superseded it.
    EXPECT_EQ(group->group->snapshot().binding->prepared_command_id, "s:1");

    const auto runs = audio::setlist::testing::heard_runs(*jack->start->capture, st(), {kSeconds, kSeconds});
    const std::string mismatch = heard_mismatch(runs, play_at["deadlineMs"].get<double>());
    if (mismatch.empty()) return;
    tries += " [" + mismatch + " underruns: " + std::to_string(st().output.underrun_counter.load() - underruns) + "]";
    std::printf("the recording did not show the hand-over:%s\n", tries.c_str());
  }
  ADD_FAILURE() << tries;
}

TEST_F(GroupOnJack, AnExpiredWindowFailsTheFutureAndTheFailureGoesRoundOncePerTransportKind) {
  attach_transport(*group->group, "ws", "sock", "ROOM");
  jack->start->capture->start();
  start_queue();
  confirm(false, true);  // and never again: the confirmed window runs out 200 ms into the first song
  ASSERT_TRUE(audio::testing::wait_until([&] { return replied(); }, 20s));
  ASSERT_TRUE(audio::testing::wait_until(
      [&] { return st().setlist.setlist_error.read() == std::optional<std::string>(std::string(kQueueAbortedText)); },
      20s));
  ASSERT_TRUE(group->lan->wait_for([](const auto& calls) { return !calls.empty(); }));
  ASSERT_TRUE(group->live->wait_for([](const auto& calls) { return !calls.empty(); }));
  const auto sent = group->lan->calls_named("deliver_queue_failure");
  EXPECT_EQ(sent[0].payload, (Value{{"runId", "s:1"}, {"planId", "p"}, {"entryId", "p:0"}}));

  // The master's notice comes back through each transport: relayed to the front end once per kind.
  Value notice = group_queue_failure_notice();
  std::atomic<int> lan_relays{0}, ws_relays{0};
  for (int copy = 0; copy < 2; ++copy) {
    handle_queue_failure(*group->group, "lan", "7", notice, [&](Value v) {
      EXPECT_EQ(v, notice);
      ++lan_relays;
    });
    handle_queue_failure(*group->group, "ws", "sock", notice, [&](Value) { ++ws_relays; });
    ASSERT_TRUE(group->quiet());
  }
  EXPECT_EQ(lan_relays.load(), 1);
  EXPECT_EQ(ws_relays.load(), 1);
  const GroupData data = group->group->snapshot();
  EXPECT_EQ(data.queue_failures.at("ROOM").reported_by, (std::set<std::string>{"lan", "ws"}));
  EXPECT_TRUE(undelivered_queue_failures(data).empty());

  // The second song never follows.
  const double after_b = play_at["deadlineMs"].get<double>() + (2 * kSeconds + kBreak) * 1000.0 + 200;
  ASSERT_TRUE(audio::testing::wait_until([&] { return audio::engine_time_ms(st()) > after_b; }, 20s));
  jack->start->capture->stop();
  const auto runs = audio::setlist::testing::heard_runs(*jack->start->capture, st(), {kSeconds, kSeconds});
  ASSERT_FALSE(runs.empty());
  for (const auto& run : runs) EXPECT_EQ(run.song, 0u);
}

}  // namespace
}  // namespace gw::native_group
