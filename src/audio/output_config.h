#pragma once
// The output configuration's texts and the companion application's side of the companion output mode. The
// configuration itself is AudioEngine::configure_outputs (audio_engine.h).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "audio/output_thread.h"
#include "audio/route_records.h"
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
inline constexpr std::string_view kBridgeTimelineCapability = "audioBridgeTimeline";

// The companion application as the output configuration talks to it.
class CompanionAudioBridge {
 public:
  virtual ~CompanionAudioBridge() = default;
  // Sends one request ({"command": "status"}, {"command": "startAudioBridge", "path": ...} or
  // {"command": "stopAudioBridge"}) and waits for the outcome: the reply when its "ok" is true; otherwise a
  // failure whose text is the reply's "error" (or the connection's own text).
  virtual Result<json::Value> send_command(const json::Value& request) = 0;
};

}  // namespace gw::audio
