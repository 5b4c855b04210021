#pragma once
// One song of a native set list: everything needed to load, schedule and hand it over.
// Reading checks form only; the set-list start validates the values.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "audio/records/cue_records.h"
#include "audio/records/plan_records.h"
#include "base/json.h"
#include "base/result.h"

namespace gw::audio::setlist {

struct SetlistSongInput {
  std::uint32_t entryIndex = 0;
  bool transitionBarrierRequired = false;
  std::optional<std::string> groupPlanId;
  std::optional<double> executeAtMs;      // engine milliseconds
  std::optional<double> outputLatencyMs;  // none: the measured latency
  std::string trackId;
  // Position k of the first list names a stem; later lists may give the same id another file.
  std::vector<std::vector<AudioStemInput>> stemSets;
  PerformancePlanInput plan;
  double playbackRate = 0;
  double offsetMs = 0;
  double backingVolume = 0;
  double breakAfterSec = 0;
  std::vector<ScheduledMidiCue> midi;
  std::vector<ScheduledMidiCue> loadMidi;
  std::vector<ScheduledPresetBlock> presets;

  static Result<SetlistSongInput> deserialize(const json::Value& v);
};

}  // namespace gw::audio::setlist

namespace gw::json {

template <>
struct Record<audio::setlist::SetlistSongInput> {
  using T = audio::setlist::SetlistSongInput;
  static constexpr std::string_view name = "SetlistSongInput";
  static constexpr auto fields = std::make_tuple(
      field("entryIndex", &T::entryIndex),
      field("transitionBarrierRequired", &T::transitionBarrierRequired).or_default(),
      field("groupPlanId", &T::groupPlanId).or_default(), field("executeAtMs", &T::executeAtMs).or_default(),
      field("outputLatencyMs", &T::outputLatencyMs).or_default(), field("trackId", &T::trackId),
      field("stemSets", &T::stemSets), field("plan", &T::plan), field("playbackRate", &T::playbackRate),
      field("offsetMs", &T::offsetMs), field("backingVolume", &T::backingVolume),
      field("breakAfterSec", &T::breakAfterSec), field("midi", &T::midi), field("loadMidi", &T::loadMidi),
      field("presets", &T::presets));
};

}  // namespace gw::json
