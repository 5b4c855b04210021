/*
 * Starts, stops and moves the song, and answers where it is. Commands such as `pause` and `seek`
 * take `transport_lock`, withdraw an armed follow-on, advance `transport_generation` so that older
 * waiting starts find themselves superseded, and then write the fields inside a `Change`. The
 * audio side moves the position and stops playback without that lock, which is why the position is
 * updated by compare-and-exchange and readers go through `transport_snapshot`, which retries until
 * no change overlapped its reads. A follow-on is the next song handed over in advance:
 * `arm_follow_on` publishes it, `start_follow_on` switches to it at the seam, and
 * `settle_follow_on` later moves its stems, plan and mix into the regular slots.
 */
#include "audio/engine/transport.h"

#include <algorithm>
#include <cmath>
#include <thread>
#include <utility>

#include "audio/engine/engine_math.h"
#include "audio/engine/mix_params.h"
#include "audio/engine/output_status.h"
#include "audio/engine/render.h"
#include "audio/engine/setlist_state.h"
#include "base/thread.h"

namespace gw::audio {

// Holds the token that the writes below pass to the transport's fields and slots.
struct TransportWriter {
  static constexpr TransportWrite token{};
};

namespace {

constexpr TransportWrite kTransportWrite = TransportWriter::token;

// One change of the transport as snapshot readers see it: whole or not at all. Sections may nest.
class Change {
 public:
  explicit Change(EngineState& st) noexcept GW_REALTIME : sequence_(st.transport.sequence) {
    sequence_.begin(kTransportWrite);
  }
  // Closing in the destructor covers early returns inside a section, such as those in
  // `cancel_start`; a section left open would keep snapshot readers retrying.
  ~Change() GW_REALTIME { sequence_.end(kTransportWrite); }
  Change(const Change&) = delete;
  Change& operator=(const Change&) = delete;

