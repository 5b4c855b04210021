/*
 * Holds the writes to the setlist and pedalboard state of EngineState, each passing kSetlistWrite
 * as proof of access. A setlist runs from begin_setlist through the entry functions to
 * end_setlist, and its generation advances at both ends. The pedalboard flags follow a preset from
 * awaited to applied or failed. Results that may arrive late go through is_current_entry under
 * transport_lock, so they cannot mark a song that has since been left.
 */
#include "audio/engine/setlist_state.h"

#include <memory>
#include <utility>

namespace gw::audio {

// Supplies the token for the constant below, which sits in an unnamed namespace and so cannot be
// named from other translation units.
struct SetlistWriter {
  static constexpr SetlistWrite token{};
};

namespace {
constexpr SetlistWrite kSetlistWrite = SetlistWriter::token;
}  // namespace

// The generation moves first, so whoever kept the number from begin_setlist can tell that the list
// is over. setlist_index keeps its last value, which means something only while setlist_active is
// true.
void end_setlist(EngineState& st) {
  SetlistFields& s = st.setlist;
  s.setlist_generation.fetch_add(kSetlistWrite, 1);
  s.setlist_active.store(kSetlistWrite, false);
  s.transition_barrier.store(kSetlistWrite, false);
  s.setlist_prepared_index.store(kSetlistWrite, kNoIndex);
  s.setlist_confirmed_index.store(kSetlistWrite, kNoIndex);
  s.confirmation_valid_until_ms.store(kSetlistWrite, 0);
  st.setlist_plan_id_slot.reset(kSetlistWrite);
}

// Goes further than ending the list: it also drops pedalboard state and any transition wait, and
// advances the song counter.
void reset_setlist(EngineState& st) {
  end_setlist(st);
  SetlistFields& s = st.setlist;
  s.pedalboard_preparing.store(kSetlistWrite, false);
  s.pedalboard_pending.store(kSetlistWrite, false);
  s.pedalboard_failed.store(kSetlistWrite, false);
  s.transition_wait_until_ms.store(kSetlistWrite, 0);
  s.setlist_song_counter.fetch_add(kSetlistWrite, 1);
}

uint64_t begin_setlist(EngineState& st, const SetlistBegin& begin) {
  SetlistFields& s = st.setlist;
  // fetch_add returns the old value, so 4 becomes 5 and 5 is returned.
  const uint64_t generation = s.setlist_generation.fetch_add(kSetlistWrite, 1) + 1;
  // The index is written before setlist_active because is_current_entry reads them in the opposite
  // order; otherwise it could match against the previous list's entry.
  s.setlist_index.store(kSetlistWrite, begin.entry_index);
  s.setlist_permitted_index.store(kSetlistWrite, begin.entry_index);
  s.setlist_prepared_index.store(kSetlistWrite, begin.entry_index);
  s.setlist_active.store(kSetlistWrite, true);
  s.transition_barrier.store(kSetlistWrite, begin.transition_barrier);
  s.setlist_confirmed_index.store(kSetlistWrite, kNoIndex);
  s.confirmation_valid_until_ms.store(kSetlistWrite, 0);
  if (begin.plan_id) {
    st.setlist_plan_id_slot.store(kSetlistWrite, std::make_shared<const std::string>(*begin.plan_id));
  } else {
    // Without a plan id the slot is emptied, so the id of an earlier list does not linger.
    st.setlist_plan_id_slot.reset(kSetlistWrite);
  }
  s.setlist_error.lock(kSetlistWrite)->reset();
  return generation;
}

void mark_setlist_prepared(EngineState& st, uint32_t entry_index) {
  st.setlist.setlist_prepared_index.store(kSetlistWrite, entry_index);
}

// The counter advances even if the same index is entered again, so a repeat still counts as a new
// song.
void enter_setlist_entry(EngineState& st, uint32_t entry_index, uint64_t wait_until_ms) {
  st.setlist.setlist_song_counter.fetch_add(kSetlistWrite, 1);
  st.setlist.setlist_index.store(kSetlistWrite, entry_index);
  st.setlist.transition_wait_until_ms.store(kSetlistWrite, wait_until_ms);
}

// Unlike enter_setlist_entry, leaves a stored transition wait as it is.
void enter_following_entry(EngineState& st, uint32_t entry_index) {
  st.setlist.setlist_song_counter.fetch_add(kSetlistWrite, 1);
  st.setlist.setlist_index.store(kSetlistWrite, entry_index);
}

// Reads and clears in one exchange, so a wait is handed out once; 0 means there is none.
uint64_t take_transition_wait(EngineState& st) {
  return st.setlist.transition_wait_until_ms.exchange(kSetlistWrite, 0);
}

void set_transition_wait(EngineState& st, uint64_t until_ms) {
  st.setlist.transition_wait_until_ms.store(kSetlistWrite, until_ms);
}

void store_confirmation(EngineState& st, uint32_t entry_index, uint64_t until_ms) {
  st.setlist.setlist_confirmed_index.store(kSetlistWrite, entry_index);
  st.setlist.confirmation_valid_until_ms.store(kSetlistWrite, until_ms);
}

// With a setlist active at index 3, only entry 3 matches, and a missing entry does not. Without an
// active setlist the entry is ignored and the track id alone decides. A plan without a track id
// never matches.
bool is_current_entry(const EngineState& state, std::string_view track_id, std::optional<uint32_t> entry) {
  const std::shared_ptr<const CompiledPerformancePlan> plan = state.plan_slot.load();
  if (!plan || !plan->track_id || *plan->track_id != track_id) return false;
  if (state.setlist.setlist_active.load()) return entry.has_value() && *entry == state.setlist.setlist_index.load();
  return true;
}

void set_pedalboard_ready(EngineState& state, std::string_view track_id, std::optional<uint32_t> entry, bool ready) {
  // Held across the check and the write, so a song change made under the same lock cannot slip in
  // between. An outdated result is dropped silently.
  auto lock = state.transport_lock.lock_ignoring_poison();
  if (!is_current_entry(state, track_id, entry)) return;
  mark_pedalboard_ready(state, ready);
}

// Takes no lock itself. The outcome is stored before pending is cleared, so it is in place when
// the wait ends.
void mark_pedalboard_ready(EngineState& st, bool ready) {
  st.setlist.pedalboard_failed.store(kSetlistWrite, !ready);
  st.setlist.pedalboard_pending.store(kSetlistWrite, false);
  st.setlist.pedalboard_preparing.store(kSetlistWrite, false);
}

void set_preset_error(EngineState& st, std::string_view detail) {
  // The text is built before the warning is locked, which keeps the lock for the move alone.
  std::string text(kPresetErrorPrefix);
  text += detail;
  *st.setlist.warning.lock(kSetlistWrite) = std::move(text);
}

void reset_pedalboard(EngineState& st) {
  st.setlist.pedalboard_preparing.store(kSetlistWrite, false);
  st.setlist.pedalboard_pending.store(kSetlistWrite, false);
  st.setlist.pedalboard_failed.store(kSetlistWrite, false);
}

// Preparing and pending end separately: initial_preset_prepared clears the first,
// initial_preset_applied the second.
void await_initial_preset(EngineState& st) {
  st.setlist.pedalboard_pending.store(kSetlistWrite, true);
  st.setlist.pedalboard_preparing.store(kSetlistWrite, true);
}

void initial_preset_prepared(EngineState& st) { st.setlist.pedalboard_preparing.store(kSetlistWrite, false); }

void initial_preset_applied(EngineState& st) { st.setlist.pedalboard_pending.store(kSetlistWrite, false); }

// Leaves preparing untouched, whereas fail_pedalboard_wait clears it too.
void fail_initial_preset(EngineState& st) {
  st.setlist.pedalboard_failed.store(kSetlistWrite, true);
  st.setlist.pedalboard_pending.store(kSetlistWrite, false);
}

bool claim_manual_preset(EngineState& st, std::atomic<uint64_t>& preset_timeline_generation, std::string_view track_id,
                         uint32_t entry_index) {
  auto lock = st.transport_lock.lock_ignoring_poison();
  if (!is_current_entry(st, track_id, entry_index)) return false;
  // Advanced only once the entry is known to be current, so a refused claim changes nothing. Work
  // that remembers the earlier number can see it has been superseded.
  preset_timeline_generation.fetch_add(1);
  st.setlist.pedalboard_pending.store(kSetlistWrite, false);
  st.setlist.pedalboard_failed.store(kSetlistWrite, false);
  return true;
}

void fail_pedalboard_wait(EngineState& st) {
  st.setlist.pedalboard_failed.store(kSetlistWrite, true);
  st.setlist.pedalboard_preparing.store(kSetlistWrite, false);
  st.setlist.pedalboard_pending.store(kSetlistWrite, false);
}

void clear_transition_wait(EngineState& st) { st.setlist.transition_wait_until_ms.store(kSetlistWrite, 0); }

void clear_warning(EngineState& st) { st.setlist.warning.lock(kSetlistWrite)->reset(); }

void set_setlist_error(EngineState& st, std::string text) {
  *st.setlist.setlist_error.lock(kSetlistWrite) = std::move(text);
}

}  // namespace gw::audio
