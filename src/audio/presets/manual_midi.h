#pragma once
// The performer sends a song's pedalboard messages by hand. The send counts only for the song entry it was
// meant for, and its outcome releases or blocks a start that waits for the pedalboard.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "audio/facade/audio_engine.h"
#include "base/result.h"
#include "midi/midi_core.h"
#include "midi/midi_message.h"

namespace gw::audio {

inline constexpr size_t kMaxManualMidiMessages = 128;

// True when sent, false when the entry is no longer current (nothing sent, nothing changed), or the send's
// failure. Holds `transport_lock` across the check, the send and the pedalboard marks.
Result<bool> send_manual_midi(midi::MidiCore& midi, AudioEngine& engine, std::string_view track_id,
                              uint32_t entry_index, std::string_view port_name,
                              std::vector<midi::MidiOutputMessage> messages);

}  // namespace gw::audio
