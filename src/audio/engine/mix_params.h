#pragma once
// The mix settings of the metronome and levels commands: click grid, sound and on/off, backing and click
// levels, and the song offset.

#include <cstdint>
#include <optional>

#include "audio/engine/engine_state.h"

namespace gw::audio {

// The beat grid from a tempo, a bar length and a phase in song seconds, anchored at the current position.
void set_metronome(EngineState& state, double bpm, uint32_t beats, double phase_seconds);
void set_metronome_sound(EngineState& state, uint32_t sound);
void set_metronome_enabled(EngineState& state, bool on);
// Absent levels stay as they are.
void set_volumes(EngineState& state, std::optional<double> backing, std::optional<double> metro);
void set_backing_volume(EngineState& state, double volume);
// The offset added to every stem's own; the queued audio keeps playing until the new frames replace it.
void set_offset(EngineState& state, double ms);

}  // namespace gw::audio
