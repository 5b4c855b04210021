#pragma once
// One output route as the front end configures it (an element of `audio_init`'s "outputs").

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace gw::audio {

// How a route's two device channels are fed: a stereo pair, or both sides averaged into the left channel.
enum class RouteChannelMode : uint8_t { Stereo, Mono };

struct AudioRouteInput {
  std::string id;                     // what metroOutputId and a stem's outputId name
  std::optional<std::string> device;  // a device id of the output listing; none: the default output device
  RouteChannelMode mode = RouteChannelMode::Stereo;
  std::array<std::uint16_t, 2> channels{};  // left and right device channels from 0

  static Result<AudioRouteInput> deserialize(const json::Value& v);
  bool operator==(const AudioRouteInput&) const = default;
};

}  // namespace gw::audio

namespace gw::json {

// "stereo" or "mono", or an object with that one key and a null value.
template <>
struct Reader<audio::RouteChannelMode> {
  static Result<audio::RouteChannelMode> read(const Value& v);
};

template <>
struct Record<audio::AudioRouteInput> {
  using T = audio::AudioRouteInput;
  static constexpr std::string_view name = "AudioRouteInput";
  static constexpr bool refuse_duplicates = true;
  static constexpr bool full_array = true;
  static constexpr auto fields = std::make_tuple(field("id", &T::id), field("device", &T::device),
                                                 field("mode", &T::mode).or_default(), field("channels", &T::channels));
};

}  // namespace gw::json
