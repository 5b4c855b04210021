/*
 * Turns a performance plan into the immutable form the engine plays, or returns an error and
 * leaves the installed plan alone. Validation checks the plan's own limits, then takes its blocks
 * in time order, resolving outputs and merging each block's stem settings over the loaded stems.
 * Applying a plan does this under the transport lock, compares the loop with that of the current
 * plan, and passes the result to the install step as the rebase flag.
 */
#include "audio/engine/performance_plan.h"

#include <cmath>
#include <string>
#include <utility>

#include "audio/engine/routes.h"
#include "audio/engine/stem_mix.h"
#include "audio/engine/transport.h"

namespace gw::audio {

namespace {

bool is_finite(double v) { return std::isfinite(v); }

// Times must rise strictly from block to block, so two blocks at 2.0 seconds are refused. The
// finite checks reject NaN and infinity before the range tests.
bool valid_block(const PerformanceBlockInput& block, double previous_seconds) {
  const double s = block.seconds;
  const PerformanceGrid& g = block.grid;
  return is_finite(s) && s > previous_seconds && s >= 0.0 && s <= kMaxPlanSeconds && is_finite(g.bpm) && g.bpm >= 1.0 &&
         g.bpm <= 2000.0 && g.beats >= 1 && g.beats <= 64 && is_finite(g.phaseSeconds) && g.phaseSeconds >= 0.0 &&
         block.stems.size() <= kMaxBlockStems;
}

bool holds_id(const LoadedStemSet& set, const std::string& id) {
  for (const LoadedStem& stem : set.stems) {
    if (stem.id == id) return true;
  }
  return false;
}

}  // namespace

std::vector<LoadedStem> map_performance_tracks(const std::vector<LoadedStem>& stems, const PlanStemTable& table) {
  std::vector<LoadedStem> tracks;
  tracks.reserve(stems.size());
  for (const LoadedStem& stem : stems) {
    // Starts from the loaded state, so a stem missing from the table keeps its own settings. For a
    // named stem all four settings are replaced together.
    LoadedStem track = stem;
    if (auto it = table.find(stem.id); it != table.end()) {
      track.enabled = it->second.enabled;
      track.volume = stem_volume(it->second.volume);
      track.offset_ms = stem_offset_ms(it->second.offset_ms);
      track.route_mask = it->second.route_mask;
    }
    tracks.push_back(std::move(track));
  }
  return tracks;
}

Result<CompiledPerformancePlan> validate_performance_plan(const EngineState& state, PerformancePlanInput plan,
                                                          const std::shared_ptr<const LoadedStemSet>& stems) {
  if (plan.trackId && (plan.trackId->empty() || plan.trackId->size() > 256)) {
    return err("invalid performance track id");
  }
  if (plan.blocks.size() > kMaxPlanBlocks) return err("too many performance blocks");
  if (const auto& d = plan.durationSeconds; d && (!is_finite(*d) || !(*d > 0.0) || *d > kMaxPlanSeconds)) {
    return err("invalid performance duration");
  }
  // A loop needs a duration and must start more than a millisecond before it. With a duration of
  // 10.0, a start of 9.99 passes and 9.9995 fails.
  if (const auto& s = plan.loopStartSeconds;
      s && (!is_finite(*s) || *s < 0.0 || !plan.durationSeconds || !(*s + 0.001 < *plan.durationSeconds))) {
    return err("invalid performance loop");
  }

  CompiledPerformancePlan compiled;
  compiled.blocks.reserve(plan.blocks.size());
  // Below any valid time, so the first block may start at 0.0.
  double previous = -1.0;
  for (const PerformanceBlockInput& block : plan.blocks) {
    if (!valid_block(block, previous)) return err("invalid performance block");
    previous = block.seconds;

    PlanStemTable table;
    table.reserve(block.stems.size());
    for (const AudioStemStateInput& stem : block.stems) {
      // A repeated id is refused here because `emplace` would silently keep the first entry and
      // drop the second.
      if (!is_finite(stem.volume) || !is_finite(stem.offsetMs) || table.contains(stem.id)) {
        return err("invalid performance stem");
      }
      GW_TRY(const uint64_t mask, resolve_output_mask(state, stem.outputId));
      table.emplace(stem.id, PlanStemState{stem.enabled, stem.volume, stem.offsetMs, mask});
    }

    CompiledPlanBlock out{.seconds = block.seconds,
                          .bpm = block.grid.bpm,
                          .phase_seconds = block.grid.phaseSeconds,
                          .beats = block.grid.beats,
                          .stems = std::nullopt};
    // Without loaded stems the block's `stems` stays empty and its ids are not checked against
    // anything. With them, one unknown id rejects the whole plan.
    if (stems) {
      for (const auto& [id, _] : table) {
        if (!holds_id(*stems, id)) return err("performance plan references an unloaded stem");
      }
      out.stems = LoadedStemSet{map_performance_tracks(stems->stems, table), stems->sample_rate};
    }
    compiled.blocks.push_back(std::move(out));
  }
  compiled.track_id = std::move(plan.trackId);
  compiled.duration_seconds = plan.durationSeconds;
  compiled.loop_start_seconds = plan.loopStartSeconds;
  return compiled;
}

Result<CompiledPerformancePlan> compile_performance_plan(const EngineState& state, PerformancePlanInput plan) {
  // The set is loaded once, and the shared pointer keeps it alive until every block has been
  // checked against it.
  return validate_performance_plan(state, std::move(plan), state.stems_slot.load());
}

// The duration matters only when both plans loop, since it is then the loop's end. Going from 60
// to 62 seconds with the same loop start returns true; without a loop in either plan it returns
// false.
bool loop_changed(const CompiledPerformancePlan* current, const CompiledPerformancePlan& next) {
  const bool had = current && current->loop_start_seconds.has_value();
  const bool has = next.loop_start_seconds.has_value();
  if (had != has) return true;
  if (!has) return false;
  return *current->loop_start_seconds != *next.loop_start_seconds || current->duration_seconds != next.duration_seconds;
}

Result<void> apply_performance_plan(EngineState& st, PerformancePlanInput plan) {
  // Held until the install, so the plan compared against stays the current one for other holders
  // of this lock.
  auto lock = st.transport_lock.lock_ignoring_poison();
  const std::shared_ptr<const CompiledPerformancePlan> current = st.plan_slot.load();
  if (st.setlist.setlist_active.load()) {
    // With no current plan, only a plan without a track id matches. The test must come before
    // `plan` is moved into the compile step.
    const std::optional<std::string> playing_track = current ? current->track_id : std::nullopt;
    if (playing_track != plan.trackId) return err("performance plan superseded by native transition");
  }
  GW_TRY(CompiledPerformancePlan compiled, compile_performance_plan(st, std::move(plan)));
  // Computed before `compiled` is moved from in the next statement.
  const bool rebase = loop_changed(current.get(), compiled);
  install_plan(st, std::make_shared<const CompiledPerformancePlan>(std::move(compiled)), rebase);
  return {};
}

}  // namespace gw::audio
