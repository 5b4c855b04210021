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

namespace gw::audio {

// Stop reasons shown in the status record.
inline constexpr std::string_view kStopPedalboardFailed =
    "Старт остановлен: начальный пресет педалборда не подготовлен. Проверьте банк и Mixloft, выберите доступный "
    "пресет и повторите запуск.";
inline constexpr std::string_view kStopBridgeStalled =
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

// Every operation that must withdraw a start in flight advances `transport_generation`.

// Starts playback at the position as it stands. Caller holds `transport_lock`.
void start_playback(EngineState& state);
void play(const std::shared_ptr<EngineState>& state, const TransportSettings& settings = {});
void pause(EngineState& state);
void seek(EngineState& state, double seconds);
// Withdraws the start scheduled under `generation` - 1 unless it is already heard.
void cancel_start(EngineState& state, uint64_t generation);
// Both end the song, the set list and the timelines of `preset_timeline_generation`.
void click_only(EngineState& state, std::atomic<uint64_t>& preset_timeline_generation, double duration_seconds);
void unload(EngineState& state, std::atomic<uint64_t>& preset_timeline_generation);

AudioClock engine_clock(const EngineState& state);
AudioStatus status_snapshot(EngineState& state);
// Audible song seconds, folded into the plan's loop.
double playback_position_seconds(const EngineState& state);

// Called by the output thread, under `transport_lock`, when the output sample rate changes.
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
