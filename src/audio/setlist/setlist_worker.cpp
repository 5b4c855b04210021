#include "audio/setlist/setlist_worker.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <variant>

#include "audio/engine/output_status.h"
#include "audio/engine/performance_plan.h"
#include "audio/engine/routes.h"
#include "audio/engine/setlist_state.h"
#include "audio/engine/stem_mix.h"
#include "audio/engine/transport.h"
#include "audio/setlist/native_setlist.h"
#include "audio/timeline/midi_timeline.h"
#include "base/log.h"
#include "base/numeric.h"
#include "midi/midi_core.h"

namespace gw::audio::setlist {

namespace {

// How the worker leaves a song: on to the next one, quietly (superseded), or with a failure to report.
struct Quiet {};
struct Failure {
  std::string text;
};
struct Next {};
using Step = std::variant<Next, Quiet, Failure>;

Failure fail(std::string text) { return Failure{std::move(text)}; }

// A song prepared while the one before it plays.
struct Prepared {
  std::shared_ptr<const LoadedStemSet> stems;
  std::shared_ptr<const CompiledPerformancePlan> plan;
  std::vector<std::string> targets;
  bool initial_preset = false;
  std::function<void()> release;

  // The staged bank is given back once the worker is done with the song, whatever became of it.
  void release_bank() {
    if (release) std::exchange(release, nullptr)();
  }
};

class Worker {
 public:
  explicit Worker(SetlistWorker w) : w_(std::move(w)), st_(*w_.state) {}

  void run() {
    for (SetlistSongInput& next : w_.remaining) {
      Prepared prepared;
      Step step = play_next(next, prepared);
      prepared.release_bank();
      if (std::holds_alternative<Quiet>(step)) return;
      if (const Failure* f = std::get_if<Failure>(&step)) {
        if (auto engine = w_.engine.lock()) engine->set_setlist_error(w_.generation, f->text);
        return;
      }
    }
  }

 private:
  // The set list, the song that plays and (before the switch) its entry are still ours.
  bool still_current(bool entry_too = true) const {
    if (st_.setlist.setlist_generation.load() != w_.generation) return false;
    const std::shared_ptr<const CompiledPerformancePlan> plan = st_.plan_slot.load();
    if (!plan || plan->track_id != w_.current.trackId) return false;
    return !entry_too || st_.setlist.setlist_index.load() == w_.current.entryIndex;
  }

  bool gate_open(const SetlistSongInput& next) const {
    const SetlistFields& l = st_.setlist;
    if (!l.transition_barrier.load()) return true;
    if (next.entryIndex == l.setlist_permitted_index.load()) return true;
    return next.entryIndex == l.setlist_confirmed_index.load() &&
           static_cast<double>(l.confirmation_valid_until_ms.load()) > engine_time_ms(st_);
  }

  void pause() const { std::this_thread::sleep_for(w_.settings.poll); }

  // Each stem of the first set from the first set that decodes it; its settings are always the first set's.
  Result<std::shared_ptr<const LoadedStemSet>> decode_stems(const SetlistSongInput& next) {
    if (next.stemSets.empty()) return std::shared_ptr<const LoadedStemSet>();
    const uint32_t rate = st_.transport.sample_rate.load();
    auto set = std::make_shared<LoadedStemSet>();
    set->sample_rate = rate;
    for (const AudioStemInput& wanted : next.stemSets.front()) {
      std::set<std::string> tried;
      std::string last_error;
      std::optional<PcmCacheEntry> entry;
      for (const auto& list : next.stemSets) {
        const auto stem =
            std::find_if(list.begin(), list.end(), [&](const AudioStemInput& s) { return s.id == wanted.id; });
        if (stem == list.end() || !tried.insert(stem->path).second) continue;
        if (!still_current()) return err(std::string(kPreparationSuperseded));
        Result<PcmCacheEntry> decoded = decode_to_pcm_cache(*w_.cache, stem->path, rate);
        if (decoded) {
          entry = std::move(decoded).value();
          break;
        }
        last_error = decoded.error_text();
      }
      if (!entry) return err(next.trackId + " / " + wanted.id + ": " + last_error);
      LoadedStem stem;
      stem.id = wanted.id;
      stem.pcm = std::move(entry->pcm);
      stem.peaks = std::move(entry->peaks);
      stem.frames = entry->frames;
      stem.offset_ms = stem_offset_ms(wanted.offsetMs);
      GW_TRY(stem.route_mask, resolve_output_mask(st_, wanted.outputId));
      stem.volume = stem_volume(wanted.volume);
      stem.enabled = wanted.enabled;
      // Read in now, so the render thread does not wait for the disk at the song change.
      if (stem.pcm) stem.pcm->will_need(0, stem.frames);
      set->stems.push_back(std::move(stem));
    }
    decoded_stems_ += set->stems.size();
    return std::shared_ptr<const LoadedStemSet>(std::move(set));
  }

