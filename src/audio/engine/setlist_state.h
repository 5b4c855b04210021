#pragma once
// The set-list and pedalboard marks of the engine state: which entry plays, what the group permitted, and
// whether the pedalboard is ready for the song. The only writer of the state's set-list group.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "audio/engine/engine_state.h"
#include "base/realtime.h"

namespace gw::audio {

// The set list ends and every set-list and pedalboard mark is cleared, so no thread of the old song and no
// stale countdown survive. Single atomic writes: callers make them before they take `transport_lock`.
void reset_setlist(EngineState& state);

// Whether `track_id` (and, during a set list, `entry`) names the song in `plan_slot`. Caller holds
// `transport_lock`.
bool is_current_entry(const EngineState& state, std::string_view track_id, std::optional<uint32_t> entry);

// The pedalboard preparation for the current entry ended; a preparation for another song is ignored.
void set_pedalboard_ready(EngineState& state, std::string_view track_id, std::optional<uint32_t> entry, bool ready);

// True when the entry is current; then the automatic preset timeline (`preset_timeline_generation`) yields to
// the performer's choice.
bool claim_manual_preset(EngineState& state, std::atomic<uint64_t>& preset_timeline_generation,
                         std::string_view track_id, uint32_t entry_index);

// A start that was to wait for the pedalboard could not: the preparation counts as failed.
void fail_pedalboard_wait(EngineState& state);

// The pedalboard of the current song is ready (or not) whatever asked for it. Caller holds `transport_lock`.
void mark_pedalboard_ready(EngineState& state, bool ready);

// The notice shown while a scheduled preset failed to switch; the song plays on.
inline constexpr std::string_view kPresetErrorPrefix =
    "Не удалось переключить пресет. Песня продолжает играть. Проверьте MIDI и Mixloft. ";
void set_preset_error(EngineState& state, std::string_view detail);

// The preset timeline's marks. A new timeline starts with every mark clear and, when its first block sets
// up the song's pedalboard, with a start waiting (`pedalboard_preparing`) and the initial preset owed
// (`pedalboard_pending`). A scheduler holds `transport_lock` across the clearing and the setting so that a
// start never sees the marks in between.
void reset_pedalboard(EngineState& state);
void await_initial_preset(EngineState& state);
// The initial block was prepared: a waiting start may go.
void initial_preset_prepared(EngineState& state);
// The initial block was switched: nothing is owed any more.
void initial_preset_applied(EngineState& state);
// The initial block could not be switched after it was prepared.
void fail_initial_preset(EngineState& state);

// The native set list. Callers hold `transport_lock`.
struct SetlistBegin {
  uint32_t entry_index = 0;
  bool transition_barrier = false;
  std::optional<std::string> plan_id;
};
// A set list begins on its first entry, with no confirmation and no error; returns its generation.
uint64_t begin_setlist(EngineState& state, const SetlistBegin& begin);
// The set list ends: its generation moves on, the entry that plays and any error text stay.
void end_setlist(EngineState& state);
// The next entry is prepared.
void mark_setlist_prepared(EngineState& state, uint32_t entry_index);
// The set list moves to its next entry, heard from `wait_until_ms` on; the old entry's threads end.
void enter_setlist_entry(EngineState& state, uint32_t entry_index, uint64_t wait_until_ms);
// The same when the mixer starts the next entry on the frame after the last one's end: the old entry's
// threads end; the countdown is the set list's to set.
void enter_following_entry(EngineState& state, uint32_t entry_index) GW_REALTIME;
// The countdown's instant, cleared; 0 when none was set.
uint64_t take_transition_wait(EngineState& state);
void set_transition_wait(EngineState& state, uint64_t until_ms);
// Stores the group's confirmation for `entry_index` until `until_ms` (whole engine milliseconds).
void store_confirmation(EngineState& state, uint32_t entry_index, uint64_t until_ms);

// The countdown to the next entry ends with any transport command.
void clear_transition_wait(EngineState& state);
void clear_warning(EngineState& state);
void set_setlist_error(EngineState& state, std::string text);

}  // namespace gw::audio
