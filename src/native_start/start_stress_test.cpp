// Starts, cancels, renewals, roster changes and gated commands meeting on several threads.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/runtime.h"
#include "native_group/native_group_state.h"
#include "native_start/group_start.h"
#include "native_start/start_attempts.h"

namespace gw::native_start {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRoom = "123456";

// Channels that agree to everything at once, from any thread.
struct AgreeingLan final : native_group::LanGroupLink {
  // The same operation that the requests, the LAN cancel and the gated commands below use, so they
  // all meet on one session.
  std::uint64_t current_operation() const override { return 5; }
  Status deliver_queue_failure(std::uint64_t, const native_group::QueueFailure&) override { return {}; }
  Status send_transition_ready(std::uint64_t, const native_group::TransitionReady&) override { return {}; }
  Status report_ready(std::uint64_t, const json::Value&) override { return {}; }
  // Names the same room as the live link, with nobody in it. An empty roster always counts as
  // ready, so readiness can't end a start here.
  Result<native_group::SessionParticipants> session_participants(std::uint64_t) override {
    return native_group::SessionParticipants{kRoom, json::Value::array()};
  }
  Status prepare_start_for_group(std::uint64_t, const json::Value&, std::string_view) override { return {}; }
  Status commit_agreed_start(std::uint64_t, std::string_view, double) override { return {}; }
  Status release_agreed_start(std::uint64_t, std::string_view) override { return {}; }
  Status cancel_start(std::uint64_t, std::string_view) override { return {}; }
  Status confirm_start(std::uint64_t, std::string_view) override { return {}; }
  void apply_start_transport(std::uint64_t, std::string_view, const json::Value&, std::string_view) override {}
};

struct AgreeingRoom final : native_group::LiveGroupLink {
  Status enqueue_outgoing(std::string_view, const json::Value&) override { return {}; }
  Result<native_group::LiveReadiness> check_native_readiness(std::string_view) override {
    return native_group::LiveReadiness{kRoom, json::Value::array(), 10.0};
  }
  rt::Task<Result<json::Value>> negotiate_ws_start(std::string, json::Value, std::string, std::string,
                                                   rt::CancellationToken cancel) override {
    // A start that is already cancelled when the negotiation begins ends with this text, one of
    // the endings the test allows.
    if (cancel.is_cancelled()) co_return err("Запуск группы отменён");
    co_return json::Value{{"accepted", true}};
  }
};

struct StressRig {
  StressRig() {
    native_group::GroupEnvironment env;
    env.audio = [](std::string_view, json::Value) -> Result<json::Value> { return json::Value{{"accepted", true}}; };
    env.clock = clock;
    env.runtime = &runtime;
    env.lan = std::make_shared<AgreeingLan>();
    env.live = std::make_shared<AgreeingRoom>();
    group = std::make_shared<native_group::NativeGroupState>(std::move(env));
  }
  // Stops the runtime before any member is destroyed, so no job can still be using the group or
  // the start state.
  ~StressRig() { runtime.shutdown(); }
  GroupStartRequest request(const std::string& id) const {
    json::Value action = {{"playing", true}, {"executeAt", 0.0}, {"entryIndex", 0}, {"queue", queue}};
    return {"s1", 5, id, std::move(action)};
  }
  // Sets up what a start needs from the group: a binding to the room and a confirmation window
  // that is already confirmed. The window is stored under the room, so each round replaces the one
  // of the round before, and its run_id has to be the id of the start that follows.
  void prepare(const std::string& id) {
    auto data = group->lock();
    data->binding = native_group::GroupBinding{7, kRoom, {}, std::nullopt, queue};
    group_confirmation::GroupConfirmationWindow window;
    window.run_id = id;
    window.plan_id = "p";
    window.confirmed = true;
    data->confirmation_windows[kRoom] = window;
  }
  const json::Value queue = json::Value::parse(
      R"({"id":"p","version":1,"autoAdvance":true,"entries":[{"entryId":"p:0","trackId":"t","durationSeconds":60,"startSeconds":0,"rate":1,"breakAfterSec":0}]})");
  std::shared_ptr<clock::ManualClock> clock = std::make_shared<clock::ManualClock>(1'700'000'000'000.0);
  // Declared before the group, which was given a pointer to it, so it is destroyed after the
  // group.
  rt::Runtime runtime;
  std::shared_ptr<native_group::NativeGroupState> group;
  std::shared_ptr<NativeStartState> start = std::make_shared<NativeStartState>();
};

// Measures real time and not the rig's manual clock, which stands still unless the test moves it.
// Gives up after 20 seconds, so a hang becomes a failed check.
bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(GroupStartRaces, StartsCancelsRenewalsAndCommandsNeverDeadlockOrLeaveAStartBehind) {
  StressRig rig;
  // A start may succeed (the empty text) or end by a cancel or a roster change, depending on who
  // wins the race. Any other error text fails the test.
  const std::set<std::string> endings = {"",
                                         "Запуск отменён до общего срока",
                                         "Запуск группы уже отменён",
                                         "Запуск группы отменён",
                                         "Подтверждение группы отменено",
                                         "Состав группы изменился"};
  std::atomic<int> ran{0};
  constexpr int kStarts = 24;
  for (int i = 0; i < kStarts; ++i) {
    const std::string id = "ui:" + std::to_string(i + 1);
    rig.prepare(id);
    auto run = rig.runtime.spawn(run_group_start(rig.start, rig.group, rig.request(id)));
    // The number of yields shifts the moment of the attack from round to round, and the remainder
    // by 3 picks its kind. Round 4, for example, yields 4 times and then cancels by LAN operation,
    // as 4 % 3 is 1.
    std::thread canceller([&, i] {
      for (int k = 0; k < i % 6; ++k) std::this_thread::yield();
      if (i % 3 == 0) cancel_group_start(*rig.start, id);
      if (i % 3 == 1) cancel_lan_starts(*rig.start, 5);
      // An empty list matches the empty roster the links report, so this recheck competes for the
      // slots without having a reason to cancel.
      if (i % 3 == 2) recheck_socket_starts(*rig.start, "s1", json::Value::array());
    });
    // Each of the three commands may run at once, wait for the start or be dropped, depending on
    // how far the start has got.
    std::thread commands([&] {
      for (int k = 0; k < 3; ++k) {
        run_or_defer_group_command(
            *rig.start, {"lan", "5", {{"type", "command"}, {"command_id", id}}, json::Value::object(), {}, {}},
            [&ran](native_group::GroupCommandHandling) { ++ran; });
      }
    });
    // Time moves on until the start has ended either way (bounded).
    std::optional<rt::TaskResult<Status>> outcome;
    // Waits 5 ms of real time per step and moves the manual clock by 100 ms, so a start gets at
    // most 200 steps, or 20 seconds of its own time.
    for (int step = 0; step < 200 && !outcome; ++step) {
      outcome = run.wait_for(5ms);
      if (!outcome) rig.clock->advance(100ms);
    }
    // Both threads are joined before the first ASSERT: a failed one returns from the test, and
    // destroying a thread that is still joinable ends the process.
    canceller.join();
    commands.join();
    ASSERT_TRUE(outcome) << id;
    Status result = std::move(*outcome).into_result().value_or(err("the task failed"));
    EXPECT_TRUE(endings.contains(result ? "" : result.error_text())) << id << ": " << result.error_text();
    // However the start ended, it must have left the pending slot, or the next round's commands
    // would be measured against it.
    EXPECT_FALSE(*rig.start->pending.lock()) << id;
    // Every renewal ends once its start is called off.
    cancel_group_start(*rig.start, id);
    // A renewal waiting on the manual clock can't wake unless time moves, so the clock is advanced
    // after the cancel.
    rig.clock->advance(300ms);
    // Polled because the slot is emptied on another thread. The next round then begins with both
    // slots empty.
    ASSERT_TRUE(eventually([&] { return *rig.start->confirmed.lock() == nullptr; })) << id;
  }
  // Only an upper bound, 3 * 24 = 72, since dropped commands never run; more than that would mean
  // some command ran twice.
  EXPECT_LE(ran.load(), 3 * kStarts);
}

}  // namespace
}  // namespace gw::native_start