  double latency_of(const SetlistSongInput& song) const {
    if (song.outputLatencyMs) return *song.outputLatencyMs;
    if (st_.output.bridge_mode.load()) return 0.0;
    return static_cast<double>(st_.output.output_latency_us.load()) / 1000.0;
  }

  // Steps 1 to 7: everything that can be done while the current song plays.
  Step prepare(SetlistSongInput& next, Prepared& p) {
    Result<std::shared_ptr<const LoadedStemSet>> stems = decode_stems(next);
    if (!stems) return fail(stems.error_text());
    p.stems = std::move(stems).value();
    Result<CompiledPerformancePlan> plan = validate_performance_plan(st_, clone_setlist_song_plan(next.plan), p.stems);
    if (!plan) return fail(plan.error_text());
    p.plan = std::make_shared<const CompiledPerformancePlan>(std::move(plan).value());
    p.targets = collect_song_preset_targets(next.presets);
    p.initial_preset = opening_bank(next.presets, *p.plan).has_value();

    const std::optional<double> deadline = p.initial_preset ? next.executeAtMs : std::nullopt;
    const double margin = next.outputLatencyMs.value_or(0.0);
    const ab_host::StillCurrent scope =
        warmup_still_current({w_.state, w_.generation, w_.current.trackId, w_.current.entryIndex, deadline, margin});
    WarmupOutcome warm = prepare_next_song_pedalboard(w_.peers.companion, next.presets, *p.plan, w_.protected_targets,
                                                      scope, w_.settings.warmup);
    p.release = std::move(warm.release);
    if (warm.kind == WarmupOutcome::Kind::Failed) return fail(std::move(warm.failure));

    if (!still_current()) return Quiet{};
    if (p.initial_preset && next.executeAtMs && engine_time_ms(st_) + margin >= *next.executeAtMs) {
      return fail(std::string(kInitialPresetLate));
    }
    return Next{};
  }

