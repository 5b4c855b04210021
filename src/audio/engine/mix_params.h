#pragma once
// The mix settings (`EngineState::mix`): click grid, sound and on/off, levels, the song offset and the click
// routes, as the metronome, level and offset commands and the output configuration set them. The only writer
// of the settings; each change replaces the whole value.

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
// Back to no offset, without re-rendering: the caller re-renders anyway.
void clear_offset(EngineState& state);
void set_click_routes(EngineState& state, uint64_t route_mask);

// For the transport's rescaling. A rate change from `old_rate` to `new_rate` (stored as `new_rate_pm`): the
// grid's frames become v x old / new, taken to the nearest integer. A sample-rate change from `from` to `to`
// Hz: the grid's frames become (v x to + floor(from / 2)) / from.
void change_rate(EngineState& state, double old_rate, double new_rate, uint32_t new_rate_pm);
// A song that followed the last one without a gap brings its own rate (the grid rescaled as above), offset and
// backing volume; nothing is re-rendered, its frames were rendered with these.
void adopt_song_mix(EngineState& state, uint32_t rate_pm, int64_t offset_ms, uint32_t backing_volume_pm);
void change_sample_rate(EngineState& state, uint64_t from, uint64_t to);

}  // namespace gw::audio
