/*
 * Turns the JSON of one output route into its struct, with a hand-written reader for the channel
 * mode next to the table-driven record.
 */
#include "audio/records/route_records.h"

namespace gw::audio {

Result<AudioRouteInput> AudioRouteInput::deserialize(const json::Value& v) { return json::read<AudioRouteInput>(v); }

}  // namespace gw::audio

namespace gw::json {

Result<audio::RouteChannelMode> Reader<audio::RouteChannelMode>::read(const Value& v) {
  static constexpr std::string_view kNames[] = {"stereo", "mono"};
  auto from_name = [](const std::string& name) -> Result<audio::RouteChannelMode> {
    if (name == kNames[0]) return audio::RouteChannelMode::Stereo;
    if (name == kNames[1]) return audio::RouteChannelMode::Mono;
    return unknown_variant(name, kNames);
  };
  if (v.is_string()) return from_name(v.get_ref<const std::string&>());
  if (v.is_object()) {
    // The count comes first because an empty object has no first key to read below.
    if (v.size() != 1) return invalid_value(v, "map with a single key");
    GW_TRY(audio::RouteChannelMode mode, from_name(v.begin().key()));
    // The name was judged first, so an unknown key is reported before its value.
    if (!v.begin().value().is_null()) return invalid_type(v.begin().value(), "unit variant");
    return mode;
  }
  return invalid_type(v, "string or map");
}

}  // namespace gw::json
