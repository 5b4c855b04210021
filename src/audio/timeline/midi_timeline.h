#pragma once
// A song's MIDI cues sent at their song times: timed cues when the audible position reaches them, on-play
// cues at every start of playback and every loop pass. One timeline runs at a time, on its own thread; it
// follows seeks and loop passes and ends with the song it was scheduled for.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "audio/engine/engine_state.h"
#include "audio/records/cue_records.h"
#include "base/result.h"
#include "midi/midi_core.h"

namespace gw::audio {

inline constexpr size_t kMaxMidiCues = 2048;
inline constexpr size_t kMaxCueMessages = 128;
inline constexpr double kMaxCueSeconds = 86400.0;

struct MidiTimelineSettings {
  std::chrono::microseconds poll{2000};
  size_t stack_size = 2 * 1024 * 1024;
  // Where the timeline starts when not where the position stands: a song that began before its timeline was
  // scheduled still sends its cues from its start.
  std::optional<double> start_seconds;
};

// Checks and orders `cues`, ends the running timeline (`generation` moves) and starts the thread for the new
// one. A refused list leaves the running timeline alone; an empty list only ends it.
Result<void> schedule_midi_timeline(std::shared_ptr<midi::MidiCore> midi, std::shared_ptr<EngineState> state,
                                    std::shared_ptr<std::atomic<uint64_t>> generation,
                                    std::vector<ScheduledMidiCue> cues, const MidiTimelineSettings& settings = {});

// What the thread is handed.
struct MidiTimeline {
  std::shared_ptr<midi::MidiCore> midi;
  std::vector<ScheduledMidiCue> timed;    // sorted by atSec, equal times in the order given
  std::vector<ScheduledMidiCue> on_play;  // in the same order
  std::shared_ptr<EngineState> engine;
  std::shared_ptr<std::atomic<uint64_t>> generation;
  uint64_t generation_value = 0;  // the timeline runs while `generation` holds this
  uint64_t song_counter = 0;      // and `setlist_song_counter` holds this
  uint64_t start_count = 0;       // `start_counter` when scheduled: a playback already running sends no on-play cues
  // Where the timeline starts: the position when it was scheduled and the jump counters it was read with.
  double start_seconds = 0.0;
  uint64_t resync_count = 0;
  uint64_t loop_count = 0;
};

// Body of the timeline thread: returns when a newer timeline was scheduled or the song changed.
void run_midi_timeline_thread(MidiTimeline timeline, const MidiTimelineSettings& settings);

}  // namespace gw::audio
