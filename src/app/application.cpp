#include "app/application.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "ab_host/ab_host_core.h"
#include "app/commands/audio_commands.h"
#include "app/live_group_hooks.h"
#include "audio/devices/rtaudio_layer.h"
#include "base/runtime.h"
#include "base/thread.h"
#include "local_session/group_link.h"
#include "local_session/state/local_session_state.h"
#include "midi/midi_core.h"
#include "native_audio_driver/native_audio_driver.h"
#include "native_group/native_group_state.h"
#include "native_group/transition_exchange.h"
#include "native_group/transports.h"
#include "native_live_socket/native_socket_state.h"
#include "native_start/native_start_state.h"
#include "native_start/session_handler.h"
#include "native_start/start_attempts.h"
#include "net/system.h"

namespace gw::app {
namespace {

// Registration during start-up: a second value of one type is a start-up failure.
template <class T>
Status manage_at_startup(StateRegistry& states, std::shared_ptr<T> value) {
  if (!states.manage(std::move(value)))
    return err("state " + type_name(typeid(T)) + " is already managed by the application");
  return {};
}

// The group drives the engine only through its native operations, on the states they name, so the group
// state (held by the application's registry) holds no path back to the registry.
native_group::GroupEnvironment group_environment(native_audio_driver::NativeAudioStates states) {
  native_group::GroupEnvironment env;
  env.audio = [states = std::move(states)](std::string_view name, json::Value argument) -> Result<json::Value> {
    GW_TRY(json::OrderedValue answer,
           native_audio_driver::run_native_audio_operation(states, name, std::move(argument)));
    return json::Value::parse(answer.dump());
  };
  return env;
}

// The LAN session on the program's own networks; its events reach the pages through group coordination's
// handler, given once the group exists.
std::shared_ptr<local_session::LocalSessionState> make_local_session(std::shared_ptr<const clock::Clock> clock) {
  local_session::LanEnvironment env;
  if (clock) {
    env.clock = clock;
    // The wall clock moves with the native one, as a device whose system clock is set differently.
    const double shift = clock->native_now_ms() - clock::native_now_ms();
    env.wall_now_ms = [shift] { return clock::epoch_ms(std::chrono::system_clock::now()) + shift; };
  }
  auto io = rt::Runtime::global().executor();
  env.tcp = net::system_tcp(io);
  env.udp = net::system_udp(io);
  env.interfaces = net::system_interfaces();
  return std::make_shared<local_session::LocalSessionState>(std::move(env));
}

// The process ends without running destructors, so its audio and MIDI clients are closed here: a JACK
// server whose active client vanishes mid-cycle waits out its client timeout, stalling every other client.
// Both close at once, and a server that does not answer keeps the process no longer than `limit`.
void close_devices(std::shared_ptr<audio::AudioEngine> engine, std::shared_ptr<midi::MidiCore> midi,
                   std::chrono::milliseconds limit) {
  struct Closing {
    std::mutex mu;
    std::condition_variable done;
    int open = 0;
  };
  auto closing = std::make_shared<Closing>();
  auto close_on_thread = [&](const char* name, std::function<void()> close) {
    {
      std::lock_guard lock(closing->mu);
      ++closing->open;
    }
    auto thread = spawn_thread({.name = name}, [closing, close = std::move(close)] {
      close();
      {
        std::lock_guard lock(closing->mu);
        --closing->open;
      }
      closing->done.notify_all();
    });
    if (!thread) {
      std::lock_guard lock(closing->mu);
      --closing->open;
    }
  };
  close_on_thread("gw-close-audio", [engine = std::move(engine)] { engine->close_outputs(); });
  close_on_thread("gw-close-midi", [midi = std::move(midi)] { midi->close_ports(); });
  std::unique_lock lock(closing->mu);
  if (!closing->done.wait_for(lock, limit, [&] { return closing->open == 0; }))
    log::warn("app", "the audio or MIDI server did not let our clients go in time; ending without them");
}

}  // namespace

// The shell application is built after the states, so events find their pages through this late link.
struct Application::Events final : EventEmitter {
  mutable std::mutex mu;
  shell::PageEvents pages;

