#pragma once
// The transport: start, pause, seek, unload, rate and sample-rate changes, and what the front end reads of it
// (the status record and the engine clock).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audio/engine/engine_state.h"
#include "base/json.h"
#include "base/realtime.h"
#include "base/result.h"

namespace gw::audio {

// Stop reasons shown in the status record.
inline constexpr std::string_view kStopPedalboardFailed =
    "Старт остановлен: начальный пресет педалборда не подготовлен. Проверьте банк и Mixloft, выберите доступный "
    "пресет и повторите запуск.";
inline constexpr std::string_view kStopCompanionStalled =
    "Воспроизведение остановлено: Mixloft не получает или не воспроизводит звук. Проверьте аудиоустройство и "
    "буфер ASIO.";
inline constexpr std::string_view kStopOutputConnecting = "Аудиовыход подключается. Дождитесь завершения.";
inline constexpr std::string_view kStopOutputFailed =
    "Аудиоустройство остановилось или было отключено. Проверьте подключение и переподключите звук.";
inline constexpr std::string_view kStopStarved =
    "Воспроизведение остановлено: аудиоданные не успели подготовиться. Проверьте нагрузку и запустите снова.";

struct AudioStatus {
  double position = 0.0;  // audible seconds, folded into the plan's loop
  double duration = 0.0;
  bool playing = false;
  uint32_t sample_rate = 0;
  double playback_rate = 1.0;
  std::optional<std::string> error;  // the stop reason
  std::optional<std::string> warning;
  std::optional<double> end_remaining_ms;
  std::optional<std::string> track_id;
  bool setlist_active = false;
  bool pedalboard_preparing = false;
  std::optional<uint32_t> setlist_index;
  std::optional<uint32_t> setlist_prepared_index;
  std::optional<std::string> setlist_plan_id;
  uint64_t setlist_generation = 0;
  std::optional<double> transition_wait_ms;
  std::optional<std::string> setlist_error;

  // The front end's record: snake_case keys in this fixed order.
  json::OrderedValue to_json() const;
};

// What a caller needs to schedule a start: engine time, the generation to name, and the latency to add.
struct AudioClock {
  double now_ms = 0.0;
  uint64_t generation = 0;
  double output_latency_ms = 0.0;

