/*
 * Runs a worker thread that takes a power assertion while a request or engine activity calls for
 * it, and lets it go when neither does. StagePowerState sends requests over a channel,
 * run_power_worker receives them, and PowerWorker decides what a cycle does and answers through
 * the sender that came with the request. A wait that times out also runs a cycle, so changed
 * engine flags are noticed without a message. The worker's own state stays on its thread and needs
 * no lock. Shutdown sends a stop message and joins the thread.
 */
#include "stage_power/stage_power.h"

#include <array>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/utf8.h"

namespace gw::stage_power {
namespace {

constexpr std::size_t kErrorBufferSize = 256;

// Releases the held assertion however the worker leaves its loop.
struct HeldAssertion {
  platform::PowerAssertions& module;
  platform::StagePowerAssertion* handle = nullptr;

  ~HeldAssertion() { release(); }
  void release() {
    // The exchange empties the handle before the module is called, so a second release or the
    // destructor finds null and does nothing.
    if (handle) module.release(std::exchange(handle, nullptr));
  }
};

bool engine_busy(const audio::EngineState& e) {
  return e.transport.playing.load() || e.setlist.setlist_active.load() || e.setlist.pedalboard_preparing.load();
}

class PowerWorker {
 public:
  PowerWorker(std::shared_ptr<const EventEmitter> events, std::shared_ptr<audio::EngineState> engine,
              std::shared_ptr<platform::PowerAssertions> module, StagePowerSettings settings)
      : events_(std::move(events)),
        engine_(std::move(engine)),
        module_(std::move(module)),
        settings_(std::move(settings)),
        held_{*module_} {}

  // One cycle; `reply` is there when a request arrived in it.
  void cycle(std::optional<rt::OneshotSender<Status>> reply) {
    Status outcome;
    if (requested_ || engine_busy(*engine_)) {
      // After a failure, a cycle without a request waits for the retry time: a failure at 0 ms
      // with a 5000 ms retry is left alone up to 4999 ms. A request passes this gate, because its
      // sender waits for an outcome.
      if (problem_ && !reply && settings_.now() < retry_at_) return;
      outcome = hold();
    } else {
      held_.release();
      // Losing the wish also ends the problem, so pages hear null here although no attempt
      // succeeded.
      clear_problem();
    }
    if (reply) reply->send(std::move(outcome));  // a command that stopped waiting is no concern here
  }

  void request(bool active) { requested_ = active; }

 private:
  // Succeeds at once while the handle is held, so repeated cycles do not create a second
  // assertion.
  Status hold() {
    if (!held_.handle) {
      std::array<char, kErrorBufferSize> error{};
      held_.handle = module_->create(settings_.reason.c_str(), error.data(), error.size());
      if (!held_.handle) {
        // The bound on strnlen covers a text that fills all 256 bytes without a terminator. JSON
        // strings must be UTF-8, so invalid bytes are replaced before the text goes into the
        // event.
        std::string text = utf8::lossy(std::string_view(error.data(), strnlen(error.data(), error.size())));
        // Only the latest text is remembered: failures A, A, B, A give three reports.
        if (problem_ != text) {
          log::error(kLogTarget, "stage power protection: {}", text);
          emit(nlohmann::json(text));
          problem_ = text;
        }
        // Set after each failed attempt, also a requested one, so the delay counts from the latest
        // try.
        retry_at_ = settings_.now() + settings_.retry;
        return err(std::move(text));
      }
    }
    clear_problem();
    return {};
  }

  void clear_problem() {
    if (!problem_) return;
    emit(nlohmann::json(nullptr));
    problem_.reset();
  }

  void emit(const nlohmann::json& problem) const {
    if (events_) events_->emit_json(events::kStagePowerProblem, problem);
  }

