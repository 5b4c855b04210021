#pragma once
// The loaded song's performance plan: validation against the stems and routes, compilation into the
// engine's form (each block with the full stem states it plays), and application to the running engine.

#include <memory>
#include <unordered_map>
#include <vector>

#include "audio/engine/compiled_plan.h"
#include "audio/engine/engine_state.h"
#include "audio/engine/loaded_stems.h"
#include "audio/records/plan_records.h"
#include "base/result.h"

namespace gw::audio {

inline constexpr size_t kMaxPlanBlocks = 512;
inline constexpr size_t kMaxBlockStems = 128;
inline constexpr double kMaxPlanSeconds = 86400.0;

// What one block sets for a stem it names.
struct PlanStemState {
  bool enabled = true;
  double volume = 1.0;
  double offset_ms = 0.0;
  uint64_t route_mask = 0;
};
using PlanStemTable = std::unordered_map<std::string, PlanStemState>;

// One stem per stem of `stems`, in its order: the block's state for the stems the table names, the loaded
// state for the others. The audio is shared, never copied.
std::vector<LoadedStem> map_performance_tracks(const std::vector<LoadedStem>& stems, const PlanStemTable& table);

// Checks `plan` and compiles it; with `stems`, every block carries the stems' states. Output ids are resolved
// against the state's routes.
Result<CompiledPerformancePlan> validate_performance_plan(const EngineState& state, PerformancePlanInput plan,
                                                          const std::shared_ptr<const LoadedStemSet>& stems);
// The same against the stems loaded now.
Result<CompiledPerformancePlan> compile_performance_plan(const EngineState& state, PerformancePlanInput plan);

// Whether going from `current` (none: no plan) to `next` moves the loop, which forces a re-render.
bool loop_changed(const CompiledPerformancePlan* current, const CompiledPerformancePlan& next);

// Validates, compiles and swaps in the plan under `transport_lock`. While a set list plays, only a plan for
// its current track is taken. A plan that keeps the loop keeps the queued audio, so re-sending one is not
// heard.
Result<void> apply_performance_plan(EngineState& state, PerformancePlanInput plan);

}  // namespace gw::audio
