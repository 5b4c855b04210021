#pragma once
// One output route as the front end configures it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"

namespace gw::audio {

enum class RouteMode { stereo, mono };

struct AudioRouteInput {
  std::string id;                     // what metroOutputId and a stem's outputId name
  std::optional<std::string> device;  // an AudioOutputInfo id; none: no device named
  RouteMode mode = RouteMode::stereo;
  std::array<std::uint16_t, 2> channels{};  // left and right device channels from 0; equal for mono
};

}  // namespace gw::audio

namespace gw::json {

template <>
struct Reader<audio::RouteMode> {
  static Result<audio::RouteMode> read(const Value& v) {
    return read_unit_variant<audio::RouteMode>(v, {{"stereo", audio::RouteMode::stereo}, {"mono", audio::RouteMode::mono}});
  }
};

template <>
struct Record<audio::AudioRouteInput> {
  using T = audio::AudioRouteInput;
  static constexpr std::string_view name = "AudioRouteInput";
  static constexpr auto fields =
      std::make_tuple(field("id", &T::id), field("device", &T::device).or_default(),
                      field("mode", &T::mode).or_default(), field("channels", &T::channels));
};

}  // namespace gw::json
