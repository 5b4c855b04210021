/*
 * Checks a whole set list, applies its first song to the track already loaded and leaves the
 * remaining songs to a worker thread. Validation runs before any engine state is touched and stops
 * at the first failure. The start then takes the transport lock, confirms that the loaded track
 * and current entry still match, installs the plan and mix settings, opens a new set-list
 * generation and schedules the MIDI and preset timelines. That generation ties the worker, and an
 * error it reports, to this list.
 */
#include "audio/setlist/native_setlist.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cmath>

#include <algorithm>
#include <set>
#include <utility>
#include <variant>

#include "audio/engine/mix_params.h"
#include "audio/engine/performance_plan.h"
#include "audio/engine/routes.h"
#include "audio/engine/setlist_state.h"
#include "audio/engine/transport.h"
#include "audio/presets/preset_timeline.h"
#include "audio/setlist/setlist_worker.h"
#include "audio/timeline/midi_timeline.h"
#include "base/thread.h"
#include "midi/midi_core.h"

namespace gw::audio::setlist {

namespace {

constexpr size_t kMaxSongMidiCues = 2048;
constexpr size_t kMaxLoadMidiCues = 128;
constexpr size_t kMaxGroupPlanIdBytes = 128;
constexpr size_t kMaxTrackIdBytes = 256;

// Both bounds are included, and NaN or an infinity fails whatever the bounds are.
bool finite_in(double v, double lo, double hi) { return std::isfinite(v) && v >= lo && v <= hi; }

bool song_fields_valid(const SetlistSongInput& s) {
  if (s.outputLatencyMs && !finite_in(*s.outputLatencyMs, 0.0, 2000.0)) return false;
  // -0 is not below 0, so it passes.
  if (s.executeAtMs && (!std::isfinite(*s.executeAtMs) || *s.executeAtMs < 0.0)) return false;
  // The size is in bytes, not characters, so a Cyrillic id in UTF-8 reaches the limit at 64
  // letters.
  if (s.groupPlanId && (s.groupPlanId->empty() || s.groupPlanId->size() > kMaxGroupPlanIdBytes)) return false;
  if (s.trackId.empty() || s.trackId.size() > kMaxTrackIdBytes) return false;
  // The plan must carry the song's own track id: the start compares the song's id with the loaded
  // plan, and the compiled plan replaces that one.
  if (!s.plan.trackId || *s.plan.trackId != s.trackId || !s.plan.durationSeconds) return false;
  if (!finite_in(s.playbackRate, 0.5, 1.25) || !finite_in(s.offsetMs, -5000.0, 5000.0) ||
      !finite_in(s.backingVolume, 0.0, 1.0) || !finite_in(s.breakAfterSec, 0.0, 600.0)) {
    return false;
  }
  if (s.stemSets.size() > kMaxStemSets) return false;
  // A song may have no stem sets at all, but a set that is present must hold a stem.
  for (const auto& set : s.stemSets) {
    if (set.empty() || set.size() > kMaxSetStems) return false;
  }
  return s.midi.size() <= kMaxSongMidiCues && s.loadMidi.size() <= kMaxLoadMidiCues;
}

// An empty message list passes; a missing port name does not.
bool cue_valid(const ScheduledMidiCue& cue) {
  return finite_in(cue.atSec, 0.0, kMaxCueSeconds) && !cue.portName.empty() && cue.messages.size() <= kMaxCueMessages;
}

Status check_stems(const EngineState& st, const SetlistSongInput& song) {
  for (const auto& set : song.stemSets) {
    // Ids must be unique within one set. The next set starts afresh, because it may offer the same
    // stem from another file.
    std::set<std::string> seen;
    for (const AudioStemInput& stem : set) {
      if (stem.id.empty() || !seen.insert(stem.id).second || !std::isfinite(stem.volume) ||
          !std::isfinite(stem.offsetMs) || stem.path.empty()) {
        return err("invalid set-list stem");
      }
      // The mask itself is not kept; the call is made for its failure on an unknown route.
      GW_TRY_STATUS(resolve_output_mask(st, stem.outputId));
    }
  }
  return {};
}

bool readable_non_empty(const std::string& path) {
  // Opening the file proves that it can be read, which a look at its metadata alone would not.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info{};
  const bool ok = ::fstat(fd, &info) == 0 && info.st_size > 0;
  ::close(fd);
  return ok;
}

// A group song must be playable from files that are here: some set has each stem of the first set.
Status check_group_files(const SetlistSongInput& song) {
  if (!song.groupPlanId || song.stemSets.empty() || song.stemSets.front().empty()) return {};
  const auto& first = song.stemSets.front();
  for (size_t i = 0; i < first.size(); ++i) {
    // Sets are matched by position, not by id, and a shorter set is passed over. With two stems,
    // position 0 may be found in the second set and position 1 in the first.
    const bool found = std::any_of(song.stemSets.begin(), song.stemSets.end(),
                                   [i](const auto& set) { return i < set.size() && readable_non_empty(set[i].path); });
    if (!found) return err("Не удалось открыть дорожку очереди: " + song.trackId + " / " + first[i].id);
  }
  return {};
}

// The order decides which error is reported when several things are wrong. The file check, which
// opens files on disk, comes after the checks of plain values.
Status check_song(const EngineState& st, const SetlistSongInput& song) {
  if (!song_fields_valid(song)) return err("invalid native set-list song");
  for (const auto* cues : {&song.midi, &song.loadMidi}) {
    for (const ScheduledMidiCue& cue : *cues) {
      if (!cue_valid(cue)) return err("invalid set-list MIDI cue");
    }
  }
  GW_TRY_STATUS(check_stems(st, song));
  GW_TRY_STATUS(validate_preset_timeline(song.presets));
  GW_TRY_STATUS(validate_setlist_performance_plan(st, song.plan));
  GW_TRY_STATUS(check_group_files(song));
  if (song.transitionBarrierRequired && !song.groupPlanId) return err("transition barrier requires a group plan");
  return {};
}

}  // namespace

Status check_native_setlist_limits(const std::vector<SetlistSongInput>& songs) {
  if (songs.size() > kMaxSetlistSongs) return err("too many native songs");
  for (const SetlistSongInput& song : songs) {
    if (song.stemSets.size() > kMaxStemSets) return err("too many native stems");
    for (const auto& set : song.stemSets) {
      if (set.size() > kMaxSetStems) return err("too many native stems");
    }
  }
  return {};
}

Status validate_setlist_performance_plan(const EngineState& st, const PerformancePlanInput& plan) {
  const std::optional<double>& duration = plan.durationSeconds;
  // The duration is tested for presence before it is read, and later checks in this function rely
  // on that.
  if (plan.blocks.empty() || plan.blocks.size() > kMaxPlanBlocks || !duration ||
      !finite_in(*duration, 0.001, kMaxPlanSeconds)) {
    return err("invalid set-list performance plan");
  }
  // The loop must be longer than 0.001 s: a start of 10.0 with a duration of 10.001 is refused.
  if (const std::optional<double>& loop = plan.loopStartSeconds;
      loop && (!std::isfinite(*loop) || *loop < 0.0 || !(*duration > *loop + 0.001))) {
    return err("invalid set-list repeat");
  }
  // Starting below zero lets the first block begin at 0; after that, block times must strictly
  // rise and stay under the duration.
  double previous = -1.0;
  for (const PerformanceBlockInput& block : plan.blocks) {
    const PerformanceGrid& g = block.grid;
    if (!std::isfinite(block.seconds) || block.seconds < 0.0 || !(block.seconds > previous) ||
        !(block.seconds < *duration) || !finite_in(g.bpm, 1.0, 2000.0) || g.beats < 1 || g.beats > 64 ||
        !std::isfinite(g.phaseSeconds) || g.phaseSeconds < 0.0 || block.stems.size() > kMaxBlockStems) {
      return err("invalid set-list block");
    }
    previous = block.seconds;
    std::set<std::string> seen;
    for (const AudioStemStateInput& stem : block.stems) {
      if (!seen.insert(stem.id).second || !std::isfinite(stem.volume) || !std::isfinite(stem.offsetMs)) {
        return err("invalid set-list block stem");
      }
      GW_TRY_STATUS(resolve_output_mask(st, stem.outputId));
    }
  }
  return {};
}

Status validate_native_setlist(const EngineState& st, const std::vector<SetlistSongInput>& songs) {
  if (songs.empty() || songs.size() > kMaxSetlistSongs) return err("invalid native set-list length");
  // Counts are checked for the whole list first, so too many stem sets in the third song are
  // reported before a bad rate in the first.
  GW_TRY_STATUS(check_native_setlist_limits(songs));
  const SetlistSongInput& first = songs.front();
  for (size_t i = 0; i < songs.size(); ++i) {
    const SetlistSongInput& song = songs[i];
    GW_TRY_STATUS(check_song(st, song));
    if (i == 0) continue;
    // Comparing with the first song is enough to make the whole list share one group plan and one
    // barrier setting.
    if (song.groupPlanId != first.groupPlanId || song.transitionBarrierRequired != first.transitionBarrierRequired) {
      return err("mixed native group plans");
    }
    const uint32_t previous = songs[i - 1].entryIndex;
    // Entries must be consecutive: 4, 5, 7 fails at the third song. The value that stands for no
    // entry cannot have a successor.
    if (previous == kNoIndex || song.entryIndex != previous + 1) return err("invalid native set-list order");
  }
  return {};
}

std::vector<std::string> collect_song_preset_targets(const std::vector<ScheduledPresetBlock>& presets) {
  std::vector<std::string> targets;
  for (const ScheduledPresetBlock& block : presets) {
    if (block.bank) continue;
    const auto* route = std::get_if<ScheduledPresetRoute::Mixloft>(&block.route.kind);
    // The linear search keeps the order of first use: targets x, y, x give x, y.
    if (!route || std::find(targets.begin(), targets.end(), route->targetId) != targets.end()) continue;
    targets.push_back(route->targetId);
  }
  return targets;
}

PerformancePlanInput clone_setlist_song_plan(const PerformancePlanInput& plan) { return plan; }

Result<uint64_t> start_native_setlist(const SetlistPeers& peers, AudioEngine& engine,
                                      std::vector<SetlistSongInput> songs) {
  EngineState& st = *engine.state;
  GW_TRY_STATUS(validate_native_setlist(st, songs));

  SetlistSongInput first = std::move(songs.front());
  songs.erase(songs.begin());
  // Must happen before the presets are moved out further down, or the list would come out empty.
  std::vector<std::string> targets = collect_song_preset_targets(first.presets);

  uint64_t generation = 0;
  {
    // Held until both timelines are scheduled, so that the checks of the current song still hold
    // when its settings are applied.
    auto lock = st.transport_lock.lock_ignoring_poison();
    const std::shared_ptr<const CompiledPerformancePlan> current = st.plan_slot.load();
    if (!current || current->track_id != first.trackId) return err("native set-list current song changed");
    // The entry is compared only while a set list is active; restarting on the same entry is
    // allowed.
    if (st.setlist.setlist_active.load() && st.setlist.setlist_index.load() != first.entryIndex) {
      return err("native set-list current entry changed");
    }
    // Compiled before anything is installed, so a plan that fails leaves the current one in place.
    // A copy is used because the song goes on to the worker with its plan.
    GW_TRY(CompiledPerformancePlan compiled, compile_performance_plan(st, clone_setlist_song_plan(first.plan)));

    // A loop moved (its start, its end or its presence) folds the position differently: rebase it.
    const bool rebase = loop_changed(current.get(), compiled);
    install_plan(st, std::make_shared<const CompiledPerformancePlan>(std::move(compiled)), rebase);
    const double rate_now = static_cast<double>(st.mix.load()->playback_rate_pm) / 1000.0;
    // The mix holds the rate in thousandths, so 900 is read back as 0.9; the tolerance absorbs
    // floating-point error and an unchanged rate is not set again.
    if (std::abs(rate_now - first.playbackRate) > 0.0001) set_playback_rate(st, first.playbackRate);
    // Halves round away from zero: 12.5 becomes 13 and -12.5 becomes -13.
    set_offset(st, std::round(first.offsetMs));
    set_backing_volume(st, first.backingVolume);

    generation = begin_setlist(st, {.entry_index = first.entryIndex,
                                    .transition_barrier = first.transitionBarrierRequired,
                                    .plan_id = first.groupPlanId});
    // The exchange leaves an empty list in the song, which is still to be handed to the worker.
    GW_TRY_STATUS(schedule_midi_timeline(peers.midi, engine.state, engine.midi_timeline_generation,
                                         std::exchange(first.midi, {})));
    GW_TRY_STATUS(peers.schedule_presets(engine, std::exchange(first.presets, {})));
  }

  engine.pcm_cache->begin_prefetch();

  // The worker holds the engine weakly, so it does not keep it alive. This needs an engine owned
  // by a shared pointer; otherwise the weak pointer is empty.
  SetlistWorker worker{.peers = peers,
                       .engine = engine.weak_from_this(),
                       .state = engine.state,
                       .cache = engine.pcm_cache,
                       .generation = generation,
                       .current = std::move(first),
                       .remaining = std::move(songs),
                       .protected_targets = std::move(targets)};
  // The lambda is mutable so that the worker can be moved out of its capture.
  auto thread = spawn_thread(ThreadOptions{.name = "gigwarden-setlist"},
                             [w = std::move(worker)]() mutable { run_setlist_worker(std::move(w)); });
  // The list has already begun at this point, so the failure is stored under its generation as
  // well as returned.
  if (!thread.ok()) {
    engine.set_setlist_error(generation, thread.error_text());
    return err(thread.error_text());
  }
  return generation;  // the thread is detached when its handle goes
}

}  // namespace gw::audio::setlist
