/*
 * Sends a hand-triggered packet of MIDI messages for one song entry and marks the pedalboard by
 * the outcome. An oversized packet is refused before the lock is taken, so it leaves the marks
 * alone.
 */
#include "audio/presets/manual_midi.h"

#include <utility>

#include "audio/engine/setlist_state.h"

namespace gw::audio {

Result<bool> send_manual_midi(midi::MidiCore& midi, AudioEngine& engine, std::string_view track_id,
                              uint32_t entry_index, std::string_view port_name,
                              std::vector<midi::MidiOutputMessage> messages) {
  if (messages.size() > kMaxManualMidiMessages) return err("manual MIDI packet is too large");
  EngineState& st = *engine.state;
  auto lock = st.transport_lock.lock_ignoring_poison();
  if (!is_current_entry(st, track_id, entry_index)) return false;
  Status sent = midi::send_messages(midi, port_name, std::move(messages));
  // A failed send is marked too, before its error is returned.
  mark_pedalboard_ready(st, sent.ok());
  if (!sent) return std::move(sent).error();
  return true;
}

}  // namespace gw::audio
