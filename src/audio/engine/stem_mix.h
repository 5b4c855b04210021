#pragma once
// Mix settings of loaded stems: on/off, gain, time offset and route. Nothing is decoded again; the new
// settings are heard after the audio already queued.

#include <cstdint>
#include <string_view>
#include <vector>

#include "audio/engine/compiled_plan.h"
#include "audio/engine/engine_state.h"
#include "audio/records/plan_records.h"
#include "base/result.h"

namespace gw::audio {

// A stem's own offset and gain as the renderer takes them: offset clamped to -5000 ... 5000 ms and rounded
// (halves away from zero), volume clamped to 0 ... 2.
int64_t stem_offset_ms(double offset_ms);
float stem_volume(double volume);

Result<void> set_stem(EngineState& state, std::string_view id, bool enabled, double volume, double offset_ms,
                      std::string_view output_id);
Result<void> set_stems(EngineState& state, const std::vector<AudioStemStateInput>& stems);

// A plan that only loops, with no track and no blocks, still fits the changed stems; any other plan was
// built for the stems as they were and is dropped.
bool plan_survives_stem_change(const CompiledPerformancePlan& plan);

}  // namespace gw::audio
