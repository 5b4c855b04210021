/*
 * Changes the settings of stems that are already loaded by publishing an altered copy of the set,
 * so a reader still holding the old set sees it unchanged. Both setters keep `transport_lock` from
 * loading the set until its replacement is installed, so two changes cannot overwrite each other.
 * Ids and outputs are checked before the copy is made, and a failed call therefore leaves stems,
 * plan and queued audio as they were.
 */
#include "audio/engine/stem_mix.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/engine/routes.h"
#include "audio/engine/transport.h"
#include "base/numeric.h"

namespace gw::audio {

namespace {

// Values ready to store: gain and offset already clamped, the output id already resolved to a
// route mask, so applying them cannot fail.
struct StemSettings {
  bool enabled = true;
  float volume = 1.0f;
  int64_t offset_ms = 0;
  uint64_t route_mask = 0;
};

void apply(LoadedStem& stem, const StemSettings& s) {
  stem.enabled = s.enabled;
  stem.volume = s.volume;
  stem.offset_ms = s.offset_ms;
  stem.route_mask = s.route_mask;
}

bool holds_id(const LoadedStemSet& set, std::string_view id) {
  for (const LoadedStem& stem : set.stems) {
    if (stem.id == id) return true;
  }
  return false;
}

// Swaps in the new set, drops a plan built for the old stems, and lets the queued audio play out first.
void install(EngineState& st, std::shared_ptr<LoadedStemSet> set) {
  const std::shared_ptr<const CompiledPerformancePlan> plan = st.plan_slot.load();
  // With no plan installed there is nothing to drop, so the flag stays false.
  replace_stems(st, std::move(set), plan && !plan_survives_stem_change(*plan));
}

}  // namespace

int64_t stem_offset_ms(double offset_ms) { return round_saturating<int64_t>(std::clamp(offset_ms, -5000.0, 5000.0)); }

float stem_volume(double volume) {
  // A NaN gain would silence the whole mix through the limiter; it counts as muted.
  if (std::isnan(volume)) return 0.0f;
  return static_cast<float>(std::clamp(volume, 0.0, 2.0));
}

bool plan_survives_stem_change(const CompiledPerformancePlan& plan) {
  return !plan.track_id && plan.block_count() == 0 && plan.loop_start_seconds.has_value();
}

Result<void> set_stem(EngineState& st, std::string_view id, bool enabled, double volume, double offset_ms,
                      std::string_view output_id) {
  auto lock = st.transport_lock.lock_ignoring_poison();
  const std::shared_ptr<const LoadedStemSet> loaded = st.stems_slot.load();
  if (!loaded) return err("no audio loaded");
  if (!holds_id(*loaded, id)) return err("audio stem not found: " + std::string(id));
  // Resolved before the copy, so an unknown output ends the call with nothing changed.
  GW_TRY(const uint64_t mask, resolve_output_mask(st, output_id));

  const StemSettings settings{enabled, stem_volume(volume), stem_offset_ms(offset_ms), mask};
  auto set = std::make_shared<LoadedStemSet>(*loaded);
  for (LoadedStem& stem : set->stems) {
    // No break here: stems may share an id, and each one that matches takes the settings.
    if (stem.id == id) apply(stem, settings);
  }
  install(st, std::move(set));
  return {};
}

Result<void> set_stems(EngineState& st, const std::vector<AudioStemStateInput>& stems) {
  auto lock = st.transport_lock.lock_ignoring_poison();
  const std::shared_ptr<const LoadedStemSet> loaded = st.stems_slot.load();
  if (!loaded) return err("no audio loaded");
  // All ids are checked before any output is resolved, so an unknown id is reported even when an
  // earlier entry has a bad output.
  for (const AudioStemStateInput& entry : stems) {
    if (!holds_id(*loaded, entry.id)) return err("audio stem not found: " + entry.id);
  }
  std::vector<StemSettings> settings;
  settings.reserve(stems.size());
  for (const AudioStemStateInput& entry : stems) {
    GW_TRY(const uint64_t mask, resolve_output_mask(st, entry.outputId));
    // Pushed in input order: `settings[i]` belongs to `stems[i]`, which the loop below relies on.
    settings.push_back({entry.enabled, stem_volume(entry.volume), stem_offset_ms(entry.offsetMs), mask});
  }

  auto set = std::make_shared<LoadedStemSet>(*loaded);
  for (LoadedStem& stem : set->stems) {
    // The first entry naming a stem decides; later entries for the same id were only validated.
    for (size_t i = 0; i < stems.size(); ++i) {
      if (stems[i].id == stem.id) {
        apply(stem, settings[i]);
        break;
      }
    }
  }
  // Reached for an empty list too, which still drops an unfit plan and renders anew.
  install(st, std::move(set));
  return {};
}

}  // namespace gw::audio
