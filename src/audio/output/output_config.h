#pragma once
// The output configuration: checks the routes, stops playback, hands the outputs to the output thread (after
// the companion's consent in the companion mode) and waits for them, at most until the open's deadline.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "audio/output/output_thread.h"
#include "audio/records/route_records.h"
#include "base/json.h"
#include "base/result.h"

namespace gw::audio {

inline constexpr std::string_view kOutputConnectingText = "Аудиовыход уже подключается. Дождитесь результата.";
inline constexpr std::string_view kDevicesNotReleasedText =
    "Аудиодрайвер не освобождает устройство. Дождитесь закрытия или перезапустите Gigwarden.";
inline constexpr std::string_view kCompanionNotAnsweringPrefix = "Mixloft не отвечает: ";
inline constexpr std::string_view kCompanionTooOldText =
    "Обновите Mixloft: для этой версии Gigwarden нужен аудиомост с общей шкалой времени";
inline constexpr std::string_view kCompanionNoDeviceText = "Сначала выберите аудиоустройство и ASIO-драйвер в Mixloft";
inline constexpr std::string_view kCompanionRefusedChannelPrefix = "Mixloft не подключил аудиоканал: ";
inline constexpr std::string_view kCompanionTimelineCapability = "audioBridgeTimeline";

// The companion application as the output configuration talks to it.
class Companion {
 public:
  virtual ~Companion() = default;
  // Sends one request ({"command": "status"}, {"command": "startAudioBridge", "path": ...} or
  // {"command": "stopAudioBridge"}) and waits for the outcome: the reply when its "ok" is true; otherwise a
  // failure whose text is the reply's "error" (or the connection's own text).
  virtual Result<json::Value> send_command(const json::Value& request) = 0;
};

// What a configuration uses of the engine object: its state, the channel to the output thread, the open
// guard, the lock that lets one configuration run at a time, and the timeline generations it ends.
struct OutputControl {
  EngineState& state;
  PoisonMutex<std::optional<OutputCommandSender>>& output_commands;
  OpenGuard& pending_open;
  EngineLock& output_config_lock;
  const OutputSettings& settings;
  std::atomic<uint64_t>& midi_timeline_generation;
  std::atomic<uint64_t>& preset_timeline_generation;

  // False when the output thread's channel is gone; the message (and any ticket in it) is then dropped.
  bool send(OutputCommand command) const;
};

// The answer is the output sample rate. A second request while one runs is refused at once.
Result<uint32_t> configure_outputs(const OutputControl& engine, Companion& companion,
                                   std::vector<AudioRouteInput> routes, std::string_view metro_output_id,
                                   const std::optional<std::string>& output_mode, bool force);

}  // namespace gw::audio