  Step play_next(SetlistSongInput& next, Prepared& p) {
    Step prepared = prepare(next, p);
    if (!std::holds_alternative<Next>(prepared)) return prepared;
    {
      auto lock = st_.transport_lock.lock_ignoring_poison();
      if (!still_current()) return Quiet{};
      mark_setlist_prepared(st_, next.entryIndex);
    }
    log::info(kSetlistLogTarget, "native set-list: entry {} prepared ({} stems decoded so far) while entry {} plays",
              next.entryIndex, decoded_stems_, w_.current.entryIndex);

    const double start_seconds = p.plan->blocks.empty() ? 0.0 : p.plan->blocks.front().seconds;
    // Wait for the current song to end and for the group, then switch. A song with nothing to set up at its
    // start is armed to follow the current song's last frame instead, after the break between them.
    const bool follows = follows_on(next, p);
    uint64_t armed = 0;  // the serial of the armed follow-on
    uint64_t seen_end = 0;
    for (;; pause()) {
      if (armed != 0 && st_.transport.handover_counter.load() != handovers_at_arm_) {
        return take_over(next, p, start_seconds);
      }
      if (!still_current()) {
        // The index moves as the follow-on starts: that start is the worker's to finish.
        if (withdraw(armed)) return take_over(next, p, start_seconds);
        return Quiet{};
      }
      if (armed != 0 &&
          (st_.transport.follow_state.load() != kFollowArmed || st_.transport.follow_serial.load() != armed)) {
        armed = 0;  // withdrawn by a transport command: armed again while the song plays on
      }
      const uint64_t end = transport_snapshot(st_).song_end_ms;
      if (follows && armed == 0 && end == 0 && gate_open(next)) armed = arm(next, p, start_seconds);
      if (!gate_open(next)) {
        std::optional<double> limit = next.executeAtMs;
        if (!limit && end != 0) limit = static_cast<double>(end) + w_.current.breakAfterSec * 1000.0;
        if (limit && next.outputLatencyMs) *limit -= *next.outputLatencyMs;
        if (limit && engine_time_ms(st_) >= *limit) return fail(std::string(kGroupNotConfirmed));
        continue;
      }
      if (end == 0) continue;
      seen_end = end;
      break;
    }
    if (withdraw(armed)) return take_over(next, p, start_seconds);

    const double planned = next.executeAtMs.value_or(static_cast<double>(seen_end) + w_.current.breakAfterSec * 1000.0);
    const bool one_shot = !next.presets.empty() && next.presets.front().oneShot;
    const bool warmed = !next.presets.empty() && next.presets.front().warmed_bank.has_value();
    uint64_t started = 0;  // the transport generation the song's start names
    std::optional<Failure> refused;
    for (;; pause()) {
      auto lock = st_.transport_lock.lock_ignoring_poison();
      if (!still_current()) return Quiet{};
      // The mixer stops at the song's end without the lock: the end and the stop are read as one.
      const TransportSnapshot t = transport_snapshot(st_);
      const bool ready = t.song_end_ms == seen_end && !t.playing &&
                         st_.output.output_state.load() == OutputState::Running && gate_open(next) &&
                         !st_.output.bridge_stalled.load() &&
                         (!p.stems || p.stems->sample_rate == std::max<uint32_t>(t.sample_rate, 1));
      if (!ready) continue;
      // The old song's timelines end with the song counter; the new song's are scheduled below.
      enter_setlist_entry(st_, next.entryIndex, saturating_cast<uint64_t>(std::ceil(planned)));
      started = switch_setlist_song(st_, {.stems = p.stems,
                                          .plan = p.plan,
                                          .playback_rate = next.playbackRate,
                                          .offset_ms = next.offsetMs,
                                          .backing_volume = next.backingVolume,
                                          .start_seconds = start_seconds});
      send_load_midi(next);
      refused = schedule_timelines(next, std::nullopt);
      break;
    }
    w_.current = std::move(next);
    w_.protected_targets = std::move(p.targets);
    if (refused) return *refused;

    // The song's opening pedalboard preset first.
    while (still_current(false) && st_.setlist.pedalboard_preparing.load() &&
           st_.transport.transport_generation.load() == started) {
      pause();
    }
    if (still_current(false) && st_.setlist.pedalboard_failed.load())
      return fail(std::string(kInitialPedalboardFailed));

    preroll(started);

    if (!still_current(false)) return Quiet{};
    if (st_.transport.transport_generation.load() != started) return Next{};  // the performer took over
    const double latency = latency_of(w_.current);
    const bool prepared_in_time = !p.initial_preset || warmed;
    double instant = planned;
    if (w_.current.executeAtMs && !prepared_in_time) {
      if (engine_time_ms(st_) + latency > *w_.current.executeAtMs) return fail(std::string(kInitialPresetLate));
    } else if (!w_.current.executeAtMs && one_shot) {
      const double soonest = engine_time_ms(st_) + latency;
      instant = std::isnan(soonest) ? planned : std::max(planned, soonest);
    } else if (follows && !w_.current.executeAtMs) {
      // Its follow-on was missed (prepared too late on a slow machine): the instant may have passed, and a
      // start placed there would skip the song's opening to catch up. With no instant agreed, it starts from
      // its first frame as soon as a start can be met on its frame.
      const double soonest = engine_time_ms(st_) + latency + start_lead_ms(st_, w_.settings.start) +
                             2.0 * std::chrono::duration<double, std::milli>(w_.settings.start.fine_step).count();
      instant = std::isnan(soonest) ? planned : std::max(planned, soonest);
    }
    {
      auto lock = st_.transport_lock.lock_ignoring_poison();
      if (st_.setlist.setlist_generation.load() == w_.generation) {
        set_transition_wait(st_, saturating_cast<uint64_t>(std::ceil(instant)));
      }
    }
    // A lone machine keeps the song's opening whatever holds its start up; a group member catches up to the
    // band.
    const LateStart late = w_.current.executeAtMs ? LateStart::CatchUp : LateStart::KeepOpening;
    Result<void> scheduled =
        play_at(w_.state, instant - latency, started, start_seconds, latency, w_.settings.start, late);
    if (!scheduled && scheduled.error_text() != "native start superseded") return fail(scheduled.error_text());
    log::info(kSetlistLogTarget, "native set-list: entry {} starts at {:.1f} ms", w_.current.entryIndex, instant);
    return Next{};
  }

  // Nothing to set up at the next song's start (no opening pedalboard preset): it can follow the current
  // song's last frame, after the break between them, armed while the current one plays, so no load on the
  // machine holds its start up. A group's agreed instant for it is that frame's plus the break: every
  // member's song keeps to the timeline it began on.
  bool follows_on(const SetlistSongInput& next, const Prepared& p) const {
    const bool one_shot = !next.presets.empty() && next.presets.front().oneShot;
    return p.stems && !p.initial_preset && !one_shot;
  }

