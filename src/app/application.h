#pragma once
// The process's start-up: logging, the managed states in their fixed order (with the audio engine
// started between the MIDI state and its own registration), the one command handler, the shell context
// on a big-stack thread, then the shell's event loop. Every start-up failure ends the process with exit
// code 101.

#include <chrono>
#include <memory>
#include <span>
#include <string_view>

#include "ab_host/settings.h"
#include "app/dispatch.h"
#include "app/handle/app_handle.h"
#include "audio/facade/audio_engine.h"
#include "base/log.h"
#include "base/result.h"
#include "native_group/native_group_state.h"
#include "platform/opener.h"
#include "platform/power.h"
#include "shell/shell.h"
#include "stage_power/stage_power.h"

namespace gw::app {

struct ApplicationSettings {
  log::LogConfig log;
  ab_host::CompanionSettings companion;
  audio::EngineSettings engine;
  audio::EngineStartOptions engine_start;
  stage_power::StagePowerSettings stage_power;
  platform::SystemOpenerSettings opener;
  platform::SystemPowerSettings power;
  std::size_t context_stack_size = 8u << 20;
  // The time base of the LAN session and of the native clock command; null: the system's.
  std::shared_ptr<const clock::Clock> clock;
  native_group::GroupTimings group_timings;
  // At the final exit: how long the audio outputs and MIDI ports may take to close.
  std::chrono::milliseconds device_close_limit{3000};
};

class Application {
 public:
  // The states, the engine and the command handler, ready for the shell. The power module and the
  // opener may be replaced (tests); null means the system's.
  static Result<std::unique_ptr<Application>> create(ApplicationSettings settings,
                                                     std::shared_ptr<platform::PowerAssertions> power = nullptr,
                                                     std::shared_ptr<platform::Opener> opener = nullptr);

  const AppHandle& handle() const { return app_; }
  const std::shared_ptr<StateRegistry>& states() const { return states_; }

  // The one command handler.
  bool handle_invoke(std::shared_ptr<shell::Invocation> invocation) const;
  // The setup hook: starts the stage-power worker and registers its state.
  Status setup();
  // The run-event callback: the final Exit stops the stage-power worker and closes the audio outputs and
  // MIDI ports (waiting at most `device_close_limit`), and nothing else.
  void on_run_event(shell::RunEvent event);

  // Events go to the pages of this shell application from now on.
  void attach_shell(shell::PageEvents pages);

  // `gigwarden [--window | --serve [--port N]]`: runs until the window closes or the process is stopped.
  [[noreturn]] static void run(std::span<const std::string_view> args, ApplicationSettings settings = {});

 private:
  struct Events;

  Application(ApplicationSettings settings, std::shared_ptr<platform::PowerAssertions> power,
              std::shared_ptr<platform::Opener> opener);
  Status register_states();

  ApplicationSettings settings_;
  std::shared_ptr<platform::PowerAssertions> power_;
  std::shared_ptr<Events> events_;
  std::shared_ptr<StateRegistry> states_;
  AppHandle app_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

}  // namespace gw::app
