#include "audio/engine/setlist_state.h"

#include <memory>

namespace gw::audio {

void reset_setlist(EngineState& st) {
  st.setlist_generation.fetch_add(1);
  st.setlist_active.store(false);
  st.transition_barrier.store(false);
  st.setlist_prepared_index.store(kNoIndex);
  st.setlist_confirmed_index.store(kNoIndex);
  st.confirmation_valid_until_ms.store(0);
  st.setlist_plan_id_slot.reset();
  st.pedalboard_preparing.store(false);
  st.pedalboard_pending.store(false);
  st.pedalboard_failed.store(false);
  st.transition_wait_until_ms.store(0);
  st.setlist_song_counter.fetch_add(1);
}

bool is_current_entry(const EngineState& state, std::string_view track_id, std::optional<uint32_t> entry) {
  const std::shared_ptr<const CompiledPerformancePlan> plan = state.plan_slot.load();
  if (!plan || !plan->track_id || *plan->track_id != track_id) return false;
  if (state.setlist_active.load()) return entry.has_value() && *entry == state.setlist_index.load();
  return true;
}

void set_pedalboard_ready(EngineState& state, std::string_view track_id, std::optional<uint32_t> entry, bool ready) {
  auto lock = state.transport_lock.lock_ignoring_poison();
  if (!is_current_entry(state, track_id, entry)) return;
  state.pedalboard_failed.store(!ready);
  state.pedalboard_pending.store(false);
  state.pedalboard_preparing.store(false);
}

bool claim_manual_preset(EngineState& st, std::atomic<uint64_t>& preset_timeline_generation, std::string_view track_id,
                         uint32_t entry_index) {
  auto lock = st.transport_lock.lock_ignoring_poison();
  if (!is_current_entry(st, track_id, entry_index)) return false;
  preset_timeline_generation.fetch_add(1);
  st.pedalboard_pending.store(false);
  st.pedalboard_failed.store(false);
  return true;
}

}  // namespace gw::audio
