#pragma once
// The application-wide engine object: the shared state, the PCM cache, the timeline generations and the
// command channel to the output thread. It owns the engine's threads and runs the operations that need more
// than the state; everything else is a function of the module that owns it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "audio/decode/pcm_cache.h"
#include "audio/devices/device_layer.h"
#include "audio/engine/engine_state.h"
#include "audio/facade/pcm_pager.h"
#include "audio/output/output_config.h"
#include "audio/output/output_open.h"
#include "audio/output/output_thread.h"
#include "audio/records/plan_records.h"
#include "audio/records/route_records.h"
#include "base/poison_mutex.h"
#include "base/result.h"
#include "base/runtime.h"
#include "base/thread.h"

namespace gw::audio {

struct EngineStartOptions {
  PcmCacheSettings pcm_cache;
  bool sweep_temp_files = true;
  TempSweepSettings sweep;
  std::shared_ptr<devices::DeviceLayer> device_layer;  // none: the machine's audio devices
  OutputSettings output;
  PagerSettings pager;
};

class AudioEngine : public std::enable_shared_from_this<AudioEngine> {
 public:
  // Starts the temp-file sweeper, builds the state, starts the output and render threads and creates the
  // empty PCM cache.
  static std::shared_ptr<AudioEngine> start(EngineSettings settings = {}, EngineStartOptions options = {});

  // Ends the render thread and closes the output channel, which ends the output thread; both are joined.
  ~AudioEngine();
  AudioEngine(const AudioEngine&) = delete;
  AudioEngine& operator=(const AudioEngine&) = delete;

  std::shared_ptr<EngineState> state;
  std::shared_ptr<PcmCache> pcm_cache;
  std::shared_ptr<std::atomic<uint64_t>> midi_timeline_generation;
  std::shared_ptr<std::atomic<uint64_t>> preset_timeline_generation;
  PoisonMutex<std::optional<OutputCommandSender>> output_commands;
  OpenGuard pending_open;
  EngineLock output_config_lock;

  void click_only(double duration_seconds);
  void unload();
  // True when the entry is current; then the automatic preset timeline yields to the performer's choice.
  bool claim_manual_preset(std::string_view track_id, uint32_t entry_index);

  // Stem loading (loading.cpp). Decoding runs on the async runtime's blocking pool.
  rt::Task<Result<double>> load_stems(std::vector<AudioStemInput> stems);
  // One file as the song's only stem "main" on "output-1".
  rt::Task<Result<double>> load(std::string path);
  // Decodes coming songs' stems into the cache ahead of time; a newer prefetch supersedes this one.
  rt::Task<Result<void>> prefetch_stems(std::vector<std::string> paths);

  // The native set list's control (setlist_control.cpp). Each runs under `transport_lock`.
  // Records why the set list `generation` could not prepare or hand over its next song; dropped when that set
  // list is no longer the current one.
  void set_setlist_error(uint64_t generation, std::string message);
  // Ends the set list; a next song whose start is still pending is withdrawn, the playing song plays on.
  void cancel_setlist();
  // Ends the automatic transitions of the group plan `plan_id` (set list `generation`); false when that is not
  // the running set list.
  bool cancel_group_transitions(uint64_t generation, std::string_view plan_id);
  // The group confirms the transition to `entry_index` until `valid_until_ms` (engine milliseconds); false
  // when refused.
  bool accept_transition_confirmation(uint64_t generation, std::string_view plan_id, uint32_t entry_index,
                                      double valid_until_ms);

  // Closes every output for good (a device server must see our clients leave before the process does):
  // ends the output channel and waits for the output thread, which closes them. Later configurations fail.
  void close_outputs();

  // See audio::configure_outputs (output_config.h).
  Result<uint32_t> configure_outputs(Companion& companion, std::vector<AudioRouteInput> routes,
                                     std::string_view metro_output_id, const std::optional<std::string>& output_mode,
                                     bool force);

 private:
  AudioEngine() = default;

  OutputSettings output_settings_;
  std::mutex output_thread_mu_;
  std::optional<Thread<void>> output_thread_;
  std::optional<Thread<void>> render_thread_;
  std::stop_source render_stop_;
  std::optional<Thread<void>> pager_thread_;
  std::stop_source pager_stop_;
};

}  // namespace gw::audio
