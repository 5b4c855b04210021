#pragma once
// A group for start tests: a manual clock, a runtime of its own, the recording LAN link, a room link
// whose replies a test scripts, and engine operations that only record their names. The group is bound
// to a queue with a prepared generation and reached over "lan" (operation 5) and "ws" (socket "s1").
//
//   StartRig rig;
//   auto run = rig.begin(rig.request("ui:1"));
//   ASSERT_TRUE(rig.wait_until_sleeping());   // the command waits for the instant
//   rig.clock->advance(1000ms);

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/runtime.h"
#include "native_group/native_group_state.h"
#include "native_group/plan/group_plan_fixtures.h"
#include "native_group/testing/recording_links.h"
#include "native_start/group_start.h"
#include "native_start/native_start_state.h"

namespace gw::native_start::testing {

inline constexpr const char* kRoom = "123456";
inline constexpr double kEpoch = 1'700'000'000'000.0;

inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The room's side of the negotiation: each reply kind answers at once (accepted), with a text, or never
// (the wait then ends at the limit the socket keeps: 1 s for "start_prepared", 250 ms for the others, or
// on the token, which wins).
class ScriptedLiveLink final : public native_group::LiveGroupLink, public native_group::testing::CallLog {
 public:
  explicit ScriptedLiveLink(std::shared_ptr<const clock::Clock> clock) : clock_(std::move(clock)) {}

  void set_readiness(Result<native_group::LiveReadiness> r) {
    std::lock_guard l(mu_);
    readiness_ = std::move(r);
  }
  void refuse(const std::string& kind, std::string text) {
    std::lock_guard l(mu_);
    script_[kind] = std::move(text);
  }
  void stay_silent(const std::string& kind) {
    std::lock_guard l(mu_);
    script_[kind] = std::nullopt;
  }

  Status enqueue_outgoing(std::string_view socket_id, const json::Value& message) override {
    return record("enqueue_outgoing", std::string(socket_id), message);
  }
  Result<native_group::LiveReadiness> check_native_readiness(std::string_view socket_id) override {
    (void)record("check_native_readiness", std::string(socket_id), nullptr);
    if (socket_id != "s1") return err("Подключение WS закрыто");
    std::lock_guard l(mu_);
    return readiness_;
  }
  rt::Task<Result<json::Value>> negotiate_ws_start(std::string socket_id, json::Value message,
                                                   std::string expected_kind, std::string,
                                                   rt::CancellationToken cancel) override {
    (void)record("negotiate_ws_start", socket_id, message);
    if (on_negotiate) on_negotiate(expected_kind);
    std::optional<std::optional<std::string>> scripted;
    {
      std::lock_guard l(mu_);
      if (auto it = script_.find(expected_kind); it != script_.end()) scripted = it->second;
    }
    if (cancel.is_cancelled()) co_return err("Запуск группы отменён");
    if (!scripted) co_return json::Value{{"accepted", true}};
    if (*scripted) co_return err(**scripted);
    const auto limit = std::chrono::milliseconds(expected_kind == "start_prepared" ? 1000 : 250);
    if (!co_await rt::until_cancelled(cancel, rt::sleep(*clock_, limit))) co_return err("Запуск группы отменён");
    co_return err("WS не подтвердил запуск вовремя");
  }

  // Runs as each negotiation begins, with its reply kind; set before the start runs.
  std::function<void(const std::string&)> on_negotiate;

  // The "type"s of the messages sent, in order (negotiated and queued).
  std::vector<std::string> sent_types() const {
    std::vector<std::string> out;
    for (const auto& c : calls()) {
      if (c.name != "check_native_readiness") out.push_back(c.payload.value("type", std::string("?")));
    }
    return out;
  }

 private:
  std::shared_ptr<const clock::Clock> clock_;
  std::mutex mu_;
  Result<native_group::LiveReadiness> readiness_ = native_group::LiveReadiness{kRoom, json::Value::array(), 0};
  std::map<std::string, std::optional<std::string>> script_;
};

class StartRig {
 public:
  StartRig() {
    lan->set_operation(5);
    lan->set_participants({kRoom, json::Value::array({participant("lan-master", true)})});
    native_group::GroupEnvironment env;
    env.audio = [this](std::string_view name, json::Value) -> Result<json::Value> {
      std::lock_guard l(mu_);
      audio_calls_.emplace_back(name);
      return json::Value{{"accepted", true}};
    };
    env.clock = clock;
    env.runtime = &runtime;
    env.lan = lan;
    env.live = live;
    group = std::make_shared<native_group::NativeGroupState>(std::move(env));
    auto data = group->lock();
    data->binding = native_group::GroupBinding{7, kRoom, {}, std::nullopt, queue};
    data->transports["lan"] = {"5", kRoom};
    data->transports["ws"] = {"s1", kRoom};
    data->confirmation_windows[kRoom] = confirmed_window("ui:1");
  }
  ~StartRig() { runtime.shutdown(); }

  static json::Value participant(std::string id, bool master, json::Value ready_for = nullptr) {
    return {{"id", std::move(id)}, {"master", master},         {"ready", true}, {"readyFor", std::move(ready_for)},
            {"startProtocol", 4},  {"queueFailureProtocol", 1}};
  }

  // A confirmed window without required participants: it stays valid until replaced.
  static group_confirmation::GroupConfirmationWindow confirmed_window(std::string run_id) {
    group_confirmation::GroupConfirmationWindow window;
    window.run_id = std::move(run_id);
    window.plan_id = "p";
    window.deadline = kEpoch + 1000;
    window.confirmed = true;
    return window;
  }

  GroupStartRequest request(std::string command_id) const {
    json::Value action = native_group_plan::testing::transport_on(plan, 0, 0, true, kEpoch);
    action.erase("confirmationRequired");
    return {"s1", 5, std::move(command_id), std::move(action)};
  }
  rt::TaskHandle<Status> begin(GroupStartRequest r) {
    return runtime.spawn(run_group_start(start, group, std::move(r)));
  }
  static Status finish(rt::TaskHandle<Status>& run) {
    auto outcome = run.wait_for(std::chrono::seconds(20));
    if (!outcome) return err("the start never ended");
    return std::move(*outcome).into_result().value_or(err("the task failed"));
  }

  // Something sleeps on the manual clock (at least `n` waits).
  bool wait_until_sleeping(std::size_t n = 1) {
    return eventually([&] { return clock->waiting() >= n; });
  }

  std::vector<std::string> audio_calls() {
    std::lock_guard l(mu_);
    return audio_calls_;
  }

  const native_group::GroupQueuePlan plan = native_group_plan::testing::make_plan(
      {native_group_plan::testing::entry("t1"), native_group_plan::testing::entry("t2")}, true, "p");
  const json::Value queue = native_group_plan::testing::to_json(plan);
  std::shared_ptr<clock::ManualClock> clock = std::make_shared<clock::ManualClock>(kEpoch);
  rt::Runtime runtime;
  std::shared_ptr<native_group::testing::RecordingLanLink> lan =
      std::make_shared<native_group::testing::RecordingLanLink>();
  std::shared_ptr<ScriptedLiveLink> live = std::make_shared<ScriptedLiveLink>(clock);
  std::shared_ptr<native_group::NativeGroupState> group;
  std::shared_ptr<NativeStartState> start = std::make_shared<NativeStartState>();

 private:
  std::mutex mu_;
  std::vector<std::string> audio_calls_;
};

}  // namespace gw::native_start::testing
