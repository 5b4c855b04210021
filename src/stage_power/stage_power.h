#pragma once
// Keeps the computer awake and unthrottled while the front end asks for it or the engine is busy
// (playing, waiting for a song's first pedalboard preset, running a native set list).
//
// One thread, "gigwarden-power", owns the power assertion. Commands ask it through a channel and wait
// for its reply; when the assertion cannot be taken it logs and tells the pages once per distinct
// problem ("stage-power-problem") and tries again no sooner than the retry delay, unless asked again.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "audio/engine/engine_state.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/events.h"
#include "base/poison_mutex.h"
#include "base/result.h"
#include "base/thread.h"
#include "platform/power.h"

namespace gw::stage_power {

inline constexpr std::string_view kLogTarget = "app_lib::stage_power";

struct StagePowerSettings {
  std::chrono::milliseconds cycle{200};        // longest wait for a request; engine flags are read per cycle
  std::chrono::milliseconds retry{5000};       // earliest new attempt after a failure without a request
  std::chrono::milliseconds reply_wait{2000};  // how long a command waits for the worker
  std::string reason = "Gigwarden: performance";
  std::function<clock::Instant()> now = [] { return clock::now(); };
  std::function<void()> after_cycle;  // tests count the worker's cycles
};

struct StagePowerRequest {
  struct Perform {
    bool active = false;
    rt::OneshotSender<Status> reply;
  };
  struct Stop {};
  std::variant<Perform, Stop> kind;
};

// The body of "gigwarden-power". Returns on the stop message or when no sender is left; the assertion it
// holds is released on the way out, also when it ends by a failure.
void run_power_worker(std::shared_ptr<const EventEmitter> events, std::shared_ptr<audio::EngineState> engine,
                      rt::Receiver<StagePowerRequest> requests, std::shared_ptr<platform::PowerAssertions> module,
                      StagePowerSettings settings);

class StagePowerState {
 public:
  StagePowerState(rt::Sender<StagePowerRequest> requests, Thread<void> worker, std::chrono::milliseconds reply_wait);
  ~StagePowerState();  // shuts down
  StagePowerState(const StagePowerState&) = delete;
  StagePowerState& operator=(const StagePowerState&) = delete;

  // Stops the worker and waits for it; later calls do nothing.
  void shutdown();

  // Asks the worker for `active`: null, "Power worker stopped", "Power worker did not respond", or the
  // power module's failure text.
  Status perform(bool active);

 private:
  struct Worker {
    rt::Sender<StagePowerRequest> requests;
    Thread<void> thread;
  };
  PoisonMutex<std::optional<Worker>> slot_;
  std::chrono::milliseconds reply_wait_;
};

// Starts the worker on the engine's state; the thread's start-up failure is the error.
Result<std::shared_ptr<StagePowerState>> start_stage_power(std::shared_ptr<const EventEmitter> events,
                                                           std::shared_ptr<audio::EngineState> engine,
                                                           std::shared_ptr<platform::PowerAssertions> module,
                                                           StagePowerSettings settings = {});

}  // namespace gw::stage_power