  std::shared_ptr<const EventEmitter> events_;
  std::shared_ptr<audio::EngineState> engine_;
  std::shared_ptr<platform::PowerAssertions> module_;
  StagePowerSettings settings_;
  // Refers to the object module_ owns, so it must stay declared after it: members are destroyed in
  // reverse order, and the release needs a live module.
  HeldAssertion held_;
  bool requested_ = false;
  std::optional<std::string> problem_;
  clock::Instant retry_at_{};
};

}  // namespace

void run_power_worker(std::shared_ptr<const EventEmitter> events, std::shared_ptr<audio::EngineState> engine,
                      rt::Receiver<StagePowerRequest> requests, std::shared_ptr<platform::PowerAssertions> module,
                      StagePowerSettings settings) {
  // Copied out before settings is moved into the worker below.
  const auto wait = settings.cycle;
  auto after_cycle = settings.after_cycle;
  PowerWorker worker(std::move(events), std::move(engine), std::move(module), std::move(settings));
  for (;;) {
    auto message = requests.recv_for(wait);
    // A closed channel ends the loop, while a timeout falls to the else branch as a cycle without
    // a reply.
    if (message.closed()) return;
    if (message.ok()) {
      auto* perform = std::get_if<StagePowerRequest::Perform>(&message->kind);
      if (!perform) return;
      worker.request(perform->active);
      worker.cycle(std::move(perform->reply));
    } else {
      worker.cycle(std::nullopt);
    }
    if (after_cycle) after_cycle();
  }
}

StagePowerState::StagePowerState(rt::Sender<StagePowerRequest> requests, Thread<void> worker,
                                 std::chrono::milliseconds reply_wait)
    : slot_(Worker{std::move(requests), std::move(worker)}), reply_wait_(reply_wait) {}

StagePowerState::~StagePowerState() { shutdown(); }

void StagePowerState::shutdown() {
  std::optional<Worker> worker;
  {
    auto slot = slot_.lock_ignoring_poison();
    // Whoever swaps the worker out has to stop it; a later call finds the slot empty. The join
    // happens after the lock is dropped, so a concurrent perform can fail at once instead of
    // waiting for the thread.
    worker.swap(*slot);
  }
  if (!worker) return;
  worker->requests.send(StagePowerRequest{StagePowerRequest::Stop{}});
  (void)worker->thread.join();  // a worker that failed has released its assertion already
}

Status StagePowerState::perform(bool active) {
  auto [reply_tx, reply_rx] = rt::oneshot<Status>();
  {
    auto slot = slot_.lock_ignoring_poison();
    if (!slot->has_value()) return err("Power worker stopped");
    if (!(*slot)->requests.send(StagePowerRequest{StagePowerRequest::Perform{active, std::move(reply_tx)}}))
      return err("Power worker stopped");
  }
  // The lock is released by now, so other commands can queue meanwhile. A timeout does not
  // withdraw the request; the worker may still carry it out.
  auto reply = reply_rx.recv_for(reply_wait_);
  if (!reply.ok()) return err("Power worker did not respond");
  return std::move(reply).value();
}

Result<std::shared_ptr<StagePowerState>> start_stage_power(std::shared_ptr<const EventEmitter> events,
                                                           std::shared_ptr<audio::EngineState> engine,
                                                           std::shared_ptr<platform::PowerAssertions> module,
                                                           StagePowerSettings settings) {
  auto [tx, rx] = rt::unbounded_channel<StagePowerRequest>();
  // Threads take copyable bodies; the receiver moves in through a shared box.
  auto requests = std::make_shared<rt::Receiver<StagePowerRequest>>(std::move(rx));
  // Read here because the thread's captures move settings away.
  const auto reply_wait = settings.reply_wait;
  GW_TRY(auto thread,
         spawn_thread({.name = "gigwarden-power"}, [events = std::move(events), engine = std::move(engine), requests,
                                                    module = std::move(module), settings = std::move(settings)] {
           run_power_worker(events, engine, std::move(*requests), module, settings);
         }));
  return std::make_shared<StagePowerState>(std::move(tx), std::move(thread), reply_wait);
}

}  // namespace gw::stage_power
