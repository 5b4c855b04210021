#pragma once
// The application-wide engine object: the shared state, the PCM cache, the timeline generations and the
// command channel to the output thread, plus the small state operations the rest of the engine calls.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "audio/devices/device_layer.h"
#include "audio/engine_state.h"
#include "audio/output_config.h"
#include "audio/output_thread.h"
#include "audio/pcm_cache.h"
#include "audio/plan_records.h"
#include "audio/transport.h"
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
};

class AudioEngine {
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

  // Re-render protocol: keep = true when the queued audio stays playable (carried over until the new frames
  // are ready); keep = false empties every route queue. Advances `render_generation` either way.
  static void notify_state_changed(EngineState& state, bool keep);

  // Counts loop passes between two positions (see the free function of the same name).
  static void advance_plan_position(EngineState& state, uint64_t old_position, uint64_t new_position);

  // Called by the output thread, under `transport_lock`, when the output sample rate changes.
  static void rescale_frames_to_sample_rate(EngineState& state, uint32_t new_rate_hz);

  // Whether `track_id` (and, during a set list, `entry`) names the song in `plan_slot`. Caller holds
  // `transport_lock`.
  static bool is_current_entry(const EngineState& state, std::string_view track_id, std::optional<uint32_t> entry);

  // Transport (transport.cpp). Every operation that must withdraw a start in flight advances
  // `transport_generation`.
  // Caller holds `transport_lock`.
  static void start_playback(EngineState& state);
  static void play(const std::shared_ptr<EngineState>& state, const TransportSettings& settings = {});
  static void pause(EngineState& state);
  static void seek(EngineState& state, double seconds);
  // Withdraws the start scheduled under `generation` - 1 unless it is already heard.
  static void cancel_start(EngineState& state, uint64_t generation);
  void click_only(double duration_seconds);
  void unload();
  // True when the entry is current; then the automatic preset timeline yields to the performer's choice.
  bool claim_manual_preset(std::string_view track_id, uint32_t entry_index);
  static AudioClock clock(const EngineState& state);
  static AudioStatus status_snapshot(EngineState& state);
  // Audible song seconds, folded into the plan's loop.
  static double playback_position_seconds(const EngineState& state);

  // Scheduled starts. Defined with the start thread in the set-list library (scheduled_start.cpp), which
  // callers of these two link.
  static Result<void> play_at(std::shared_ptr<EngineState> state, double deadline_ms, uint64_t generation,
                              std::optional<double> seconds, double latency_ms,
                              const GroupStartSettings& settings = {});
  static Result<void> play_at_if_available(std::shared_ptr<EngineState> state, double deadline_ms,
                                           uint64_t generation, std::optional<double> seconds,
                                           std::optional<double> latency_ms, const GroupStartSettings& settings = {});

  // Stem loading (loading.cpp). Decoding runs on the async runtime's blocking pool.
  rt::Task<Result<double>> load_stems(std::vector<AudioStemInput> stems);
  // One file as the song's only stem "main" on "output-1".
  rt::Task<Result<double>> load(std::string path);
  // Decodes coming songs' stems into the cache ahead of time; a newer prefetch supersedes this one.
  rt::Task<Result<void>> prefetch_stems(std::vector<std::string> paths);

  // Stem mix settings (stem_mix.cpp): new settings for loaded stems, heard after the audio already queued.
  static Result<void> set_stem(EngineState& state, std::string_view id, bool enabled, double volume,
                               double offset_ms, std::string_view output_id);
  static Result<void> set_stems(EngineState& state, const std::vector<AudioStemStateInput>& stems);

  // Output configuration (output_config.cpp): checks the routes, stops playback, hands the outputs to the
  // output thread (after the companion's consent in the companion mode) and waits for them, at most until the
  // open's deadline. The answer is the output sample rate. A second request while one runs is refused at once.
  Result<uint32_t> configure_outputs(CompanionAudioBridge& companion, std::vector<AudioRouteInput> routes,
                                     std::string_view metro_output_id, const std::optional<std::string>& output_mode,
                                     bool force);

  // Route bit set of an output id; "*" is every configured route (routes.cpp).
  static Result<uint64_t> resolve_output_mask(EngineState& state, std::string_view output_id);

  void set_pedalboard_ready(std::string_view track_id, std::optional<uint32_t> entry, bool ready);

  // Clamps to 0.5 ... 1.25 and applies only a change of 0.0005 or more; returns the rate in effect.
  double set_playback_rate_clamped(double rate);
  void set_playback_rate(double rate) { set_playback_rate(*state, rate); }
  // Rescales every frame count from the old rate to `rate` and carries the queued audio over; takes no
  // transport lock.
  static void set_playback_rate(EngineState& state, double rate);

  void audio_set_offset(double ms);

  // Metronome and levels.
  void set_metronome(double bpm, uint32_t beats, double phase_seconds);
  void set_metronome_sound(uint32_t sound);
  void set_metronome_enabled(bool on);
  void set_volumes(std::optional<double> backing, std::optional<double> metro);
  void set_backing_volume(double volume);

 private:
  AudioEngine() = default;
  // False when the output thread's channel is gone; the message (and any ticket in it) is then dropped.
  bool send_output_command(OutputCommand command);

  OutputSettings output_settings_;
  std::optional<Thread<void>> output_thread_;
  std::optional<Thread<void>> render_thread_;
  std::stop_source render_stop_;
};

}  // namespace gw::audio
