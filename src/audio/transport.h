#pragma once
// Types of the transport: the status record the front end polls, the engine clock reading, and the settings
// of the threads that start playback later (after the pedalboard is ready, or at an agreed instant). The
// operations themselves are members of AudioEngine.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audio/engine_state.h"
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

// Timing of a start scheduled for an agreed instant.
struct GroupStartSettings {
  std::chrono::microseconds coarse_step{50000};
  std::chrono::microseconds fine_step{2000};
  double fine_window_ms = 100.0;  // the fine step applies once this little time remains
  size_t stack_size = 2 * 1024 * 1024;
  // Engine time and sleeping; empty means the engine clock and a real sleep. Tests drive a simulated clock.
  std::function<double(const EngineState&)> now_ms;
  std::function<void(std::chrono::duration<double, std::milli>)> sleep;
};

// The set list ends and every set-list and pedalboard mark is cleared, so no thread of the old song and no
// stale countdown survive. Single atomic writes: callers make them before they take `transport_lock`.
void reset_setlist(EngineState& state);

// Body of the thread an audio_play starts while the pedalboard is still being prepared: starts playback once
// the preparation ended, unless the transport moved on from `generation` or the preparation failed.
void run_pedalboard_start_thread(std::shared_ptr<EngineState> state, uint64_t generation, TransportSettings settings);

}  // namespace gw::audio
