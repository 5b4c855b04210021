#pragma once
// The engine's own set list: songs checked as a whole, the first (already loaded) song's settings and
// timelines applied, and a "gigwarden-setlist" worker that prepares and hands over every next song.
//
//   GW_TRY(uint64_t generation, setlist::start_native_setlist(peers, *engine, std::move(songs)));
//   engine->cancel_setlist();  // the worker ends at its next check

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "audio/engine/engine_state.h"
#include "audio/facade/audio_engine.h"
#include "audio/records/cue_records.h"
#include "audio/records/plan_records.h"
#include "audio/records/setlist_song.h"
#include "audio/setlist/setlist_peers.h"
#include "base/result.h"

namespace gw::audio::setlist {

inline constexpr std::string_view kSetlistLogTarget = "app_lib::audio::setlist";
inline constexpr size_t kMaxSetlistSongs = 256;
inline constexpr size_t kMaxStemSets = 32;
inline constexpr size_t kMaxSetStems = 128;

// Only the counts: at most 256 songs, 32 stem sets a song and 128 stems a set. An empty list passes.
Status check_native_setlist_limits(const std::vector<SetlistSongInput>& songs);

// Every check of a set list, in order, stopping at the first failure; nothing is changed.
Status validate_native_setlist(const EngineState& state, const std::vector<SetlistSongInput>& songs);

// The stricter plan check a set-list song must pass.
Status validate_setlist_performance_plan(const EngineState& state, const PerformancePlanInput& plan);

// The companion targets the song's preset blocks switch by program (blocks without a bank), each once, in order
// of first use. The next song's warm-up must not take them from the song that plays.
std::vector<std::string> collect_song_preset_targets(const std::vector<ScheduledPresetBlock>& presets);

PerformancePlanInput clone_setlist_song_plan(const PerformancePlanInput& plan);

// Checks the list, applies its first song to the loaded track, schedules that song's timelines and starts the
// worker for the rest. Returns the new set-list generation.
Result<uint64_t> start_native_setlist(const SetlistPeers& peers, AudioEngine& engine,
                                      std::vector<SetlistSongInput> songs);

}  // namespace gw::audio::setlist
