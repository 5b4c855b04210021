#include "audio/engine/setlist_state.h"

#include <memory>
#include <utility>

namespace gw::audio {

struct SetlistWriter {
  static constexpr SetlistWrite token{};
};

namespace {
constexpr SetlistWrite kWrite = SetlistWriter::token;
}  // namespace

void end_setlist(EngineState& st) {
  SetlistFields& s = st.setlist;
  s.setlist_generation.fetch_add(kWrite, 1);
  s.setlist_active.store(kWrite, false);
  s.transition_barrier.store(kWrite, false);
  s.setlist_prepared_index.store(kWrite, kNoIndex);
  s.setlist_confirmed_index.store(kWrite, kNoIndex);
  s.confirmation_valid_until_ms.store(kWrite, 0);
  st.setlist_plan_id_slot.reset(kWrite);
}

void reset_setlist(EngineState& st) {
  end_setlist(st);
  SetlistFields& s = st.setlist;
  s.pedalboard_preparing.store(kWrite, false);
  s.pedalboard_pending.store(kWrite, false);
  s.pedalboard_failed.store(kWrite, false);
  s.transition_wait_until_ms.store(kWrite, 0);
  s.setlist_song_counter.fetch_add(kWrite, 1);
}

uint64_t begin_setlist(EngineState& st, const SetlistBegin& begin) {
  SetlistFields& s = st.setlist;
  const uint64_t generation = s.setlist_generation.fetch_add(kWrite, 1) + 1;
  s.setlist_index.store(kWrite, begin.entry_index);
  s.setlist_permitted_index.store(kWrite, begin.entry_index);
  s.setlist_prepared_index.store(kWrite, begin.entry_index);
  s.setlist_active.store(kWrite, true);
  s.transition_barrier.store(kWrite, begin.transition_barrier);
  s.setlist_confirmed_index.store(kWrite, kNoIndex);
  s.confirmation_valid_until_ms.store(kWrite, 0);
  if (begin.plan_id) {
    st.setlist_plan_id_slot.store(kWrite, std::make_shared<const std::string>(*begin.plan_id));
  } else {
    st.setlist_plan_id_slot.reset(kWrite);
  }
  s.setlist_error.lock(kWrite)->reset();
  return generation;
}

void mark_setlist_prepared(EngineState& st, uint32_t entry_index) {
  st.setlist.setlist_prepared_index.store(kWrite, entry_index);
}

void enter_setlist_entry(EngineState& st, uint32_t entry_index, uint64_t wait_until_ms) {
  st.setlist.setlist_song_counter.fetch_add(kWrite, 1);
  st.setlist.setlist_index.store(kWrite, entry_index);
  st.setlist.transition_wait_until_ms.store(kWrite, wait_until_ms);
}

void enter_following_entry(EngineState& st, uint32_t entry_index) {
  st.setlist.setlist_song_counter.fetch_add(kWrite, 1);
  st.setlist.setlist_index.store(kWrite, entry_index);
}

uint64_t take_transition_wait(EngineState& st) { return st.setlist.transition_wait_until_ms.exchange(kWrite, 0); }

void set_transition_wait(EngineState& st, uint64_t until_ms) {
  st.setlist.transition_wait_until_ms.store(kWrite, until_ms);
}

void store_confirmation(EngineState& st, uint32_t entry_index, uint64_t until_ms) {
  st.setlist.setlist_confirmed_index.store(kWrite, entry_index);
  st.setlist.confirmation_valid_until_ms.store(kWrite, until_ms);
}

bool is_current_entry(const EngineState& state, std::string_view track_id, std::optional<uint32_t> entry) {
  const std::shared_ptr<const CompiledPerformancePlan> plan = state.plan_slot.load();
  if (!plan || !plan->track_id || *plan->track_id != track_id) return false;
  if (state.setlist.setlist_active.load()) return entry.has_value() && *entry == state.setlist.setlist_index.load();
  return true;
}

void set_pedalboard_ready(EngineState& state, std::string_view track_id, std::optional<uint32_t> entry, bool ready) {
  auto lock = state.transport_lock.lock_ignoring_poison();
  if (!is_current_entry(state, track_id, entry)) return;
  mark_pedalboard_ready(state, ready);
}

void mark_pedalboard_ready(EngineState& st, bool ready) {
  st.setlist.pedalboard_failed.store(kWrite, !ready);
  st.setlist.pedalboard_pending.store(kWrite, false);
  st.setlist.pedalboard_preparing.store(kWrite, false);
}

void set_preset_error(EngineState& st, std::string_view detail) {
  std::string text(kPresetErrorPrefix);
  text += detail;
  *st.setlist.warning.lock(kWrite) = std::move(text);
}

void reset_pedalboard(EngineState& st) {
  st.setlist.pedalboard_preparing.store(kWrite, false);
  st.setlist.pedalboard_pending.store(kWrite, false);
  st.setlist.pedalboard_failed.store(kWrite, false);
}

void await_initial_preset(EngineState& st) {
  st.setlist.pedalboard_pending.store(kWrite, true);
  st.setlist.pedalboard_preparing.store(kWrite, true);
}

void initial_preset_prepared(EngineState& st) { st.setlist.pedalboard_preparing.store(kWrite, false); }

void initial_preset_applied(EngineState& st) { st.setlist.pedalboard_pending.store(kWrite, false); }

void fail_initial_preset(EngineState& st) {
  st.setlist.pedalboard_failed.store(kWrite, true);
  st.setlist.pedalboard_pending.store(kWrite, false);
}

bool claim_manual_preset(EngineState& st, std::atomic<uint64_t>& preset_timeline_generation, std::string_view track_id,
                         uint32_t entry_index) {
  auto lock = st.transport_lock.lock_ignoring_poison();
  if (!is_current_entry(st, track_id, entry_index)) return false;
  preset_timeline_generation.fetch_add(1);
  st.setlist.pedalboard_pending.store(kWrite, false);
  st.setlist.pedalboard_failed.store(kWrite, false);
  return true;
}

void fail_pedalboard_wait(EngineState& st) {
  st.setlist.pedalboard_failed.store(kWrite, true);
  st.setlist.pedalboard_preparing.store(kWrite, false);
  st.setlist.pedalboard_pending.store(kWrite, false);
}

void clear_transition_wait(EngineState& st) { st.setlist.transition_wait_until_ms.store(kWrite, 0); }

void clear_warning(EngineState& st) { st.setlist.warning.lock(kWrite)->reset(); }

void set_setlist_error(EngineState& st, std::string text) { *st.setlist.setlist_error.lock(kWrite) = std::move(text); }

}  // namespace gw::audio