  void emit(std::string_view event, std::string payload) const override {
    shell::PageEvents target;
    {
      std::lock_guard lock(mu);
      target = pages;
    }
    target.emit(event, std::move(payload));
  }
};

Application::Application(ApplicationSettings settings, std::shared_ptr<platform::PowerAssertions> power,
                         std::shared_ptr<platform::Opener> opener)
    : settings_(std::move(settings)),
      power_(power ? std::move(power) : std::shared_ptr(platform::make_system_power_assertions(settings_.power))),
      events_(std::make_shared<Events>()),
      states_(std::make_shared<StateRegistry>()),
      app_(states_, events_) {
  // The engine opens outputs on the same layer the listings read, so ids and hosts agree.
  if (!settings_.engine_start.device_layer) settings_.engine_start.device_layer = audio::devices::make_rtaudio_layer();
  auto services = std::make_shared<CommandServices>();
  services->device_layer = std::make_shared<SharedDeviceLayer>(settings_.engine_start.device_layer);
  services->opener = opener ? std::move(opener) : std::shared_ptr(platform::make_system_opener(settings_.opener));
  if (settings_.clock) services->clock = settings_.clock;
  dispatcher_ = std::make_unique<Dispatcher>(app_, std::move(services));
}

Result<std::unique_ptr<Application>> Application::create(ApplicationSettings settings,
                                                         std::shared_ptr<platform::PowerAssertions> power,
                                                         std::shared_ptr<platform::Opener> opener) {
  std::unique_ptr<Application> app(new Application(std::move(settings), std::move(power), std::move(opener)));
  GW_TRY_STATUS(app->register_states());
  return app;
}

Status Application::register_states() {
  StateRegistry& s = *states_;
  auto companion = std::make_shared<ab_host::AbHostCore>(settings_.companion);
  GW_TRY_STATUS(manage_at_startup(s, companion));
  auto midi = std::make_shared<midi::MidiCore>();
  GW_TRY_STATUS(manage_at_startup(s, midi));
  // The audio threads run from here on, before any window exists.
  auto engine = audio::AudioEngine::start(settings_.engine, settings_.engine_start);
  GW_TRY_STATUS(manage_at_startup(s, engine));
  auto session = make_local_session(settings_.clock);
  GW_TRY_STATUS(manage_at_startup(s, session));
  native_group::GroupEnvironment group_env =
      group_environment({std::move(engine), commands::setlist_peers(std::move(midi), std::move(companion))});
  // One native clock for the session, the group and the sockets: they hand instants to each other.
  if (settings_.clock) group_env.clock = settings_.clock;
  group_env.timings = settings_.group_timings;
  group_env.lan = std::make_shared<local_session::SessionGroupLink>(session);
  group_env.report_transition_and_permit = native_group::report_transition_and_permit;
  // The live sockets are the group's "ws" link and call the group through their hooks.
  rt::Runtime& runtime = rt::Runtime::global();
  auto live_hooks = std::make_shared<LiveGroupHooks>();
  auto sockets = std::make_shared<native_live_socket::NativeSocketState>(
      native_live_socket::LiveSocketEnvironment{.connector = net::system_websocket(runtime.executor()),
                                                .clock = group_env.clock,
                                                .events = events_,
                                                .hooks = live_hooks,
                                                .runtime = &runtime});
  group_env.live = sockets;
  auto group = std::make_shared<native_group::NativeGroupState>(std::move(group_env));
  GW_TRY_STATUS(manage_at_startup(s, group));
  auto start = std::make_shared<native_start::NativeStartState>();
  GW_TRY_STATUS(manage_at_startup(s, start));
  // Each holds the others weakly: the registry owns them all.
  session->set_group({.attach_lan =
                          [weak = std::weak_ptr(group)](std::uint64_t operation, std::string_view code) {
                            if (auto g = weak.lock()) native_group::attach_lan_transport(*g, operation, code);
                          },
                      .cancel_lan_starts =
                          [weak = std::weak_ptr(start)](std::uint64_t operation) {
                            if (auto st = weak.lock()) native_start::cancel_lan_starts(*st, operation);
                          },
                      .unregister =
                          [weak = std::weak_ptr(group)](std::string_view kind, std::string_view endpoint) {
                            if (auto g = weak.lock()) native_group::unregister_transport(*g, kind, endpoint);
                          }});
  session->set_session_listener([start = std::weak_ptr(start), group = std::weak_ptr(group), events = events_](
                                    std::uint64_t operation, std::string_view code) -> local_session::EventSink {
    return native_start::session_message_handler(start, group, events, operation, std::string(code));
  });
  live_hooks->set_group(group, start);
  GW_TRY_STATUS(manage_at_startup(s, std::move(sockets)));
  return {};
}

bool Application::handle_invoke(std::shared_ptr<shell::Invocation> invocation) const {
  return dispatcher_->handle_invoke(std::move(invocation));
}

Status Application::setup() {
  auto engine = app_.state<audio::AudioEngine>();
  GW_TRY(auto power, stage_power::start_stage_power(events_, engine->state, power_, settings_.stage_power));
  // A state registered already stays; ours stops its worker as it goes.
  states_->manage(std::move(power));
  return {};
}

void Application::on_run_event(shell::RunEvent event) {
  if (event != shell::RunEvent::Exit) return;
  // Absent only when the loop ended before its setup hook ran.
  if (auto power = states_->try_state<stage_power::StagePowerState>()) power->shutdown();
  close_devices(states_->state<audio::AudioEngine>(), states_->state<midi::MidiCore>(), settings_.device_close_limit);
}

void Application::attach_shell(shell::PageEvents pages) {
  std::lock_guard lock(events_->mu);
  events_->pages = std::move(pages);
}

}  // namespace gw::app
