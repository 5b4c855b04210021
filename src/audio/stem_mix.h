#pragma once
// Mix settings of loaded stems: on/off, gain, time offset and route. The operations are
// AudioEngine::set_stem and AudioEngine::set_stems (audio_engine.h); nothing is decoded again.

#include <memory>

#include "audio/compiled_plan.h"

namespace gw::audio {

// A plan that only loops, with no track and no blocks, still fits the changed stems; any other plan was
// built for the stems as they were and is dropped.
bool plan_survives_stem_change(const CompiledPerformancePlan& plan);

}  // namespace gw::audio
