/*
 * Each reader passes its JSON value to json::read, which follows the Record tables beside the
 * types, down through nested records.
 */
#include "audio/records/plan_records.h"

namespace gw::audio {

Result<PerformanceGrid> PerformanceGrid::deserialize(const json::Value& v) { return json::read<PerformanceGrid>(v); }

Result<AudioStemStateInput> AudioStemStateInput::deserialize(const json::Value& v) {
  return json::read<AudioStemStateInput>(v);
}

Result<AudioStemInput> AudioStemInput::deserialize(const json::Value& v) { return json::read<AudioStemInput>(v); }

// Both stem tables point to this function, so a new text here reroutes stems of either kind sent
// without outputId.
std::string AudioStemInput::default_output_id() { return "output-1"; }

Result<PerformanceBlockInput> PerformanceBlockInput::deserialize(const json::Value& v) {
  return json::read<PerformanceBlockInput>(v);
}

Result<PerformancePlanInput> PerformancePlanInput::deserialize(const json::Value& v) {
  return json::read<PerformancePlanInput>(v);
}

Result<std::vector<std::vector<AudioStemInput>>> deserialize_stem_sets(const json::Value& v) {
  return json::read<std::vector<std::vector<AudioStemInput>>>(v);
}

}  // namespace gw::audio
