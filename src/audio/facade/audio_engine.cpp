/*
 * Brings up the engine's output, render and pager threads and takes them down again. The threads
 * share the EngineState through a shared_ptr and hold no pointer to the engine, so they never keep
 * it alive and its destructor can end them. The render and pager threads end by stop token, the
 * output thread when its command channel closes. The other methods pass the engine's members to
 * free functions that do the work.
 */
#include "audio/facade/audio_engine.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>

#include "audio/devices/rtaudio_layer.h"
#include "audio/engine/render.h"
#include "audio/engine/setlist_state.h"
#include "audio/engine/transport.h"
#include "base/log.h"

namespace gw::audio {

namespace {

[[noreturn]] void fatal(const std::string& text) {
  log::error("app_lib::audio", "{}", text);
  std::abort();
}

// A thread that cannot be created ends the process through fatal, so start never returns an engine
// that lacks one of its threads.
Thread<void> spawn_or_die(std::string name, std::function<void()> body) {
  Result<Thread<void>> thread = spawn_thread(ThreadOptions{.name = std::move(name)}, std::move(body));
  if (!thread.ok()) fatal(thread.error_text());
  return std::move(thread).value();
}

}  // namespace

std::shared_ptr<AudioEngine> AudioEngine::start(EngineSettings settings, EngineStartOptions options) {
  if (options.sweep_temp_files) start_temp_sweeper(options.sweep);
  std::shared_ptr<AudioEngine> engine(new AudioEngine());
  engine->state = std::make_shared<EngineState>(settings);

  // Copied before the output thread's closure moves options.output away further down;
  // configure_outputs passes this copy on later.
  engine->output_settings_ = options.output;
  std::shared_ptr<devices::DeviceLayer> layer =
      options.device_layer ? std::move(options.device_layer)
                           : std::shared_ptr<devices::DeviceLayer>(devices::make_rtaudio_layer());
  // std::function accepts only copyable closures, so the receiver travels behind a shared_ptr,
  // which can be copied whatever the receiver itself allows.
  auto [sender, receiver] = rt::unbounded_channel<OutputCommand>();
  // Names of at most 15 bytes, so the system's tools show them whole.
  engine->output_thread_.emplace(spawn_or_die(
      "gw-output", [state = engine->state, commands = std::make_shared<OutputCommandReceiver>(std::move(receiver)),
                    layer = std::move(layer), output = std::move(options.output)]() mutable {
        run_output_thread(std::move(state), std::move(*commands), std::move(layer), std::move(output));
      }));
  engine->render_thread_.emplace(
      spawn_or_die("gw-render", [state = engine->state, settings, stop = engine->render_stop_.get_token()] {
        run_engine_thread(state, settings, stop);
      }));

  engine->pager_thread_.emplace(
      spawn_or_die("gw-pcm-pager", [state = engine->state, pager = options.pager,
                                    stop = engine->pager_stop_.get_token()] { run_pager_thread(state, pager, stop); }));
  engine->pcm_cache = std::make_shared<PcmCache>(std::move(options.pcm_cache));
  engine->midi_timeline_generation = std::make_shared<std::atomic<uint64_t>>(0);
  engine->preset_timeline_generation = std::make_shared<std::atomic<uint64_t>>(0);
  engine->output_commands.lock()->emplace(std::move(sender));
  return engine;
}

// Each thread gets its stop request before its join, since the join would otherwise wait forever.
AudioEngine::~AudioEngine() {
  pager_stop_.request_stop();
  if (pager_thread_) (void)pager_thread_->join();
  render_stop_.request_stop();
  if (render_thread_) (void)render_thread_->join();
  close_outputs();
}

void AudioEngine::close_outputs() {
  // The sender is dropped even when the mutex is poisoned, because the output thread would not end
  // without it and the join below would hang.
  output_commands.lock_ignoring_poison()->reset();
  std::optional<Thread<void>> thread;
  {
    // Taken out under the lock but joined outside it, so a slow shutdown does not hold the mutex.
    // A second call, such as the destructor's after an explicit close, finds the optional empty.
    std::lock_guard lock(output_thread_mu_);
    thread.swap(output_thread_);
  }
  if (thread) (void)thread->join();
}

void AudioEngine::click_only(double duration_seconds) {
  // The audio:: qualifier selects the free function; the bare name would find this member instead.
  audio::click_only(*state, *preset_timeline_generation, duration_seconds);
}

void AudioEngine::unload() { audio::unload(*state, *preset_timeline_generation); }

bool AudioEngine::claim_manual_preset(std::string_view track_id, uint32_t entry_index) {
  return audio::claim_manual_preset(*state, *preset_timeline_generation, track_id, entry_index);
}

Result<uint32_t> AudioEngine::configure_outputs(Companion& companion, std::vector<AudioRouteInput> routes,
                                                std::string_view metro_output_id,
                                                const std::optional<std::string>& output_mode, bool force) {
  const OutputControl control{*state,
                              output_commands,
                              pending_open,
                              output_config_lock,
                              output_settings_,
                              *midi_timeline_generation,
                              *preset_timeline_generation};
  return audio::configure_outputs(control, companion, std::move(routes), metro_output_id, output_mode, force);
}

}  // namespace gw::audio
