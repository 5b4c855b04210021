/*
 * Each deserialize hands its JSON value to the shared reader, which follows the Record tables
 * declared beside the types; only the preset route picks its shape by a tag.
 */
#include "audio/records/cue_records.h"

namespace gw::audio {

Result<ScheduledMidiBatch> ScheduledMidiBatch::deserialize(const json::Value& v) {
  return json::read<ScheduledMidiBatch>(v);
}

Result<ScheduledMidiCue> ScheduledMidiCue::deserialize(const json::Value& v) { return json::read<ScheduledMidiCue>(v); }

Result<ScheduledPedalboardBank> ScheduledPedalboardBank::deserialize(const json::Value& v) {
  return json::read<ScheduledPedalboardBank>(v);
}

Result<ScheduledPresetRoute> ScheduledPresetRoute::deserialize(const json::Value& v) {
  // Only the members of the variant named by "kind" count: "none" has no payload, so a portName
  // beside it is ignored.
  return json::read_tagged<ScheduledPresetRoute>(v, "ScheduledPresetRoute", "kind", json::unit_variant<None>("none"),
                                                 json::struct_variant<Midi>("midi"),
                                                 json::struct_variant<Mixloft>("mixloft"));
}

Result<ScheduledPresetBlock> ScheduledPresetBlock::deserialize(const json::Value& v) {
  return json::read<ScheduledPresetBlock>(v);
}

}  // namespace gw::audio
