#include "app/application.h"

#include <gtest/gtest.h>

#include "ab_host/ab_host_core.h"
#include "app/testing/no_power.h"
#include "local_session/state/local_session_state.h"
#include "midi/midi_core.h"
#include "native_group/native_group_state.h"
#include "native_live_socket/native_socket_state.h"
#include "native_start/native_start_state.h"

namespace gw::app {
namespace {

std::unique_ptr<Application> make_app(std::shared_ptr<const clock::Clock> clock = nullptr) {
  ApplicationSettings settings;
  settings.engine_start.sweep_temp_files = false;
  settings.clock = std::move(clock);
  auto app =
      Application::create(settings, std::make_shared<testing::NoPower>(), std::make_shared<platform::FakeOpener>());
  EXPECT_TRUE(app.ok()) << app.error_text();
  return std::move(app).value();
}

TEST(Application, StartUpRegistersSevenStatesAndSetupTheEighth) {
  auto app = make_app();
  const auto& s = *app->states();
  EXPECT_TRUE(s.try_state<ab_host::AbHostCore>());
  EXPECT_TRUE(s.try_state<midi::MidiCore>());
  EXPECT_TRUE(s.try_state<audio::AudioEngine>());
  EXPECT_TRUE(s.try_state<local_session::LocalSessionState>());
  EXPECT_TRUE(s.try_state<native_group::NativeGroupState>());
  EXPECT_TRUE(s.try_state<native_start::NativeStartState>());
  EXPECT_TRUE(s.try_state<native_live_socket::NativeSocketState>());
  EXPECT_FALSE(s.try_state<stage_power::StagePowerState>());

  ASSERT_TRUE(app->setup().ok());
  auto power = s.try_state<stage_power::StagePowerState>();
  ASSERT_TRUE(power);
  EXPECT_EQ(power->perform(true).error_text(), "no power here");

  // A second setup keeps the registered worker and stops its own.
  ASSERT_TRUE(app->setup().ok());
  EXPECT_EQ(s.try_state<stage_power::StagePowerState>(), power);
  EXPECT_TRUE(power->perform(false).ok());
}

TEST(Application, OnlyTheFinalExitStopsTheStagePowerWorker) {
  auto app = make_app();
  app->on_run_event(shell::RunEvent::Exit);  // before setup: nothing to stop
  ASSERT_TRUE(app->setup().ok());
  auto power = app->states()->state<stage_power::StagePowerState>();
  app->on_run_event(shell::RunEvent::Ready);
  app->on_run_event(shell::RunEvent::ExitRequested);
  EXPECT_TRUE(power->perform(false).ok());
  app->on_run_event(shell::RunEvent::Exit);
  EXPECT_EQ(power->perform(false).error_text(), "Power worker stopped");
}

TEST(Application, CommandsReachTheRegisteredStates) {
  auto app = make_app();
  std::optional<shell::Answer> answer;
  auto inv = shell::Invocation::create("local_session_cancel_start", json::Value{{"operation", 1}, {"commandId", "c"}},
                                       [&](shell::Answer a) { answer = std::move(a); });
  ASSERT_TRUE(app->handle_invoke(inv));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->text, "Подключение группы изменилось");
}

// The live sockets are the group's "ws" link, and what a socket reports about its room changes the group.
// A computer whose clock is set differently.
class FarClock final : public clock::Clock {
 public:
  clock::Instant now() const override { return clock::now(); }
  double native_now_ms() const override { return clock::native_now_ms() + 3.6e6; }
};

// The LAN session, the group and the live sockets hand instants to each other in native time: they must
// all go by the one clock the program was given, or a start agreed on one is missed on another.
TEST(Application, TheLanSessionTheGroupAndTheLiveSocketsShareTheProgramsClock) {
  auto given = std::make_shared<FarClock>();
  auto app = make_app(given);
  EXPECT_EQ(app->states()->state<local_session::LocalSessionState>()->env().clock.get(), given.get());
  EXPECT_EQ(app->states()->state<native_group::NativeGroupState>()->env().clock.get(), given.get());
  EXPECT_EQ(app->states()->state<native_live_socket::NativeSocketState>()->env()->clock.get(), given.get());
}

TEST(Application, TheLiveSocketsAndTheGroupReachEachOther) {
  auto app = make_app();
  auto group = app->states()->state<native_group::NativeGroupState>();
  auto sockets = app->states()->state<native_live_socket::NativeSocketState>();
  EXPECT_EQ(group->env().live.get(), static_cast<native_group::LiveGroupLink*>(sockets.get()));
  EXPECT_EQ(group->env().live->enqueue_outgoing("none", json::Value::object()).error_text(), "Подключение WS закрыто");

  auto& hooks = *sockets->env()->hooks;
  hooks.start_group_worker("s1", "123456");
  {
    auto data = group->lock();
    ASSERT_TRUE(data->transports.contains("ws"));
    EXPECT_EQ(data->transports.at("ws").endpoint, "s1");
    EXPECT_EQ(data->transports.at("ws").code, "123456");
  }
  hooks.apply_group_state("other");  // another socket's end leaves this one registered
  EXPECT_TRUE(group->lock()->transports.contains("ws"));
  hooks.apply_group_state("s1");
  EXPECT_FALSE(group->lock()->transports.contains("ws"));

  // A command for a group this member is not bound to comes back to the page through the group.
  hooks.start_group_worker("s1", "123456");
  std::vector<json::Value> shown;
  hooks.prepare_scheduled_start(
      "s1", json::Value{{"type", "command"}, {"command_id", "c1"}, {"action", {{"playing", false}}}},
      json::Value{{"playing", false}}, nullptr, [&](json::Value v) { shown.push_back(std::move(v)); });
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["command_id"], "c1");
  hooks.apply_group_state("s1");
}

}  // namespace
}  // namespace gw::app
