/*
 * Connects the gate interface to the engine's free functions on the shared state. The `audio::`
 * qualifier is needed because the members of the same name hide those functions.
 */
#include "audio/presets/pedalboard_gate.h"

#include "audio/engine/setlist_state.h"

namespace gw::audio {

bool EnginePedalboardGate::is_current_entry(std::string_view track_id, std::optional<std::uint32_t> entry_index) const {
  return audio::is_current_entry(*state_, track_id, entry_index);
}

void EnginePedalboardGate::set_pedalboard_ready(std::string_view track_id, std::optional<std::uint32_t> entry_index,
                                                bool ready) {
  audio::set_pedalboard_ready(*state_, track_id, entry_index, ready);
}

}  // namespace gw::audio