  // Arms the next song to follow the current one while it plays; 0 when it cannot follow now.
  uint64_t arm(const SetlistSongInput& next, const Prepared& p, double start_seconds) {
    auto lock = st_.transport_lock.lock_ignoring_poison();
    const TransportFields& t = st_.transport;
    const std::shared_ptr<const CompiledPerformancePlan> plan = st_.plan_slot.load();
    if (!still_current() || !t.playing.load() || t.song_end_ms.load() != 0 || !plan || !plan->duration_seconds ||
        plan->loop_start_seconds || st_.output.bridge_mode.load() ||
        st_.output.output_state.load() != OutputState::Running ||
        p.stems->sample_rate != std::max<uint32_t>(t.sample_rate.load(), 1)) {
      return 0;
    }
    handovers_at_arm_ = t.handover_counter.load();
    return arm_follow_on(st_,
                         {.stems = p.stems,
                          .plan = p.plan,
                          .playback_rate = next.playbackRate,
                          .offset_ms = next.offsetMs,
                          .backing_volume = next.backingVolume,
                          .start_seconds = start_seconds},
                         next.entryIndex, w_.generation, w_.current.breakAfterSec, next.executeAtMs.has_value());
  }

  // Withdraws the follow-on unless it started (true).
  bool withdraw(uint64_t armed) {
    if (armed == 0) return false;
    auto lock = st_.transport_lock.lock_ignoring_poison();
    settle_follow_on(st_);
    if (st_.transport.handover_counter.load() != handovers_at_arm_) return true;
    if (st_.transport.follow_serial.load() == armed) disarm_follow_on(st_);
    return false;
  }

  // The mixer started the next song on the frame after the current one's last: the rest of the switch.
  Step take_over(SetlistSongInput& next, Prepared& p, double start_seconds) {
    std::optional<Failure> refused;
    uint64_t heard = 0;
    {
      auto lock = st_.transport_lock.lock_ignoring_poison();
      settle_follow_on(st_);
      // A set list ended meanwhile leaves the song playing and the rest to its new owner.
      if (st_.setlist.setlist_generation.load() != w_.generation) return Quiet{};
      supersede_starts(st_);
      heard = st_.transport.audible_start_ms.load();
      set_transition_wait(st_, heard);
      send_load_midi(next);
      refused = schedule_timelines(next, start_seconds);
      // After the timelines, so the new song's play cues go out as at any start.
      count_follow_on_start(st_);
    }
    log::info(kSetlistLogTarget, "native set-list: entry {} follows without a gap, heard from {} ms", next.entryIndex,
              heard);
    w_.current = std::move(next);
    w_.protected_targets = std::move(p.targets);
    if (refused) return *refused;
    return Next{};
  }

  // Enough of the new song is rendered that its start does not begin with an empty queue.
  void preroll(uint64_t started) {
    const TransportSnapshot t = transport_snapshot(st_);
    const uint64_t need = t.duration_out_frames <= t.position
                              ? 1
                              : std::min(t.duration_out_frames - t.position, w_.settings.preroll_frames);
    const auto limit = std::chrono::steady_clock::now() + w_.settings.preroll_limit;
    while (std::chrono::steady_clock::now() < limit) {
      if (!still_current(false) || !st_.stems_slot.load() || st_.route_queues[0].len() >= need ||
          st_.transport.transport_generation.load() != started) {
        return;
      }
      pause();
    }
  }

  void send_load_midi(const SetlistSongInput& next) {
    if (next.loadMidi.empty()) return;
    for (const ScheduledMidiCue& cue : next.loadMidi) {
      Status sent = midi::send_messages(*w_.peers.midi, cue.portName, cue.messages);
      if (!sent) log::error(kSetlistLogTarget, "set-list load MIDI failed: {}", sent.error_text());
    }
  }

  // `from`: where the song began, when it began before its timeline is scheduled.
  std::optional<Failure> schedule_timelines(SetlistSongInput& next, std::optional<double> from) {
    std::shared_ptr<AudioEngine> engine = w_.engine.lock();
    if (!engine) return std::nullopt;
    Status midi = schedule_midi_timeline(w_.peers.midi, w_.state, engine->midi_timeline_generation,
                                         std::exchange(next.midi, {}), MidiTimelineSettings{.start_seconds = from});
    if (!midi) return fail(midi.error_text());
    Status presets = w_.peers.schedule_presets(*engine, std::exchange(next.presets, {}));
    if (!presets) return fail(presets.error_text());
    return std::nullopt;
  }

  SetlistWorker w_;
  EngineState& st_;
  size_t decoded_stems_ = 0;
  uint64_t handovers_at_arm_ = 0;
};

}  // namespace

void run_setlist_worker(SetlistWorker worker) { Worker(std::move(worker)).run(); }

}  // namespace gw::audio::setlist