  json::OrderedValue to_json() const;  // {"nowMs", "generation", "outputLatencyMs"}
};

struct TransportSettings {
  // How often a start that waits for the pedalboard looks again.
  std::chrono::microseconds pedalboard_poll{2000};
};

// The only writer of the state's transport group and of the loaded song's slots. Every operation that must
// withdraw a start or a load in flight advances `transport_generation`.

// Starts playback at the position as it stands. Caller holds `transport_lock`.
void start_playback(EngineState& state);
void play(const std::shared_ptr<EngineState>& state, const TransportSettings& settings = {});
void pause(EngineState& state);
void seek(EngineState& state, double seconds);
// Withdraws the start scheduled under `generation` - 1 unless it is already heard.
void cancel_start(EngineState& state, uint64_t generation);
// A start still waiting for its instant is withdrawn: playback stops where it is heard, the scheduled-start
// marks clear and the queued audio is dropped; with `advance`, whatever else was in flight ends too. Caller
// holds `transport_lock`.
void withdraw_pending_start(EngineState& state, bool advance);
// Whatever start, load or watcher is in flight ends; what plays goes on. Caller holds `transport_lock`.
void supersede_starts(EngineState& state);

// The next song of a set list takes the place of the one that ended. Caller holds `transport_lock`.
struct SetlistSongSwitch {
  std::shared_ptr<const LoadedStemSet> stems;  // none: a song without stems
  std::shared_ptr<const CompiledPerformancePlan> plan;
  double playback_rate = 1.0;
  double offset_ms = 0.0;
  double backing_volume = 1.0;
  double start_seconds = 0.0;  // where the song begins: its first block
};
// Returns the transport generation the song's start is to name.
uint64_t switch_setlist_song(EngineState& state, SetlistSongSwitch song);

// A set list's next song armed to follow the current one: the render thread queues it behind the current
// song's last frame and the mixer starts it on the frame after, or `gap_seconds` (the break between them)
// later as a scheduled start placed from that frame (on a group's agreed instant with `keeps_timeline`), unless the
// transport, the set list (`setlist_generation`) or the sample rate moved meanwhile or the group does not allow entry
// `entry_index` at that frame. Its settings take effect as a switch would apply them. Returns the serial it is armed
// under. Caller holds `transport_lock`.
uint64_t arm_follow_on(EngineState& state, SetlistSongSwitch song, uint32_t entry_index, uint64_t setlist_generation,
                       double gap_seconds = 0.0, bool keeps_timeline = false);
// Withdraws a follow-on not yet started; one that started settles (as below) and gives true. Every transport
// command that moves the position or changes the song does this first. Caller holds `transport_lock`.
bool disarm_follow_on(EngineState& state);
// A follow-on the mixer started takes the slots, so every reader sees its song; false when none had started.
// Caller holds `transport_lock`.
bool settle_follow_on(EngineState& state);
// The mixer starts the armed follow-on `follow` (what it peeked of `follow_slot`) after the frame that goes
// out at engine-clock frame `seam_clock_frame` and is heard at `seam_heard_ms`; after its gap, where it has
// one. False when it was withdrawn meanwhile.
bool start_follow_on(EngineState& state, const FollowOn& follow, uint64_t seam_clock_frame,
                     double seam_heard_ms) GW_REALTIME;
// A started follow-on's timelines are in place: it counts as a start of playback, so its play cues go out.
void count_follow_on_start(EngineState& state);

// Both end the song, the set list and the timelines of `preset_timeline_generation`.
void click_only(EngineState& state, std::atomic<uint64_t>& preset_timeline_generation, double duration_seconds);
void unload(EngineState& state, std::atomic<uint64_t>& preset_timeline_generation);

// Stops playback and withdraws whatever was in flight; returns the transport generation now in force, which
// a load names when it installs its song.
uint64_t stop_for_load(EngineState& state);
// Installs a decoded song at position 0, stopped, unless `generation` is no longer in force ("audio loading
// superseded"); returns its length in seconds, which the first stem decides.
Result<double> install_song(EngineState& state, uint64_t generation, std::shared_ptr<const LoadedStemSet> song);
// New mix settings of the loaded stems; the queued audio plays out first. Caller holds `transport_lock`.
void replace_stems(EngineState& state, std::shared_ptr<const LoadedStemSet> stems, bool drop_plan);

// Swaps in a performance plan. With `rebase` (the loop changed) the position moves to the audible song time
// under the old plan, the scheduled-start marks clear, the timelines and the click re-find their place and
// the queued audio is dropped; otherwise the queued audio plays on. A plan (or, above, stems) made for the song
// a follow-on has just replaced is dropped. Caller holds `transport_lock`.
void install_plan(EngineState& state, std::shared_ptr<const CompiledPerformancePlan> plan, bool rebase);

// The start a scheduled start names: `generation` is what its caller read of `transport_generation`. False
// when another transport command came first; otherwise the transport stops and waits for the start, moved
// back to `seconds` (song seconds at rate 1) when it stands further on, or with `there` to `seconds` either
// way (a start already late, which begins from there).
bool claim_scheduled_start(EngineState& state, uint64_t generation, std::optional<double> seconds = std::nullopt,
                           bool there = false);
struct ScheduledPlace {
  uint64_t position_at_least = 0;  // the position moves forward to here, never back
  uint64_t start_frame = 0;
};
// The scheduled start begins: `place` (none: where the position stands), heard `latency_frames` later, at
// `audible_start_ms`. The mixer plays the position's frame at engine-clock frame `start_clock_frame` (frames
// of `sample_rate` since `epoch`), mid-block, or at once when it is 0. With `keeps_timeline` (an agreed
// instant) a block that comes after that frame skips what it would have played by then, and the song keeps to
// the timeline it began on; without, it begins from its frame where the mixer gets to it. Caller holds
// `transport_lock`.
void begin_scheduled_start(EngineState& state, std::optional<ScheduledPlace> place, uint64_t latency_frames,
                           uint64_t audible_start_ms, uint64_t start_clock_frame = 0, bool keeps_timeline = true);

// Playback stops on its own: the mixer starved, the device failed, or the companion stopped taking sound.
// The reason is published before `playing` goes false, so whoever sees the stop also sees why.
enum class StopReason { Starved, DeviceFailed, CompanionStalled };
void stop_for_reason(EngineState& state, StopReason reason) GW_REALTIME;
// The song ended at engine time `end_ms`; the companion pump also pins the position on the song's end.
void stop_at_song_end(EngineState& state, uint64_t end_ms) GW_REALTIME;
void stop_at_song_end(EngineState& state, uint64_t end_ms, uint64_t end_position) GW_REALTIME;
// The outputs are about to be rebuilt: playback stops and they count as connecting.
void stop_for_output_change(EngineState& state);
// Opening the outputs failed: they count as failed, the companion mode and the set list end, and a scheduled
// start is dropped. Caller holds `transport_lock`.
void stop_for_failed_outputs(EngineState& state);

// The audio threads' only way to move the position: from `from` to `to`, unless a seek or a rescale moved it
// meanwhile (then false); loop passes on the way are counted. `mix` and `plan` are the caller's snapshots.
bool advance_position(EngineState& state, uint64_t from, uint64_t to, const MixParams& mix,
                      const CompiledPerformancePlan* plan) GW_REALTIME;
// Counts the loop passes between two positions and adds them to `loop_counter`, `timeline_resync_counter` and
// `start_counter` (no plan, or one that does not loop: nothing happens).
void advance_plan_position(EngineState& state, const CompiledPerformancePlan* plan, const MixParams& mix,
                           uint64_t old_position, uint64_t new_position) GW_REALTIME;
// The same with the plan and settings in force.
void advance_plan_position(EngineState& state, uint64_t old_position, uint64_t new_position) GW_REALTIME;

// The transport as one value, for readers off the audio path (status, timelines, set list, group): every field
// belongs to the same moment between two transport changes.
struct TransportSnapshot {
  uint64_t position = 0;
  uint64_t duration_frames = 0;
  uint64_t duration_out_frames = 0;
  uint64_t latency_frames = 0;
  uint64_t start_frame = 0;
  uint64_t audible_start_ms = 0;
  uint64_t song_end_ms = 0;
  bool playing = false;
  uint32_t sample_rate = 0;
  uint32_t playback_rate_pm = 1000;
  uint64_t transport_generation = 0;
  uint64_t start_counter = 0;
  uint64_t loop_counter = 0;
  uint64_t timeline_resync_counter = 0;
  std::shared_ptr<const CompiledPerformancePlan> plan;

