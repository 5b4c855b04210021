/*
 * Checks a list of scheduled preset blocks and plays it against the transport position on its own
 * thread, preparing each block ahead of its time and activating it when due. Scheduling raises a
 * shared generation counter, resets the pedalboard marks and hands the blocks to a worker, which
 * leaves once that counter or the song counter has moved on. A transport jump changes a third
 * counter, so companion calls in flight can be dropped and the worker picks its block anew. A list
 * that begins with an initialising block also holds a waiting start until its preparation ends.
 */
#include "audio/presets/preset_timeline.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <variant>

#include "ab_host/ab_host_core.h"
#include "ab_host/banks.h"
#include "audio/engine/setlist_state.h"
#include "audio/engine/transport.h"
#include "base/log.h"
#include "base/thread.h"
#include "midi/midi_core.h"

namespace gw::audio {

namespace {

constexpr size_t kMaxMuteBatches = 32;
constexpr size_t kMaxMessages = 128;
constexpr size_t kMaxCcs = 128;

// The caller must have checked that `block.bank` is set. Slot numbers run from 0 to 3 without
// repeats, and an initial slot must be among them: slots 0 and 2 with initial slot 1 are refused.
Status check_bank(const ScheduledPresetBlock& block) {
  const ScheduledPedalboardBank& bank = *block.bank;
  const auto invalid = [] { return err("invalid scheduled pedalboard bank"); };
  if (!block.oneShot || bank.id.empty() || bank.id.size() > 4096) return invalid();
  if (bank.slots.empty() || bank.slots.size() > 4) return invalid();
  std::set<uint8_t> seen;
  for (const ab_host::AbBankSlot& slot : bank.slots) {
    if (slot.slot > 3 || !seen.insert(slot.slot).second || slot.targetId.empty()) return invalid();
    if (slot.program < 1 || slot.program > 128 || slot.ccs.size() > kMaxCcs) return invalid();
    for (const ab_host::AbControl& c : slot.ccs) {
      if (c.cc > 127 || c.value > 127) return invalid();
    }
  }
  if (bank.initialSlot && !seen.contains(*bank.initialSlot)) return invalid();
  return {};
}

// A `None` route passes unchecked. A Mixloft route may leave out its program; it then carries only
// controls, which are sent at activation.
Status check_route(const ScheduledPresetRoute& route) {
  if (const auto* m = std::get_if<ScheduledPresetRoute::Midi>(&route.kind)) {
    if (m->portName.empty() || m->messages.size() > kMaxMessages || m->restoreMessages.size() > kMaxMessages) {
      return err("invalid scheduled MIDI preset");
    }
  } else if (const auto* x = std::get_if<ScheduledPresetRoute::Mixloft>(&route.kind)) {
    if (x->targetId.empty() || (x->program && (*x->program < 1 || *x->program > 128)) || x->ccs.size() > kMaxCcs) {
      return err("invalid scheduled Mixloft command");
    }
  }
  return {};
}

// The finite checks are needed because comparisons with NaN are false and would let it through.
// Times must rise strictly: after a block at 12 s, another at 12 s is bad.
bool bad_time(const ScheduledPresetBlock& b, double previous_at) {
  return !std::isfinite(b.atSec) || !std::isfinite(b.prepareAtSec) || b.prepareAtSec > b.atSec || b.prepareAtSec < 0 ||
         b.atSec <= previous_at || b.atSec > 86400 || b.atSec < 0 || b.mute.size() > kMaxMuteBatches ||
         !std::isfinite(b.repeatPrepareLeadSec) || b.repeatPrepareLeadSec < 0 || b.repeatPrepareLeadSec > 20;
}

// The pointer is borrowed from `c` and must not outlive the companion held there.
Result<ab_host::AbHostCore*> companion_of(const PresetConnections& c) {
  if (!c.companion) return err("the companion connection is not set up");
  return c.companion.get();
}

Result<midi::MidiCore*> midi_of(const PresetConnections& c) {
  if (!c.midi) return err("the MIDI core is not set up");
  return c.midi.get();
}

// Returns a reference, so routes without controls share one static empty list that outlives the
// call.
const std::vector<ab_host::AbControl>& route_controls(const ScheduledPresetRoute& route) {
  static const std::vector<ab_host::AbControl> none;
  if (const auto* x = std::get_if<ScheduledPresetRoute::Mixloft>(&route.kind)) return x->ccs;
  return none;
}

}  // namespace

Status validate_preset_timeline(const std::vector<ScheduledPresetBlock>& blocks) {
  if (blocks.size() > kMaxPresetBlocks) return err("preset timeline is too large");
  // Starting below zero lets a first block at 0 s pass the strict order check.
  double previous_at = -1;
  for (const ScheduledPresetBlock& b : blocks) {
    if (bad_time(b, previous_at)) return err("invalid preset timeline position");
    previous_at = b.atSec;
    if (b.bank) GW_TRY_STATUS(check_bank(b));
    // A bank or one-shot block has to stand alone, so for such a list `block_in_force` can only
    // give 0.
    if ((b.bank || b.oneShot) && blocks.size() > 1) return err("pedalboard initialization must be a single block");
    GW_TRY_STATUS(check_route(b.route));
    for (const ScheduledMidiBatch& batch : b.mute) {
      if (batch.portName.empty() || batch.messages.size() > kMaxMessages) return err("invalid scheduled mute command");
    }
  }
  return {};
}

// A block with a bank counts as well, since `check_bank` requires `oneShot` for it. A block made
// initialising by its warmed bank stops being so once the worker has used and reset that bank.
bool is_initialising(const ScheduledPresetBlock& block) { return block.oneShot || block.warmed_bank.has_value(); }

// Takes `transport_lock` itself; a caller that already holds it must use the `_locked` form.
Status schedule_preset_timeline(const PresetConnections& connections, AudioEngine& engine,
                                std::vector<ScheduledPresetBlock> blocks, bool replay_current) {
  auto lock = engine.state->transport_lock.lock_ignoring_poison();
  return schedule_preset_timeline_locked(connections, engine, std::move(blocks), replay_current);
}

Status schedule_preset_timeline_locked(const PresetConnections& connections, AudioEngine& engine,
                                       std::vector<ScheduledPresetBlock> blocks, bool replay_current) {
  EngineState& st = *engine.state;
  // `fetch_add` returns the old value, so 4 in the counter makes this timeline 5. Raising it
  // before validation means that even a refused or empty list ends the worker that is running.
  const uint64_t generation = engine.preset_timeline_generation->fetch_add(1) + 1;
  clear_warning(st);
  // Under `transport_lock` (the caller's): a start deciding meanwhile never sees the marks cleared between
  // two initialising timelines.
  reset_pedalboard(st);
  GW_TRY_STATUS(validate_preset_timeline(blocks));
  // An empty list is valid and clears the timeline: the marks are reset and no thread starts.
  if (blocks.empty()) return {};
  const bool initialising = is_initialising(blocks.front());
  // Set before the thread exists, so the worker cannot report a finished preparation ahead of the
  // wait it ends.
  if (initialising) await_initial_preset(st);

  PresetTimelineHandover handover{
      .connections = connections,
      .blocks = std::move(blocks),
      .engine = engine.state,
      .timeline_generation = engine.preset_timeline_generation,
      .generation = generation,
      .load_generation = st.setlist.setlist_song_counter.load(),
      .replay_current = replay_current,
  };
  auto thread = spawn_thread(ThreadOptions{.name = "gigwarden-preset-timeline", .stack_size = 2 * 1024 * 1024},
                             [h = std::move(handover)]() mutable { run_preset_timeline_thread(std::move(h)); });
  // No worker will come to end the wait, so an initialising timeline fails it here. The marks are
  // touched only while no newer timeline has taken the counter.
  if (!thread.ok()) {
    if (engine.preset_timeline_generation->load() == generation) {
      if (initialising) {
        fail_pedalboard_wait(st);
      } else {
        reset_pedalboard(st);
      }
    }
    return std::move(thread).error();
  }
  return {};  // the thread is detached when its handle goes
}

// Finds the last block whose time is not after `seconds`; the list must be sorted. With blocks at
// 0, 10 and 20, 10 gives index 1 and 25 gives 2. Before the first block it also gives 0, so
// callers must still compare the time. An empty list gives 0 too, which is no valid index.
size_t block_in_force(const std::vector<ScheduledPresetBlock>& blocks, double seconds) {
  const auto after = std::upper_bound(blocks.begin(), blocks.end(), seconds,
                                      [](double s, const ScheduledPresetBlock& b) { return s < b.atSec; });
  return after == blocks.begin() ? 0 : static_cast<size_t>(after - blocks.begin()) - 1;
}

// Fails when the timeline was replaced, another song was loaded or the transport jumped. After a
// jump it stays false until the run loop takes over the new epoch.
bool PresetWorker::matches() const {
  const EngineState& st = *h.engine;
  return h.timeline_generation->load() == h.generation && st.setlist.setlist_song_counter.load() == h.load_generation &&
         st.transport.timeline_resync_counter.load() == epoch;
}

// Stricter than `matches`: it also ties the block to the position. While playing, the start must
// already be audible; while stopped, only a repositioned worker on the block in force may act.
// With the next block at 20, a tolerance-adjusted position of 19.9 still passes and 20 does not.
bool preset_block_still_current(const PresetWorker& w) {
  if (!w.matches()) return false;
  const EngineState& st = *w.h.engine;
  const double p = playback_position_seconds(st) + kPresetTolerance;
  if (st.transport.playing.load()) {
    if (engine_whole_ms(st) < st.transport.audible_start_ms.load()) return false;
  } else if (!w.repositioned || w.index != block_in_force(w.h.blocks, p)) {
    return false;
  }
  return w.index + 1 >= w.h.blocks.size() || w.h.blocks[w.index + 1].atSec > p;
}

// Readies the bank first, then the route. An empty result means either that there was nothing to
// prepare or that the work was abandoned; the caller tells these apart with `worker.matches()`.
// Only a Mixloft program yields a generation for the later activation.
Result<PreparedPreset> prepare_scheduled_preset(const PresetConnections& connections, ScheduledPresetBlock& block,
                                                bool repositioned, const PresetWorker& worker) {
  const PreparedPreset nothing;
  const ab_host::StillCurrent current = [&worker] { return worker.matches(); };
  if (!current()) return nothing;

  if (block.warmed_bank) {
    GW_TRY(ab_host::AbHostCore * companion, companion_of(connections));
    ab_host::PreparedOutcome moved = ab_host::transition_to_staged_bank(*companion, *block.warmed_bank, current);
    if (!moved.is_reply() && !moved.is_superseded()) return err(moved.error_text());
    // With a slot, `activate_block` switches to it and the route needs no preparation. Without
    // one, the route is prepared below like any other.
    if (moved.is_superseded() || block.warmed_bank->slot) return nothing;
  } else if (block.bank) {
    GW_TRY(ab_host::AbHostCore * companion, companion_of(connections));
    ab_host::AbHostCore& core = *companion;
    const ScheduledPedalboardBank& bank = *block.bank;
    // Asks first which bank is loaded, so a bank that is already resident is not sent again.
    ab_host::PreparedOutcome probe = core.request_prepared(json::Value{{"command", "status"}}, current);
    if (!probe.is_reply() && !probe.is_superseded()) return err(probe.error_text());
    const bool resident = probe.is_reply() && probe.reply().bankReady && probe.reply().bankId == bank.id;
    if (probe.is_reply() && !resident) {
      ab_host::PreparedOutcome loaded =
          core.request_prepared(ab_host::build_bank_request(bank.id, bank.slots), current);
      if (!loaded.is_reply() && !loaded.is_superseded()) return err(loaded.error_text());
      // A reply alone is not enough: it must report this very bank as ready.
      if (loaded.is_reply() && !(loaded.reply().bankReady && loaded.reply().bankId == bank.id)) {
        return err(std::string(ab_host::kBankNotPreparedText));
      }
    }
    // A superseded probe or load raises no error above, so this check keeps a stale worker from
    // going on to the route.
    if (!current() || bank.initialSlot) return nothing;
  }

  if (const auto* m = std::get_if<ScheduledPresetRoute::Midi>(&block.route.kind)) {
    GW_TRY(midi::MidiCore * ports, midi_of(connections));
    // MIDI routes are sent here, at preparation; `activate_block` adds only the mute batches.
    // After a jump or a failure the restore messages go out in place of the regular ones.
    GW_TRY_STATUS(midi::send_messages(*ports, m->portName, repositioned ? m->restoreMessages : m->messages));
    return nothing;
  }
  const auto* x = std::get_if<ScheduledPresetRoute::Mixloft>(&block.route.kind);
  if (!x || !x->program) return nothing;
  GW_TRY(ab_host::AbHostCore * companion, companion_of(connections));
  ab_host::PreparedOutcome done = companion->request_prepared(json::Value{{"ccs", ab_host::controls_to_json(x->ccs)},
                                                                          {"command", "prepare"},
                                                                          {"program", *x->program},
                                                                          {"targetId", x->targetId}},
                                                              current);
  if (done.is_superseded()) return nothing;
  if (!done.is_reply()) return err(done.error_text());
  // Generation 0 counts as not prepared, because the activation has to quote the generation it
  // belongs to.
  if (!done.reply().prepared || done.reply().generation == 0)
    return err("Mixloft did not prepare the scheduled preset");
  return PreparedPreset{.prepared = true, .generation = done.reply().generation};
}

namespace {

// How an activation ended.
struct Abandoned {};
struct Activated {};
using Activation = std::variant<Activated, Abandoned, Error>;

// Supersession is tested first so that a dropped call does not count as a failure. `refused` is
// used only where the reply has to confirm an activation.
Activation from_outcome(ab_host::PreparedOutcome outcome, bool need_activated, std::string_view refused) {
  if (outcome.is_superseded()) return Abandoned{};
  if (!outcome.is_reply()) return err(outcome.error_text());
  if (need_activated && !outcome.reply().activated) return err(std::string(refused));
  return Activated{};
}

// Makes at most one main switch, by priority: warmed slot, the bank's initial slot, prepared
// program, then controls alone. MIDI and `None` routes need no companion call and go straight to
// the mute batches.
Activation activate_block(PresetWorker& w) {
  const PresetConnections& connections = w.h.connections;
  ScheduledPresetBlock& block = w.h.blocks[w.index];
  // Looked at before every mute batch as well as handed to the companion calls, so a switch that
  // comes too late is dropped.
  const ab_host::StillCurrent current = [&w] { return preset_block_still_current(w); };
  const auto* x = std::get_if<ScheduledPresetRoute::Mixloft>(&block.route.kind);

  Activation main = Activated{};
  if (block.warmed_bank && block.warmed_bank->slot) {
    GW_TRY(ab_host::AbHostCore * companion, companion_of(connections));
    const ab_host::WarmedPedalboardBank& warmed = *block.warmed_bank;
    main = from_outcome(ab_host::activate_bank_slot_checked(*companion, warmed.bank_id, *warmed.slot,
                                                            route_controls(block.route), warmed, current),
                        true, "Mixloft did not activate the warmed initial preset");
  } else if (block.bank && block.bank->initialSlot) {
    GW_TRY(ab_host::AbHostCore * companion, companion_of(connections));
    main = from_outcome(ab_host::activate_bank_slot_checked(*companion, block.bank->id, *block.bank->initialSlot,
                                                            route_controls(block.route), std::nullopt, current),
                        true, "Mixloft did not activate the pedalboard slot");
  } else if (x && x->program) {
    if (!w.preset.prepared) return err("scheduled preset was not prepared");
    GW_TRY(ab_host::AbHostCore * companion, companion_of(connections));
    main = from_outcome(companion->request_prepared(json::Value{{"command", "activate"},
                                                                {"generation", w.preset.generation},
                                                                {"program", *x->program},
                                                                {"targetId", x->targetId}},
                                                    current),
                        true, "Mixloft did not activate the scheduled preset");
  } else if (x) {
    GW_TRY(ab_host::AbHostCore * companion, companion_of(connections));
    main = from_outcome(
        companion->request_prepared(
            json::Value{{"ccs", ab_host::controls_to_json(x->ccs)}, {"command", "control"}, {"targetId", x->targetId}},
            current),
        false, "");
  }
  // Mute messages follow only a successful switch; after a refusal or an abandoned call none are
  // sent.
  if (!std::holds_alternative<Activated>(main)) return main;

  for (const ScheduledMidiBatch& batch : block.mute) {
    // Batches that already went out are not taken back when the position moves on between two of
    // them.
    if (!current()) return Abandoned{};
    GW_TRY(midi::MidiCore * ports, midi_of(connections));
    Status sent = midi::send_messages(*ports, batch.portName, batch.messages);
    if (!sent) return std::move(sent).error();
  }
  if (!current()) return Abandoned{};
  return Activated{};
}

void clear_prepared(PresetWorker& w) {
  // Flag and generation are cleared together, so a later block cannot activate with an old
  // generation.
  w.prepared = false;
  w.preset = {};
}

// A failed block is left behind: the worker carries on with the next block or the one now in force.
void step_past_failure(PresetWorker& w) {
  const EngineState& st = *w.h.engine;
  const size_t in_force = block_in_force(w.h.blocks, playback_position_seconds(st) + kPresetTolerance);
  // Ahead of a wrap the index goes to the end, where the worker idles until the wrap. Otherwise it
  // never goes back: with blocks at 0, 10 and 20 and the first one failed, position 5 gives max(1,
  // 0) = 1 and position 25 gives max(1, 2) = 2.
  w.index = w.wrap_ahead ? w.h.blocks.size() : std::max(w.index + 1, in_force);
  w.repositioned = true;
  clear_prepared(w);
}

// True when the worker ends.
bool handle_failure(PresetWorker& w, const std::string& text, bool preparing) {
  EngineState& st = *w.h.engine;
  // A failure that arrives after a jump or a newer timeline is neither logged nor shown. The
  // worker only steps on, and the run loop then repositions it or ends it.
  if (w.matches()) {
    log::error(kPresetLogTarget, "automatic preset {} failed: {}", preparing ? "preparation" : "activation", text);
    set_preset_error(st, text);
    if (is_initialising(w.h.blocks[w.index])) {
      if (preparing) {
        fail_pedalboard_wait(st);
      } else {
        fail_initial_preset(st);
      }
      return true;
    }
  }
  step_past_failure(w);
  return false;
}

}  // namespace

void run_preset_timeline_thread(PresetTimelineHandover handover) { run_preset_timeline(std::move(handover)); }

// Each pass reads the position anew, then ends, waits, prepares or activates. `w.index` names the
// block being worked on, and `n` means that none is left in this pass of the song.
void run_preset_timeline(PresetTimelineHandover handover) {
  PresetWorker w{.h = std::move(handover)};
  EngineState& st = *w.h.engine;
  std::vector<ScheduledPresetBlock>& blocks = w.h.blocks;
  const size_t n = blocks.size();
  const auto position = [&st] { return playback_position_seconds(st) + kPresetTolerance; };
  const auto pause = [&w] { std::this_thread::sleep_for(w.h.poll); };

  w.epoch = st.transport.timeline_resync_counter.load();
  w.loop_pass = st.transport.loop_counter.load();
  // Without replay the block in force is taken as already applied. At 12 s with blocks at 0, 10
  // and 20, the worker starts at index 1 with replay and at 2 without.
  w.index = block_in_force(blocks, position()) + (w.h.replay_current ? 0 : 1);
  w.repositioned = w.h.replay_current;

  for (;;) {
    if (w.h.timeline_generation->load() != w.h.generation ||
        st.setlist.setlist_song_counter.load() != w.h.load_generation) {
      return;
    }
    const double p = position();

    const uint64_t epoch = st.transport.timeline_resync_counter.load();
    const bool jumped = epoch != w.epoch;
    if (jumped) {
      // Taking the new epoch lets `matches` hold again for calls made from here on.
      w.epoch = epoch;
      const size_t i = block_in_force(blocks, p);
      const uint64_t passes = st.transport.loop_counter.load();
      // A block prepared ahead of the loop's wrap survives the wrap when the worker lands on it.
      if (!(w.wrap_ahead && passes != w.loop_pass && i == w.index)) clear_prepared(w);
      w.index = i;
      w.repositioned = true;
      w.wrap_ahead = false;
      w.loop_pass = passes;
    }

    // Every block of this pass is done: prepare the loop-start block before the loop wraps. After a failed
    // wrap-ahead preparation the worker waits for the wrap instead of trying again.
    if (!jumped && w.index == n && !w.wrap_ahead && st.transport.playing.load()) {
      // The local pointer keeps this plan alive while its loop times are read, even if another one
      // is stored meanwhile.
      const std::shared_ptr<const CompiledPerformancePlan> plan = st.plan_slot.load();
      if (plan && plan->loops()) {
        const size_t j = block_in_force(blocks, *plan->loop_start_seconds + kPresetTolerance);
        // Waits for both the last block and the lead time. With a duration of 120 s and a lead of
        // 4 s, a last block at 100 gives 116, while one at 118 gives 118.
        if (j < n && !blocks[j].oneShot &&
            p >= std::max(blocks.back().atSec, *plan->duration_seconds - blocks[j].repeatPrepareLeadSec)) {
          w.index = j;
          w.repositioned = true;
          w.wrap_ahead = true;
          clear_prepared(w);
        }
      }
    }

    // The worker stays alive with nothing to do, because a jump back or a loop wrap can make a
    // block due again.
    if (w.index >= n) {
      pause();
      continue;
    }
    ScheduledPresetBlock& block = blocks[w.index];

    if (w.prepared) {
      // Prepared for the next loop pass: activation is held back until the jump at the wrap clears
      // `wrap_ahead`.
      if (w.wrap_ahead) {
        pause();
        continue;
      }
      if (w.index + 1 < n && p >= blocks[w.index + 1].atSec) {
        // Late: the next block is already due, so this one is skipped.
        w.index = block_in_force(blocks, p);
        clear_prepared(w);
        w.repositioned = true;
        continue;
      }
      // While playing, a block waits for the audible start. While stopped, it is applied only
      // after a reposition and only if it is in force.
      const bool ready = st.transport.playing.load() ? engine_whole_ms(st) >= st.transport.audible_start_ms.load()
                                                     : w.repositioned && w.index == block_in_force(blocks, p);
      if (!ready || p < block.atSec) {
        pause();
        continue;
      }
      if (!w.matches()) continue;
      Activation done = activate_block(w);
      // The block stays prepared; the next pass decides from the fresh position whether to try
      // again, skip it or reposition.
      if (std::holds_alternative<Abandoned>(done)) continue;
      if (const Error* failure = std::get_if<Error>(&done)) {
        if (handle_failure(w, failure->text, false)) return;
        continue;
      }
      if (!std::holds_alternative<ScheduledPresetRoute::None>(block.route.kind)) clear_warning(st);
      // The epoch is left out on purpose of `matches`: a jump after the activation does not undo
      // an applied initial preset, but a newer timeline or song makes this report stale.
      if (is_initialising(block) && w.h.timeline_generation->load() == w.h.generation &&
          st.setlist.setlist_song_counter.load() == w.h.load_generation) {
        initial_preset_applied(st);
      }
      if (block.oneShot) return;
      // A warmed bank is used once; the block reached again later switches through its own route.
      block.warmed_bank.reset();
      ++w.index;
      // The next block is reached in order, so it uses its regular messages and is not activated
      // while the transport stands still.
      w.repositioned = false;
      clear_prepared(w);
      continue;
    }

    // With a next block at 30 that prepares at 28, playing past 28 starts the preparation, but
    // standing at 29 does not, as the earlier block is in force. A block taken ahead of a wrap
    // passes the time test because the position is already beyond the last block.
    if (p < block.prepareAtSec || (!st.transport.playing.load() && w.index != block_in_force(blocks, p))) {
      pause();
      continue;
    }
    Result<PreparedPreset> prepared = prepare_scheduled_preset(w.h.connections, block, w.repositioned, w);
    if (!prepared) {
      if (handle_failure(w, prepared.error_text(), true)) return;
      continue;
    }
    // Abandoned by a jump (a wrap while a slow companion still prepared): not prepared, so the block where the
    // worker lands prepares again instead of switching to nothing.
    if (!prepared->prepared && !w.matches()) continue;
    w.preset = *prepared;
    // This says that the preparation step is over, not that the companion holds a preset; it is
    // set for MIDI and control-only routes too.
    w.prepared = true;
    // A waiting start is released after preparation, before the block is activated. A jump or a
    // newer timeline during the call withholds the report.
    if (is_initialising(block) && w.matches()) initial_preset_prepared(st);
  }
}

}  // namespace gw::audio
