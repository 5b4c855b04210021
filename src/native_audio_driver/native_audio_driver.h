#pragma once
// The engine as group coordination drives it: twelve named operations, each taking one JSON argument value
// and answering a JSON value or an error text. Callers are plain threads (the group worker and its
// blocking jobs), never tasks of the async runtime: "load" blocks on that runtime until decoding ends.
//
//   auto clock = native_audio_driver::run_native_audio_operation(states, "clock", json::Value());
//   // {"nowMs": 1234.5, "generation": 7, "outputLatencyMs": 10.0}; "playAt" then names generation 7.

#include <memory>
#include <string_view>

#include "audio/setlist/setlist_peers.h"
#include "base/json.h"
#include "base/result.h"

namespace gw::native_audio_driver {

inline constexpr std::string_view kUnknownOperation = "unknown native group audio operation";

// What the operations work on: the engine, and for "setlist" the set list's peers (whose MIDI core also sends
// the first song's load MIDI).
struct NativeAudioStates {
  std::shared_ptr<audio::AudioEngine> engine;
  audio::setlist::SetlistPeers setlist;
};

// Members of `argument` are read only when it is an object; for any other value every member is absent.
Result<json::OrderedValue> run_native_audio_operation(const NativeAudioStates& states, std::string_view name,
                                                      json::Value argument);

}  // namespace gw::native_audio_driver