  double playback_rate() const;
  // Audible song seconds, folded into the plan's loop.
  double position_seconds() const;
  // Playing, and the start is heard by `now_ms` (whole engine milliseconds).
  bool audible(uint64_t now_ms) const { return playing && now_ms >= audible_start_ms; }
};
// Not for the audio threads: it may retry while a change is being made, and copies the plan's handle.
TransportSnapshot transport_snapshot(const EngineState& state);

AudioClock engine_clock(const EngineState& state);
AudioStatus status_snapshot(EngineState& state);
// Audible song seconds, folded into the plan's loop.
double playback_position_seconds(const EngineState& state);

// Called by the output thread, under `transport_lock`, when the output sample rate changes. No stream of the
// current output generation runs meanwhile, so the mixer never sees the rate and the click grid apart.
void rescale_frames_to_sample_rate(EngineState& state, uint32_t new_rate_hz);
// Rescales every frame count from the old rate to `rate` and carries the queued audio over; takes no
// transport lock.
void set_playback_rate(EngineState& state, double rate);
// Clamps to 0.5 ... 1.25 and applies only a change of 0.0005 or more; returns the rate in effect.
double set_playback_rate_clamped(EngineState& state, double rate);

// Body of the thread an audio_play starts while the pedalboard is still being prepared: starts playback once
// the preparation ended, unless the transport moved on from `generation` or the preparation failed.
void run_pedalboard_start_thread(std::shared_ptr<EngineState> state, uint64_t generation, TransportSettings settings);

}  // namespace gw::audio