 private:
  TransportSequence& sequence_;
};

// The state keeps "no entry" as `kNoIndex` in a plain integer; here it becomes an empty optional.
std::optional<uint32_t> index_or_none(uint32_t v) {
  if (v == kNoIndex) return std::nullopt;
  return v;
}

template <class T>
json::OrderedValue or_null(const std::optional<T>& v) {
  // An empty value is written as null, so the key is present in the JSON either way.
  if (!v) return nullptr;
  return json::OrderedValue(*v);
}

// The rate is kept in whole thousandths, so what is read back may differ slightly from what was
// set: 0.8333 is stored as 833 and read as 0.833.
double current_rate(const EngineState& st) { return rate_from_pm(st.mix.load()->playback_rate_pm); }

// The scheduled start is no longer pending: what is queued was rendered for a position that is gone.
void clear_scheduled_start(TransportFields& t) {
  t.latency_frames.store(kTransportWrite, 0);
  t.start_frame.store(kTransportWrite, 0);
  t.audible_start_ms.store(kTransportWrite, 0);
  t.song_end_ms.store(kTransportWrite, 0);
}

// Back to what was heard: the position ran `latency_frames` ahead of the output, never before the start.
void rewind_to_audible(TransportFields& t) {
  // Must run before `clear_scheduled_start`, which zeroes both values used here. With position
  // 48000, latency 2400 and start 47000 the result is 47000, since 45600 would lie before the
  // start.
  t.position.store(kTransportWrite,
                   std::max(saturating_sub(t.position.load(), t.latency_frames.load()), t.start_frame.load()));
}

// The mixer may advance `position` at any moment; rescaling must not lose that advance.
template <class F>
void update_position(TransportFields& t, F&& rescale) {
  uint64_t current = t.position.load();
  // A failed exchange loads the newer position into `current`, so the next try rescales that one.
  while (!t.position.compare_exchange_weak(kTransportWrite, current, rescale(current))) {}
}

// Counts how often the loop's end was reached, with `end` greater than `start` as precondition.
// For a loop from 10 s to 30 s, 29.9 s gives 0, 30 s gives 1, 49.9 s still 1 and 50 s gives 2.
uint64_t loop_passes(double seconds, double end, double start) GW_REALTIME {
  if (seconds < end) return 0;
  return saturating_add<uint64_t>(saturating_cast<uint64_t>(std::floor((seconds - end) / (end - start))), 1);
}

}  // namespace

json::OrderedValue AudioStatus::to_json() const {
  json::OrderedValue o = json::OrderedValue::object();
  o["position"] = position;
  o["duration"] = duration;
  o["playing"] = playing;
  o["sample_rate"] = sample_rate;
  o["playback_rate"] = playback_rate;
  o["error"] = or_null(error);
  o["warning"] = or_null(warning);
  o["end_remaining_ms"] = or_null(end_remaining_ms);
  o["track_id"] = or_null(track_id);
  o["setlist_active"] = setlist_active;
  o["pedalboard_preparing"] = pedalboard_preparing;
  o["setlist_index"] = or_null(setlist_index);
  o["setlist_prepared_index"] = or_null(setlist_prepared_index);
  o["setlist_plan_id"] = or_null(setlist_plan_id);
  o["setlist_generation"] = setlist_generation;
  o["transition_wait_ms"] = or_null(transition_wait_ms);
  o["setlist_error"] = or_null(setlist_error);
  return o;
}

json::OrderedValue AudioClock::to_json() const {
  json::OrderedValue o = json::OrderedValue::object();
  o["nowMs"] = now_ms;
  o["generation"] = generation;
  o["outputLatencyMs"] = output_latency_ms;
  return o;
}

// The waiting half of `play`. `generation` is the one that `play` set, so any later command that
// advances it ends this thread. The shared pointer keeps the state alive while the detached thread
// runs.
void run_pedalboard_start_thread(std::shared_ptr<EngineState> state, uint64_t generation, TransportSettings settings) {
  EngineState& st = *state;
  for (;;) {
    if (st.transport.transport_generation.load() != generation) return;
    if (st.setlist.pedalboard_preparing.load()) {
      // Sleeps without the lock, so other commands can run during the wait.
      std::this_thread::sleep_for(settings.pedalboard_poll);
      continue;
    }
    // The checks are repeated under the lock because a pause or a new timeline may have come in
    // since the poll. The `continue` below releases the lock before the next sleep.
    auto lock = st.transport_lock.lock_ignoring_poison();
    // A preset timeline sent again meanwhile asks for its own initial preset: keep waiting for that one.
    if (st.setlist.pedalboard_preparing.load()) continue;
    // If the preparation failed or the output is gone, the thread ends without starting the song.
    if (st.transport.transport_generation.load() == generation && !st.setlist.pedalboard_failed.load() &&
        !output_unavailable(st.output.output_state.load())) {
      start_playback(st);
    }
    return;
  }
}

namespace {

// `clock_frame`: the engine-clock frame at which the position's frame goes out; 0 = with the next block.
void start_playback_at(EngineState& st, uint64_t clock_frame, bool keeps_timeline = false) {
  TransportFields& t = st.transport;
  // Read ahead of the section, so that copying the text does not lengthen the time in which
  // readers must retry.
  const bool warned = st.setlist.warning.read().has_value();
  {
    Change change(st);
    // Cleared even when the song is already playing: a start request takes back the mark of an
    // earlier end.
    t.song_end_ms.store(kTransportWrite, 0);
    // A running song keeps its own start values; writing them again would announce a start that
    // does not happen.
    if (t.playing.load()) return;
    // Published before `playing`, so a mixer that sees the start also sees where it begins.
    t.start_clock_frame.store(kTransportWrite, clock_frame);
    t.start_keeps_timeline.store(kTransportWrite, keeps_timeline);
    t.start_serial.fetch_add(kTransportWrite, 1);
    // Decides between two starts that both passed the check above: one of them finds `playing`
    // false and counts the start, the other returns.
    if (t.playing.exchange(kTransportWrite, true)) return;
    t.start_counter.fetch_add(kTransportWrite, 1);
    if (warned) t.timeline_resync_counter.fetch_add(kTransportWrite, 1);
  }
  // Wakes the output and render threads once the change is complete, so they find the start in
  // place.
  st.output_wake.signal();
  st.render_wake.signal();
}

}  // namespace

void start_playback(EngineState& st) { start_playback_at(st, 0); }

// Ends in one of three ways: the song starts now, a thread waits for the pedalboard, or nothing
// starts because the outputs refused or the pedalboard failed. On a song already playing it still
// cancels the follow-on, the countdown and older pending starts.
void play(const std::shared_ptr<EngineState>& state, const TransportSettings& settings) {
  EngineState& st = *state;
  TransportFields& t = st.transport;
  auto lock = st.transport_lock.lock_ignoring_poison();
  disarm_follow_on(st);
  clear_transition_wait(st);
  {
    Change change(st);
    // Advanced before the outputs are opened, so an older waiting start is void even if this one
    // is refused.
    t.transport_generation.fetch_add(kTransportWrite, 1);
  }

  const StartGate gate = open_outputs_for_start(st);
  if (gate == StartGate::Refused) return;
  // The output had run dry, so the queue is rendered anew before the start.
  if (gate == StartGate::WasStarved) notify_state_changed(st, false);

  // A song that already plays does not wait; it falls through to `start_playback`, which leaves it
  // running.
  if (st.setlist.pedalboard_preparing.load() && !t.playing.load()) {
    // Taken under the lock after the advance above, which ties the thread to this very call.
    const uint64_t generation = t.transport_generation.load();
    auto thread = spawn_thread(ThreadOptions{.name = "gigwarden-pedalboard-start"}, [state, generation, settings] {
      run_pedalboard_start_thread(state, generation, settings);
    });
    // Without the thread nobody would begin the song later, so the wait is turned into a failure
    // that the status can show.
    if (!thread.ok()) fail_pedalboard_wait(st);
    return;  // a started thread is detached when its handle goes
  }
  if (!st.setlist.pedalboard_failed.load()) start_playback(st);
}

void pause(EngineState& st) {
  TransportFields& t = st.transport;
  auto lock = st.transport_lock.lock_ignoring_poison();
  disarm_follow_on(st);
  clear_transition_wait(st);
  // Kept now because `clear_scheduled_start` zeroes it before the decision at the end.
  const uint64_t latency = t.latency_frames.load();
  {
    Change change(st);
    t.transport_generation.fetch_add(kTransportWrite, 1);
    // Goes back to the frame that was heard, while the latency and start frame it needs are still
    // set.
    rewind_to_audible(t);
    t.playing.store(kTransportWrite, false);
    clear_scheduled_start(t);
  }
  // Without a lead-in the queued frames stay valid for the next start; the companion channel holds its own.
  if (latency != 0 || st.output.bridge_mode.load()) notify_state_changed(st, false);
}

void seek(EngineState& st, double seconds) {
  TransportFields& t = st.transport;
  auto lock = st.transport_lock.lock_ignoring_poison();
  disarm_follow_on(st);
  clear_transition_wait(st);
  // NaN and negative times go to the song's beginning.
  const double s = std::isnan(seconds) ? 0.0 : std::max(seconds, 0.0);
  {
    Change change(st);
    t.transport_generation.fetch_add(kTransportWrite, 1);
    t.song_end_ms.store(kTransportWrite, 0);
    // Seconds are song time, while the position counts output frames at the current rate: 10 s at
    // 48000 Hz and rate 0.8 is frame 600000. `playing` is not touched, so a running song goes on
    // from there.
    const uint64_t frames = saturating_cast<uint64_t>(static_cast<double>(t.sample_rate.load()) * s / current_rate(st));
    clear_scheduled_start(t);
    t.position.store(kTransportWrite, frames);
    // The two counters tell readers that the timeline jumped and that the transport's setup
    // changed.
    t.timeline_resync_counter.fetch_add(kTransportWrite, 1);
    t.config_counter.fetch_add(kTransportWrite, 1);
  }
  notify_state_changed(st, false);
}

void cancel_start(EngineState& st, uint64_t generation) {
  TransportFields& t = st.transport;
  auto lock = st.transport_lock.lock_ignoring_poison();
  {
    Change change(st);
    uint64_t expected = generation;
    // Cancels just the start that belongs to `generation`. If another command has moved it on, the
    // call returns and leaves that command's work alone.
    if (!t.transport_generation.compare_exchange_strong(kTransportWrite, expected, generation + 1)) return;
  }
  disarm_follow_on(st);
  {
    Change change(st);
    // Once the start's audible instant has come the song is being heard, and it plays on.
    if (!t.playing.load() || engine_whole_ms(st) >= t.audible_start_ms.load()) return;
    t.playing.store(kTransportWrite, false);
    // The rewind needs the latency and start frame, so it precedes the clearing.
    rewind_to_audible(t);
    clear_scheduled_start(t);
  }
  notify_state_changed(st, false);
}

// Stops a start whatever its generation and goes back to the heard position. It does not take
// `transport_lock` itself.
void withdraw_pending_start(EngineState& st, bool advance) {
  TransportFields& t = st.transport;
  disarm_follow_on(st);
  {
    Change change(st);
    // With `advance` false the generation stays, for a caller that still relies on the current
    // one.
    if (advance) t.transport_generation.fetch_add(kTransportWrite, 1);
    t.playing.store(kTransportWrite, false);
    rewind_to_audible(t);
    clear_scheduled_start(t);
  }
  notify_state_changed(st, false);
}

// Voids pending starts and the follow-on while the current song keeps its position and goes on
// playing.
void supersede_starts(EngineState& st) {
  disarm_follow_on(st);
  Change change(st);
  st.transport.transport_generation.fetch_add(kTransportWrite, 1);
}

// Replaces the song in place and returns the generation now in force, which a scheduled start of
// the new song can then claim. Whether the transport is playing is left as it was.
uint64_t switch_setlist_song(EngineState& st, SetlistSongSwitch song) {
  TransportFields& t = st.transport;
  disarm_follow_on(st);
  const double sr = static_cast<double>(std::max<uint32_t>(t.sample_rate.load(), 1));
  const double rate = song.playback_rate;
  // Comes before the new frame counts are written, because a rate change rescales the old position
  // and duration. An equal rate skips that work.
  if (std::abs(current_rate(st) - rate) > 0.0001) set_playback_rate(st, rate);
  const std::optional<double> duration = song.plan ? song.plan->duration_seconds : std::nullopt;
  // The length comes from the plan; a song without a plan or without a duration gets 0.
  const uint64_t frames = duration ? saturating_cast<uint64_t>(std::ceil(*duration * sr)) : 0;
  set_offset(st, std::round(song.offset_ms));
  set_backing_volume(st, song.backing_volume);
  uint64_t generation = 0;
  {
    Change change(st);
    // `duration_frames` counts song time and `duration_out_frames` what the output needs for it:
    // 180 s at 48000 Hz is 8640000 frames, and at rate 0.8 it is 10800000.
    t.duration_frames.store(kTransportWrite, frames);
    t.duration_out_frames.store(kTransportWrite,
                                saturating_cast<uint64_t>(std::ceil(static_cast<double>(frames) / rate)));
    clear_scheduled_start(t);
    // With the rate as stored, as a scheduled start from this place computes it: it then moves nothing.
    t.position.store(kTransportWrite, round_saturating<uint64_t>(sr * song.start_seconds / current_rate(st)));
    // Stems, plan and position change in one section, so a snapshot cannot pair the new plan with
    // the old position. Both pointers are moved from, so the duration had to be read earlier.
    st.stems_slot.store(kTransportWrite, std::move(song.stems));
    st.plan_slot.store(kTransportWrite, std::move(song.plan));
    t.timeline_resync_counter.fetch_add(kTransportWrite, 1);
    t.config_counter.fetch_add(kTransportWrite, 1);
    // `fetch_add` returns the value before the addition, hence the + 1.
    generation = t.transport_generation.fetch_add(kTransportWrite, 1) + 1;
  }
  notify_state_changed(st, false);
  return generation;
}

// Works out everything the next song needs in advance, so that `start_follow_on` has little more
// to do than store ready values. An earlier follow-on is withdrawn first. Returns the serial that
// identifies this arming.
uint64_t arm_follow_on(EngineState& st, SetlistSongSwitch song, uint32_t entry_index, uint64_t setlist_generation,
                       double gap_seconds, bool keeps_timeline) {
  TransportFields& t = st.transport;
  disarm_follow_on(st);
  const uint32_t sample_rate = std::max<uint32_t>(t.sample_rate.load(), 1);
  const double sr = static_cast<double>(sample_rate);
  const double rate = song.playback_rate;
  FollowOn f;
  f.stems = std::move(song.stems);
  f.plan = std::move(song.plan);
  // Must equal the serial announced below; `start_follow_on` compares the two to notice that its
  // follow-on has been replaced.
  f.serial = t.follow_serial.load() + 1;
  f.transport_generation = t.transport_generation.load();
  f.setlist_generation = setlist_generation;
  f.entry_index = entry_index;
  f.sample_rate = sample_rate;
  // As a switch sets them (the rate, offset and volume setters, and the frame counts above).
  f.playback_rate_pm = round_saturating<uint32_t>(1000.0 * rate);
  f.offset_ms = saturating_cast<int64_t>(std::round(song.offset_ms));
  // A finite volume is limited to 0 ... 1.5 and stored in thousandths, so 0.5 becomes 500 and 2.0
  // becomes 1500. A non-finite one counts as 1000, which is unchanged volume.
  f.backing_volume_pm = std::isfinite(song.backing_volume)
                            ? saturating_cast<uint32_t>(std::min(std::max(song.backing_volume, 0.0), 1.5) * 1000.0)
                            : 1000;
  f.position = round_saturating<uint64_t>(sr * song.start_seconds / rate);
  const std::optional<double> duration = f.plan ? f.plan->duration_seconds : std::nullopt;
  f.duration_frames = duration ? saturating_cast<uint64_t>(std::ceil(*duration * sr)) : 0;
  f.duration_out_frames = saturating_cast<uint64_t>(std::ceil(static_cast<double>(f.duration_frames) / rate));
  // A gap of 0.5 s at 48000 Hz is 24000 frames; a negative or non-finite gap counts as none.
  f.gap_frames = std::isfinite(gap_seconds) ? round_saturating<uint64_t>(std::max(gap_seconds, 0.0) * sr) : 0;
  f.keeps_timeline = keeps_timeline;
  // Published before the state says armed, so whoever sees it armed finds the song in the slot.
  st.follow_slot.store(kTransportWrite, std::make_shared<const FollowOn>(std::move(f)));
  uint64_t serial = 0;
  {
    Change change(st);
    serial = t.follow_serial.fetch_add(kTransportWrite, 1) + 1;
    t.follow_state.store(kTransportWrite, kFollowArmed);
  }
  st.render_wake.signal();  // a render thread resting at the song's end queues it now
  return serial;
}

// Withdraws a follow-on that has not begun. If it has already started it cannot be taken back, so
// it is settled as the current song and the result is true; callers holding data for the old song
// must then give up.
bool disarm_follow_on(EngineState& st) {
  TransportFields& t = st.transport;
  for (;;) {
    uint32_t state = t.follow_state.load();
    if (state == kFollowNone) return false;
    if (state == kFollowStarted) return settle_follow_on(st);
    if (state == kFollowStarting) {
      // The mixer is between its stores, or gives up a start it found re-armed: a few instructions.
      std::this_thread::yield();
      continue;
    }
    Change change(st);
    // If the mixer claims the follow-on first, the exchange fails and the loop looks at the new
    // state. Winning means it can no longer be started, so the slot may be emptied.
    if (t.follow_state.compare_exchange_strong(kTransportWrite, state, kFollowNone)) {
      st.follow_slot.reset(kTransportWrite);
      return false;
    }
  }
}

// Makes a started follow-on the regular current song and returns true. One that is merely armed
// stays armed, which is the difference from `disarm_follow_on`.
bool settle_follow_on(EngineState& st) {
  TransportFields& t = st.transport;
  uint32_t state = t.follow_state.load();
  // The mixer is between its stores: a few instructions.
  while (state == kFollowStarting) {
    std::this_thread::yield();
    state = t.follow_state.load();
  }
  if (state != kFollowStarted) return false;
  Change change(st);
  // `start_follow_on` writes transport fields but not these slots, so stems, plan and mix are
  // moved over here.
  if (const std::shared_ptr<const FollowOn> f = st.follow_slot.load()) {
    st.stems_slot.store(kTransportWrite, f->stems);
    st.plan_slot.store(kTransportWrite, f->plan);
    // The frame counts were already written for the new rate when the song started;
    // `set_playback_rate` would rescale them a second time.
    adopt_song_mix(st, f->playback_rate_pm, f->offset_ms, f->backing_volume_pm);
  }
  // The slots first: a reader that still sees the follow-on started finds the same song either way.
  t.follow_state.store(kTransportWrite, kFollowNone);
  st.follow_slot.reset(kTransportWrite);
  return true;
}

// Switches the transport to the armed song at the seam. Returns false, with the old song's fields
// untouched, if the follow-on was withdrawn or replaced in the meantime.
bool start_follow_on(EngineState& st, const FollowOn& f, uint64_t seam_clock_frame, double seam_heard_ms) {
  TransportFields& t = st.transport;
  const double sr = static_cast<double>(std::max<uint32_t>(t.sample_rate.load(), 1));
  // The instant the new song is heard, rounded up to a whole millisecond: a seam at 1000.2 ms with
  // a gap of 24000 frames at 48000 Hz gives 1500.2, stored as 1501.
  const uint64_t audible_ms = saturating_cast<uint64_t>(
      std::ceil(std::max(seam_heard_ms + static_cast<double>(f.gap_frames) * 1000.0 / sr, 0.0)));
  uint32_t armed = kFollowArmed;
  // Claims the follow-on. From here `disarm_follow_on` and `settle_follow_on` wait until the state
  // leaves `kFollowStarting`.
  if (!t.follow_state.compare_exchange_strong(kTransportWrite, armed, kFollowStarting)) return false;
  if (t.follow_serial.load() != f.serial) {
    // Withdrawn and armed again since the mixer looked: it looks again at its next block.
    t.follow_state.store(kTransportWrite, kFollowArmed);
    return false;
  }
  // The old song's threads end before the position moves under them.
  enter_following_entry(st, f.entry_index);
  Change change(st);
  t.duration_frames.store(kTransportWrite, f.duration_frames);
  t.duration_out_frames.store(kTransportWrite, f.duration_out_frames);
  // `latency_frames` keeps its value, so the reported position rests at this start frame until
  // that many frames of the new song have passed.
  t.start_frame.store(kTransportWrite, f.position);
  t.audible_start_ms.store(kTransportWrite, audible_ms);
  t.song_end_ms.store(kTransportWrite, 0);
  t.position.store(kTransportWrite, f.position);
  t.config_counter.fetch_add(kTransportWrite, 1);
  t.handover_counter.fetch_add(kTransportWrite, 1);
  // The clock frame below is kept at 1 or more because 0 means "with the next block". Without a
  // gap no new start is announced and the song continues straight from the seam.
  if (f.gap_frames > 0) {
    // The break first: the song begins as a scheduled start on its frame, the mixer silent until then.
    t.start_clock_frame.store(kTransportWrite, std::max<uint64_t>(saturating_add(seam_clock_frame, f.gap_frames), 1));
    t.start_keeps_timeline.store(kTransportWrite, f.keeps_timeline);
    t.start_serial.fetch_add(kTransportWrite, 1);
  }
  // Stored last, once all the fields are in place, because this state lets a waiting command
  // settle the song.
  t.follow_state.store(kTransportWrite, kFollowStarted);
  return true;
}

// `start_follow_on` does not touch `start_counter`; the start is counted here as a step of its
// own.
void count_follow_on_start(EngineState& st) {
  Change change(st);
  st.transport.start_counter.fetch_add(kTransportWrite, 1);
}

// Leaves a transport with a length but no stems and no plan, stopped at its beginning.
void click_only(EngineState& st, std::atomic<uint64_t>& preset_timeline_generation, double duration_seconds) {
  TransportFields& t = st.transport;
  // Comes before the lock, as `reset_setlist` asks of its callers.
  reset_setlist(st);
  auto lock = st.transport_lock.lock_ignoring_poison();
  disarm_follow_on(st);
  {
    Change change(st);
    // Ends waiting starts before the rest is taken down; the next line does the same for the
    // preset timeline.
    t.transport_generation.fetch_add(kTransportWrite, 1);
  }
  preset_timeline_generation.fetch_add(1);
  clear_warning(st);
  clear_offset(st);
  {
    Change change(st);
    // At least 0.1 s, also for NaN: 4800 frames at 48000 Hz. At rate 0.8 the output needs 6000
    // frames for them.
    const double seconds = std::isnan(duration_seconds) ? 0.1 : std::max(duration_seconds, 0.1);
    const uint64_t frames = saturating_cast<uint64_t>(std::ceil(seconds * static_cast<double>(t.sample_rate.load())));
    t.playing.store(kTransportWrite, false);
    t.duration_frames.store(kTransportWrite, frames);
    t.duration_out_frames.store(kTransportWrite,
                                saturating_cast<uint64_t>(std::ceil(static_cast<double>(frames) / current_rate(st))));
    clear_scheduled_start(t);
    t.position.store(kTransportWrite, 0);
    st.stems_slot.reset(kTransportWrite);
    st.plan_slot.reset(kTransportWrite);
  }
  notify_state_changed(st, false);
}

// Takes the song away: both generations move on first, then stems, plan, durations and position go
// in one change, so a snapshot does not show a length without its song.
void unload(EngineState& st, std::atomic<uint64_t>& preset_timeline_generation) {
  TransportFields& t = st.transport;
  reset_setlist(st);
  auto lock = st.transport_lock.lock_ignoring_poison();
  disarm_follow_on(st);
  {
    Change change(st);
    t.transport_generation.fetch_add(kTransportWrite, 1);
  }
  preset_timeline_generation.fetch_add(1);
  clear_warning(st);
  {
    Change change(st);
    t.playing.store(kTransportWrite, false);
    st.plan_slot.reset(kTransportWrite);
    st.stems_slot.reset(kTransportWrite);
    t.duration_frames.store(kTransportWrite, 0);
    t.duration_out_frames.store(kTransportWrite, 0);
    clear_scheduled_start(t);
    t.position.store(kTransportWrite, 0);
  }
  notify_state_changed(st, false);
}

// Stops the old song but leaves it installed while the new one is loaded. The returned generation
// is the ticket that `install_song` asks for.
uint64_t stop_for_load(EngineState& st) {
  auto lock = st.transport_lock.lock_ignoring_poison();
  disarm_follow_on(st);
  Change change(st);
  const uint64_t generation = st.transport.transport_generation.fetch_add(kTransportWrite, 1) + 1;
  st.transport.playing.store(kTransportWrite, false);
  return generation;
}

Result<double> install_song(EngineState& st, uint64_t generation, std::shared_ptr<const LoadedStemSet> song) {
  TransportFields& t = st.transport;
  auto lock = st.transport_lock.lock_ignoring_poison();
  // Another load, or a command such as pause or seek, has advanced the generation since the ticket
  // was given, so the loaded audio is discarded.
  if (t.transport_generation.load() != generation) return err("audio loading superseded");
  disarm_follow_on(st);
  // The song is as long as its first stem, whatever the others hold.
  const uint64_t frames = song->stems.front().frames;
  {
    Change change(st);
    // Advancing again uses up the ticket, so the same generation cannot install a second time.
    t.transport_generation.fetch_add(kTransportWrite, 1);
    t.playing.store(kTransportWrite, false);
    t.duration_frames.store(kTransportWrite, frames);
    t.duration_out_frames.store(kTransportWrite,
                                saturating_cast<uint64_t>(std::ceil(static_cast<double>(frames) / current_rate(st))));
    clear_scheduled_start(t);
    t.position.store(kTransportWrite, 0);
    // The old plan was compiled for the old song and goes in the same change that brings the new
    // stems.
    st.plan_slot.reset(kTransportWrite);
    st.stems_slot.store(kTransportWrite, std::move(song));
  }
  notify_state_changed(st, false);
  // The song's length in seconds at the transport's sample rate.
  return static_cast<double>(frames) / static_cast<double>(t.sample_rate.load());
}

void replace_stems(EngineState& st, std::shared_ptr<const LoadedStemSet> stems, bool drop_plan) {
  // Built from the song before a follow-on that started meanwhile: that song is gone.
  if (settle_follow_on(st)) return;
  {
    Change change(st);
    // Dropped together with the stem change, so no snapshot finds the old plan beside the new
    // stems.
    if (drop_plan) st.plan_slot.reset(kTransportWrite);
    st.stems_slot.store(kTransportWrite, std::move(stems));
  }
  // `true` lets the queued audio play out first; the position stays where it is.
  notify_state_changed(st, true);
}

void install_plan(EngineState& st, std::shared_ptr<const CompiledPerformancePlan> plan, bool rebase) {
  TransportFields& t = st.transport;
  // Compiled for the song before a follow-on that started meanwhile: that song is gone.
  if (rebase ? disarm_follow_on(st) : settle_follow_on(st)) return;
  // Read while the old plan is still installed, so a looped position is folded by the old loop:
  // with a loop from 10 s to 30 s, a run of 35 s counts as 15 s.
  const double seconds = rebase ? playback_position_seconds(st) : 0.0;
  {
    Change change(st);
    if (rebase) {
      clear_scheduled_start(t);
      // Song seconds turned back into output frames at the current rate, which puts the position
      // at the place that was heard.
      const double frames =
          seconds * static_cast<double>(std::max<uint32_t>(t.sample_rate.load(), 1)) / current_rate(st);
      t.position.store(kTransportWrite, round_saturating<uint64_t>(frames));
      t.timeline_resync_counter.fetch_add(kTransportWrite, 1);
      t.config_counter.fetch_add(kTransportWrite, 1);
    }
    st.plan_slot.store(kTransportWrite, std::move(plan));
  }
  // After a rebase the queued audio belongs to the old position and is not carried over; otherwise
  // it plays out first.
  notify_state_changed(st, !rebase);
}

bool claim_scheduled_start(EngineState& st, uint64_t generation, std::optional<double> seconds, bool there) {
  TransportFields& t = st.transport;
  {
    Change change(st);
    uint64_t expected = generation;
    // Claims the start before waiting for the lock. Of several callers with the same generation
    // one succeeds, and a superseded one returns at once.
    if (!t.transport_generation.compare_exchange_strong(kTransportWrite, expected, generation + 1)) return false;
  }
  auto lock = st.transport_lock.lock_ignoring_poison();
  // Another command may have held the lock, or taken it first, after the claim; its newer
  // generation wins.
  if (t.transport_generation.load() != generation + 1) return false;
  disarm_follow_on(st);
  bool moved = false;
  {
    Change change(st);
    t.playing.store(kTransportWrite, false);
    if (seconds) {
      // A song paused or ended further on starts where it is told: the position goes back now, as a seek
      // takes it, so the audio from there is rendered by the deadline. The start itself only raises it, by
      // its lateness; one already later than the queued audio covers is claimed at its late place instead.
      const double sr = static_cast<double>(std::max<uint32_t>(t.sample_rate.load(), 1));
      const uint64_t place = round_saturating<uint64_t>(sr * std::max(*seconds, 0.0) / current_rate(st));
      // With `place` 96000, a position of 144000 goes back. A position of 48000 stays for
      // `begin_scheduled_start` to raise, unless `there` asks for the exact place.
      if (place < t.position.load() || (there && place != t.position.load())) {
        t.song_end_ms.store(kTransportWrite, 0);
        t.position.store(kTransportWrite, place);
        t.timeline_resync_counter.fetch_add(kTransportWrite, 1);
        t.config_counter.fetch_add(kTransportWrite, 1);
        moved = true;
      }
    }
  }
  // Without a move the audio already queued is still right for the start and is kept.
  if (moved) notify_state_changed(st, false);
  st.output_wake.signal();  // resting streams wake well before the deadline
  return true;
}

void begin_scheduled_start(EngineState& st, std::optional<ScheduledPlace> place, uint64_t latency_frames,
                           uint64_t audible_start_ms, uint64_t start_clock_frame, bool keeps_timeline) {
  TransportFields& t = st.transport;
  disarm_follow_on(st);
  {
    // The place and the start are one change: a reader never sees the start without where it begins.
    Change change(st);
    if (place) {
      // The position is raised to the given place but not lowered. A failed exchange reloads it,
      // so the condition is tested against the latest value.
      uint64_t position = t.position.load();
      while (position < place->position_at_least &&
             !t.position.compare_exchange_weak(kTransportWrite, position, place->position_at_least)) {}
      t.start_frame.store(kTransportWrite, place->start_frame);
    } else {
      // Without a place the song starts where the position already is.
      t.start_frame.store(kTransportWrite, t.position.load());
    }
    t.latency_frames.store(kTransportWrite, latency_frames);
    t.audible_start_ms.store(kTransportWrite, audible_start_ms);
    // Opens a section nested in this one; place, latency and `playing` still appear to readers as
    // a single change.
    start_playback_at(st, start_clock_frame, keeps_timeline);
  }
  // Checked after the start is published: a song must not count as playing on an output that is
  // gone.
  if (output_unavailable(st.output.output_state.load())) {
    Change change(st);
    t.playing.store(kTransportWrite, false);
  }
}

// The reason is recorded before `playing` falls, and `status_snapshot` reads them in the opposite
// order, so a status showing the stop can also say why.
void stop_for_reason(EngineState& st, StopReason reason) {
  switch (reason) {
    case StopReason::Starved:
      mark_output_state(st, OutputState::Starved);
      break;
    case StopReason::DeviceFailed:
      mark_output_state(st, OutputState::Failed);
      break;
    case StopReason::CompanionStalled:
      set_companion_stalled(st, true);
      break;
  }
  Change change(st);
  st.transport.playing.store(kTransportWrite, false);
}

void stop_at_song_end(EngineState& st, uint64_t end_ms) {
  Change change(st);
  // 0 means that no end was recorded, so an end at 0 ms is stored as 1.
  st.transport.song_end_ms.store(kTransportWrite, std::max<uint64_t>(end_ms, 1));
  st.transport.playing.store(kTransportWrite, false);
}

void stop_at_song_end(EngineState& st, uint64_t end_ms, uint64_t end_position) {
  Change change(st);
  // The nested section of the call below makes the final position and the stop one change.
  st.transport.position.store(kTransportWrite, end_position);
  stop_at_song_end(st, end_ms);
}

// Stops at once and voids pending starts, then reports the output as connecting. The song and its
// position stay installed.
void stop_for_output_change(EngineState& st) {
  auto lock = st.transport_lock.lock_ignoring_poison();
  disarm_follow_on(st);
  {
    Change change(st);
    st.transport.transport_generation.fetch_add(kTransportWrite, 1);
    st.transport.playing.store(kTransportWrite, false);
  }
  mark_output_state(st, OutputState::Connecting);
}

void stop_for_failed_outputs(EngineState& st) {
  TransportFields& t = st.transport;
  disarm_follow_on(st);
  // Output and transport generations both move on before the failure is recorded, so work begun
  // under the old ones can tell that it is out of date.
  advance_output_generation(st);
  {
    Change change(st);
    t.transport_generation.fetch_add(kTransportWrite, 1);
    t.playing.store(kTransportWrite, false);
  }
  mark_output_state(st, OutputState::Failed);
  set_companion_mode(st, false);
  reset_setlist(st);
  {
    Change change(st);
    clear_scheduled_start(t);
  }
  notify_state_changed(st, false);
}

bool advance_position(EngineState& st, uint64_t from, uint64_t to, const MixParams& mix,
                      const CompiledPerformancePlan* plan) {
  // The position and the loop passes it makes are one change.
  Change change(st);
  uint64_t expected = from;
  // Fails when something else, such as a seek, moved the position after `from` was read. The
  // advance is then dropped and no loop pass is counted for it.
  if (!st.transport.position.compare_exchange_strong(kTransportWrite, expected, to)) return false;
  advance_plan_position(st, plan, mix, from, to);
  return true;
}

void advance_plan_position(EngineState& st, const CompiledPerformancePlan* plan, const MixParams& mix,
                           uint64_t old_position, uint64_t new_position) {
  // The stored position keeps growing through a loop; this code just counts the passes, and
  // `position_seconds` does the folding.
  if (!plan || !plan->loops()) return;
  const double end = *plan->duration_seconds;
  const double start = *plan->loop_start_seconds;
  // An empty or reversed loop is skipped, since `loop_passes` divides by its length.
  if (!(end > start)) return;
  TransportFields& t = st.transport;
  const double per_frame =
      rate_from_pm(mix.playback_rate_pm) / static_cast<double>(std::max<uint32_t>(t.sample_rate.load(), 1));
  const uint64_t latency = t.latency_frames.load();
  const uint64_t first = t.start_frame.load();
  auto seconds_at = [&](uint64_t p) GW_REALTIME {
    // The same heard position that `position_seconds` uses: latency taken off, but not before the
    // start frame.
    return per_frame * static_cast<double>(std::max(saturating_sub<uint64_t>(p, latency), first));
  };
  const uint64_t before = loop_passes(seconds_at(old_position), end, start);
  const uint64_t after = loop_passes(seconds_at(new_position), end, start);
  // A step that reaches no loop end, or goes backwards, changes no counter.
  if (after <= before) return;
  const uint64_t n = after - before;
  Change change(st);
  // Each pass also counts as a resync and as a start. One step may make several passes when the
  // loop is shorter than the step.
  t.loop_counter.fetch_add(kTransportWrite, n);
  t.timeline_resync_counter.fetch_add(kTransportWrite, n);
  t.start_counter.fetch_add(kTransportWrite, n);
}

void advance_plan_position(EngineState& st, uint64_t old_position, uint64_t new_position) {
  // The guard keeps the plan and mix that are peeked at below in place until the call is over.
  RtReadGuard guard(st.rt_readers);
  advance_plan_position(st, st.plan_slot.peek(guard), *st.mix.peek(guard), old_position, new_position);
}

AudioClock engine_clock(const EngineState& st) {
  AudioClock c;
  c.now_ms = engine_time_ms(st);
  c.generation = st.transport.transport_generation.load();
  // Kept in microseconds and given in milliseconds, so 12500 becomes 12.5; in bridge mode the
  // latency is reported as 0.
  c.output_latency_ms =
      st.output.bridge_mode.load() ? 0.0 : static_cast<double>(st.output.output_latency_us.load()) / 1000.0;
  return c;
}

double TransportSnapshot::playback_rate() const { return rate_from_pm(playback_rate_pm); }

// Turns output frames into the song time that is heard. 480000 frames at 48000 Hz and rate 0.8 are
// 8 s.
double TransportSnapshot::position_seconds() const {
  const uint64_t frames = std::max(saturating_sub(position, latency_frames), start_frame);
  const double seconds =
      static_cast<double>(frames) / static_cast<double>(std::max<uint32_t>(sample_rate, 1)) * playback_rate();
  if (!plan || !plan->loops()) return seconds;
  const double end = *plan->duration_seconds;
  const double start = *plan->loop_start_seconds;
  // Until the end is first reached the time is returned as it is, including the part ahead of the
  // loop.
  if (seconds < end || !(end > start)) return seconds;
  // With a loop from 10 s to 30 s, 75 s leaves 45 mod 20 = 5, which gives 15 s.
  double rest = std::fmod(seconds - end, end - start);
  if (rest < 0) rest += end - start;
  return start + rest;
}

// Copies the fields without a lock and starts over if a writer's section overlapped, so the values
// in one snapshot belong together. The plan is held by shared pointer and outlives its replacement
// in the slot.
TransportSnapshot transport_snapshot(const EngineState& st) {
  const TransportFields& t = st.transport;
  TransportSnapshot s;
  for (unsigned tries = 0;; ++tries) {
    const uint64_t begun = t.sequence.read_begin();
    s.position = t.position.load();
    s.duration_frames = t.duration_frames.load();
    s.duration_out_frames = t.duration_out_frames.load();
    s.latency_frames = t.latency_frames.load();
    s.start_frame = t.start_frame.load();
    s.audible_start_ms = t.audible_start_ms.load();
    s.song_end_ms = t.song_end_ms.load();
    s.playing = t.playing.load();
    s.sample_rate = t.sample_rate.load();
    // The rate belongs inside the checked reads: `set_playback_rate` changes it in the same
    // section as the frame counts, and mixing old and new would give a wrong position.
    s.playback_rate_pm = st.mix.load()->playback_rate_pm;
    s.transport_generation = t.transport_generation.load();
    s.start_counter = t.start_counter.load();
    s.loop_counter = t.loop_counter.load();
    s.timeline_resync_counter = t.timeline_resync_counter.load();
    s.plan = st.plan_slot.load();
    if (t.sequence.read_holds(begun)) return s;
    // A change is being made; changes are short, but its writer may have been preempted.
    if (tries >= 64) std::this_thread::yield();
  }
}

double playback_position_seconds(const EngineState& st) { return transport_snapshot(st).position_seconds(); }

AudioStatus status_snapshot(EngineState& st) {
  auto transport = st.transport_lock.lock_ignoring_poison();
  // Comes first so that plan, track id and rate below are those of the song now playing.
  settle_follow_on(st);
  const SetlistFields& l = st.setlist;

  AudioStatus s;
  s.setlist_error = l.setlist_error.read();
  s.warning = l.warning.read();
  // The audio threads move the position and stop playback without the lock: one snapshot keeps those
  // together with the rest.
  const TransportSnapshot t = transport_snapshot(st);
  const double now = engine_time_ms(st);
  s.position = t.position_seconds();
  s.sample_rate = t.sample_rate;
  // `duration_frames` counts song time, so the length does not depend on the playback rate.
  s.duration = static_cast<double>(t.duration_frames) / static_cast<double>(s.sample_rate);
  s.playing = t.playing;
  s.playback_rate = t.playback_rate();
  // Turns negative once the recorded end has passed.
  if (t.song_end_ms != 0) s.end_remaining_ms = static_cast<double>(t.song_end_ms) - now;
  if (t.plan) s.track_id = t.plan->track_id;
  s.setlist_active = l.setlist_active.load();
  // A preset still owed is shown as preparation too, even after a waiting start may go.
  s.pedalboard_preparing = l.pedalboard_preparing.load() || l.pedalboard_pending.load();
  s.setlist_index = index_or_none(l.setlist_index.load());
  s.setlist_prepared_index = index_or_none(l.setlist_prepared_index.load());
  if (const auto plan_id = st.setlist_plan_id_slot.load()) s.setlist_plan_id = *plan_id;
  s.setlist_generation = l.setlist_generation.load();
  // A countdown that is unset or already over is left out.
  if (const double wait = static_cast<double>(l.transition_wait_until_ms.load()) - now; wait > 0) {
    s.transition_wait_ms = wait;
  }

  const OutputState output = st.output.output_state.load();
  // The first match is the error shown. A failed pedalboard ranks first, but only while nothing
  // plays; after it come the stalled companion and the output's own state.
  if (l.pedalboard_failed.load() && !s.playing) {
    s.error = std::string(kStopPedalboardFailed);
  } else if (st.output.bridge_stalled.load()) {
    s.error = std::string(kStopCompanionStalled);
  } else if (output == OutputState::Connecting) {
    s.error = std::string(kStopOutputConnecting);
  } else if (output == OutputState::Failed) {
    s.error = std::string(kStopOutputFailed);
  } else if (output == OutputState::Starved) {
    s.error = std::string(kStopStarved);
  }
  return s;
}

void rescale_frames_to_sample_rate(EngineState& st, uint32_t new_rate_hz) {
  TransportFields& t = st.transport;
  const uint64_t from = std::max<uint32_t>(t.sample_rate.load(), 1);
  const uint64_t to = std::max<uint32_t>(new_rate_hz, 1);
  // An unchanged rate returns here, before the follow-on would be disarmed.
  if (from == to) return;
  // An armed follow-on carries frame counts worked out at the old sample rate, so it cannot be
  // kept.
  disarm_follow_on(st);
  // Keeps the same instant at the new rate: 441000 frames at 44100 Hz become 480000 at 48000 Hz.
  auto rescale = [&](uint64_t v) { return static_cast<uint64_t>(mul_div_nearest(v, to, from)); };
  Change change(st);
  // The position goes through the exchange loop because the mixer may be advancing it; the other
  // fields take plain stores.
  update_position(t, rescale);
  for (Owned<uint64_t, TransportWrite>* field :
       {&t.latency_frames, &t.start_frame, &t.duration_frames, &t.duration_out_frames}) {
    field->store(kTransportWrite, rescale(field->load()));
  }
  change_sample_rate(st, from, to);
  t.sample_rate.store(kTransportWrite, static_cast<uint32_t>(to));
  t.config_counter.fetch_add(kTransportWrite, 1);
}

void set_playback_rate(EngineState& st, double rate) {
  // A rate that is not a positive number would divide every frame count by nothing sensible.
  if (!std::isfinite(rate) || !(rate > 0.0)) return;
  TransportFields& t = st.transport;
  const double old_rate = current_rate(st);
  // Keeps the place in the song: 10 s at 48000 Hz is frame 480000 at rate 1.0 and frame 384000 at
  // 1.25.
  auto rescale = [&](uint64_t v) { return round_saturating<uint64_t>(static_cast<double>(v) * old_rate / rate); };
  {
    // The rate and the frame counts it rescales are one change.
    Change change(st);
    // Worked out from the song-time length rather than from the previous output length, so
    // repeated rate changes do not add up rounding errors.
    t.duration_out_frames.store(
        kTransportWrite, saturating_cast<uint64_t>(std::ceil(static_cast<double>(t.duration_frames.load()) / rate)));
    change_rate(st, old_rate, rate, round_saturating<uint32_t>(1000.0 * rate));
    update_position(t, rescale);
    // Latency and start frame count output frames like the position and must scale with it, or the
    // heard position would jump.
    for (Owned<uint64_t, TransportWrite>* field : {&t.latency_frames, &t.start_frame}) {
      field->store(kTransportWrite, rescale(field->load()));
    }
    t.config_counter.fetch_add(kTransportWrite, 1);
  }
  // Sent after the section has closed, with the old rate, at which the queued audio was rendered.
  notify_rate_changed(st, old_rate);
}

double set_playback_rate_clamped(EngineState& st, double rate) {
  {
    // A rate change applies to the song that plays: once its follow-on started, that is the follow-on.
    auto lock = st.transport_lock.lock_ignoring_poison();
    settle_follow_on(st);
  }
  const double clamped = std::clamp(rate, 0.5, 1.25);
  const double current = current_rate(st);
  // Rates are stored in thousandths, so a difference below half of one is not applied. The result
  // is the clamped request when it is applied and otherwise the rate that stays in force.
  if (std::abs(clamped - current) >= 0.0005) {
    set_playback_rate(st, clamped);
    return clamped;
  }
  return current;
}

}  // namespace gw::audio
