#pragma once
// Output routes as the front end sends them, and the companion application's side of the companion output
// mode. The configuration itself is AudioEngine::configure_outputs (audio_engine.h).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "audio/output_thread.h"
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

// Left and right device channel, zero-based.
struct RouteChannels {
  uint16_t left = 0;
  uint16_t right = 1;
  bool operator==(const RouteChannels&) const = default;
};

// One element of `audio_init`'s "outputs".
struct AudioRouteInput {
  std::string id;
  std::optional<std::string> device;  // none: the default output device
  RouteChannelMode mode = RouteChannelMode::Stereo;
  RouteChannels channels;

  static Result<AudioRouteInput> deserialize(const json::Value& v);
  bool operator==(const AudioRouteInput&) const = default;
};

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

namespace gw::json {

template <>
struct Reader<audio::RouteChannelMode> {
  static Result<audio::RouteChannelMode> read(const Value& v);
};

template <>
struct Reader<audio::RouteChannels> {
  static Result<audio::RouteChannels> read(const Value& v);
};

template <>
struct Record<audio::AudioRouteInput> {
  using T = audio::AudioRouteInput;
  static constexpr std::string_view name = "AudioRouteInput";
  static constexpr bool full_array = true;
  static constexpr auto fields = std::make_tuple(field("id", &T::id), field("device", &T::device),
                                                 field("mode", &T::mode).or_default(), field("channels", &T::channels));
};

}  // namespace gw::json
