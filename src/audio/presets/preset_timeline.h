#pragma once
// The song's automatic preset changes: a scheduled list of preset blocks, each prepared on the companion or a
// MIDI device once the song reaches its prepare time and switched at its own time, by one worker thread per
// scheduled list. A list whose first block sets up the song's pedalboard holds back a start of playback
// until that block is prepared.
//
//   GW_TRY_STATUS(schedule_preset_timeline({companion, midi}, *engine, std::move(blocks), /*replay_current=*/true));

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ab_host/ab_host_core.h"
#include "audio/engine/engine_state.h"
#include "audio/facade/audio_engine.h"
#include "audio/records/cue_records.h"
#include "base/result.h"
#include "midi/midi_core.h"

namespace gw::audio {

inline constexpr std::string_view kPresetLogTarget = "app_lib::audio";
inline constexpr size_t kMaxPresetBlocks = 512;
// Block times are compared with the position plus this much, so that a block fires in the pass in which the
// position reaches it even when the frame-to-seconds conversion lands just short.
inline constexpr double kPresetTolerance = 0.001;

// Where the presets go. Either may be null where no block needs it; a block that does then fails.
struct PresetConnections {
  std::shared_ptr<ab_host::AbHostCore> companion;
  std::shared_ptr<midi::MidiCore> midi;
};

// Ranges and relations of a block list; the first failure's text.
Status validate_preset_timeline(const std::vector<ScheduledPresetBlock>& blocks);

// Replaces the running timeline (even when `blocks` is refused), and starts a worker for a non-empty list.
// Takes `transport_lock` for the pedalboard marks unless the caller already holds it.
Status schedule_preset_timeline(const PresetConnections& connections, AudioEngine& engine,
                                std::vector<ScheduledPresetBlock> blocks, bool replay_current);
Status schedule_preset_timeline_locked(const PresetConnections& connections, AudioEngine& engine,
                                       std::vector<ScheduledPresetBlock> blocks, bool replay_current);

// Whether the block sets up the song's pedalboard, which a start waits for.
bool is_initialising(const ScheduledPresetBlock& block);

// What the worker takes over.
struct PresetTimelineHandover {
  PresetConnections connections;
  std::vector<ScheduledPresetBlock> blocks;
  std::shared_ptr<EngineState> engine;
  std::shared_ptr<std::atomic<uint64_t>> timeline_generation;
  uint64_t generation = 0;       // the value of `timeline_generation` that belongs to this worker
  uint64_t load_generation = 0;  // `setlist_song_counter` when the list was scheduled
  bool replay_current = false;
  std::chrono::microseconds poll{2000};
};

// The result of preparing one block: whether a companion program was prepared, under which generation.
struct PreparedPreset {
  bool prepared = false;
  uint64_t generation = 0;
};

// The worker's own state.
struct PresetWorker {
  PresetTimelineHandover h;
  size_t index = 0;
  bool repositioned = false;
  bool prepared = false;
  PreparedPreset preset;
  bool wrap_ahead = false;
  uint64_t epoch = 0;      // `timeline_resync_counter` last seen
  uint64_t loop_pass = 0;  // `loop_counter` last seen

  // The timeline, the song and the transport are still the ones this worker acts for.
  bool matches() const;
};

// The index of the last block whose time is at most `seconds`; 0 when none is.
size_t block_in_force(const std::vector<ScheduledPresetBlock>& blocks, double seconds);

void run_preset_timeline_thread(PresetTimelineHandover handover);
void run_preset_timeline(PresetTimelineHandover handover);

Result<PreparedPreset> prepare_scheduled_preset(const PresetConnections& connections, ScheduledPresetBlock& block,
                                                bool repositioned, const PresetWorker& worker);
bool preset_block_still_current(const PresetWorker& worker);

}  // namespace gw::audio
