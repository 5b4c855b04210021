/*
 * Puts an engine state into a chosen condition for a test by writing its fields directly, without
 * running the engine. Each setter writes one value under the write tag of its group (transport,
 * mix, render, output or set list) and returns the builder, so calls chain. Values are stored as
 * given: nothing is range-checked and no related field follows, so a test sets each field its case
 * depends on. Setting a field twice leaves the later value.
 */
#include "audio/testing/engine_state_builder.h"

#include <chrono>
#include <stdexcept>
#include <utility>

namespace gw::audio::testing {

// Moves the epoch back instead of storing a time. With 5000 the epoch lies five seconds before
// this call, so the time elapsed since it starts at 5000 and keeps growing while the test runs;
// comparisons need some slack. A negative value puts the epoch in the future.
EngineStateBuilder& EngineStateBuilder::engine_time_ms(int64_t ms) {
  st_.epoch_ = std::chrono::steady_clock::now() - std::chrono::milliseconds(ms);
  return *this;
}

// Not limited by the duration, so a position past the end can be set up.
EngineStateBuilder& EngineStateBuilder::position(uint64_t v) {
  st_.transport.position.store(TransportWrite{}, v);
  return *this;
}

// Independent of duration_out_frames: neither is computed from the other or from the sample rate
// and playback rate, so a test that reads both sets both.
EngineStateBuilder& EngineStateBuilder::duration_frames(uint64_t v) {
  st_.transport.duration_frames.store(TransportWrite{}, v);
  return *this;
}

EngineStateBuilder& EngineStateBuilder::duration_out_frames(uint64_t v) {
  st_.transport.duration_out_frames.store(TransportWrite{}, v);
  return *this;
}

EngineStateBuilder& EngineStateBuilder::latency_frames(uint64_t v) {
  st_.transport.latency_frames.store(TransportWrite{}, v);
  return *this;
}

EngineStateBuilder& EngineStateBuilder::start_frame(uint64_t v) {
  st_.transport.start_frame.store(TransportWrite{}, v);
  return *this;
}

// Takes a finished instant and does not work it out from start_frame or the latency.
EngineStateBuilder& EngineStateBuilder::audible_start_ms(uint64_t v) {
  st_.transport.audible_start_ms.store(TransportWrite{}, v);
  return *this;
}

EngineStateBuilder& EngineStateBuilder::song_end_ms(uint64_t v) {
  st_.transport.song_end_ms.store(TransportWrite{}, v);
  return *this;
}

// Changes the flag alone. The position, the start frame and the audible start stay as they were,
// and nothing begins to play.
EngineStateBuilder& EngineStateBuilder::playing(bool v) {
  st_.transport.playing.store(TransportWrite{}, v);
  return *this;
}

EngineStateBuilder& EngineStateBuilder::sample_rate(uint32_t v) {
  st_.transport.sample_rate.store(TransportWrite{}, v);
  return *this;
}

// Stored, not incremented, so a test can repeat an old generation or go backwards.
EngineStateBuilder& EngineStateBuilder::transport_generation(uint64_t v) {
  st_.transport.transport_generation.store(TransportWrite{}, v);
  return *this;
}

// The mix settings are one block, unlike the separate transport fields. The update changes a
// single member in place, so mix values set earlier in the chain are kept; this holds for the mix
// setters below too.
EngineStateBuilder& EngineStateBuilder::playback_rate_pm(uint32_t v) {
  st_.mix.update(MixWrite{}, [&](MixParams& p) { p.playback_rate_pm = v; });
  return *this;
}

// Signed, unlike the other mix values here, so a negative offset can be given.
EngineStateBuilder& EngineStateBuilder::offset_ms(int64_t v) {
  st_.mix.update(MixWrite{}, [&](MixParams& p) { p.offset_ms = v; });
  return *this;
}

// Leaves the beat length, bar length and route mask alone; switching the click on does not fill
// them in.
EngineStateBuilder& EngineStateBuilder::click_enabled(bool v) {
  st_.mix.update(MixWrite{}, [&](MixParams& p) { p.click_enabled = v; });
  return *this;
}

EngineStateBuilder& EngineStateBuilder::click_sound(uint32_t v) {
  st_.mix.update(MixWrite{}, [&](MixParams& p) { p.click_sound = v; });
  return *this;
}

// Zero goes through unchanged, and the value is not derived from a tempo or the sample rate.
EngineStateBuilder& EngineStateBuilder::click_frames_per_beat(uint32_t v) {
  st_.mix.update(MixWrite{}, [&](MixParams& p) { p.click_frames_per_beat = v; });
  return *this;
}

EngineStateBuilder& EngineStateBuilder::click_beats_per_bar(uint32_t v) {
  st_.mix.update(MixWrite{}, [&](MixParams& p) { p.click_beats_per_bar = v; });
  return *this;
}

EngineStateBuilder& EngineStateBuilder::click_phase_frames(uint64_t v) {
  st_.mix.update(MixWrite{}, [&](MixParams& p) { p.click_phase_frames = v; });
  return *this;
}

// Separate from the phase: moving the anchor does not adjust click_phase_frames.
EngineStateBuilder& EngineStateBuilder::click_anchor_frames(uint64_t v) {
  st_.mix.update(MixWrite{}, [&](MixParams& p) { p.click_anchor_frames = v; });
  return *this;
}

// The bits are not compared with route_count, so a mask may name routes the state does not have.
EngineStateBuilder& EngineStateBuilder::click_route_mask(uint64_t v) {
  st_.mix.update(MixWrite{}, [&](MixParams& p) { p.click_route_mask = v; });
  return *this;
}

EngineStateBuilder& EngineStateBuilder::backing_gain_pm(uint32_t v) {
  st_.mix.update(MixWrite{}, [&](MixParams& p) { p.backing_gain_pm = v; });
  return *this;
}

// A different member from backing_gain_pm; setting one does not scale or reset the other.
EngineStateBuilder& EngineStateBuilder::backing_volume_pm(uint32_t v) {
  st_.mix.update(MixWrite{}, [&](MixParams& p) { p.backing_volume_pm = v; });
  return *this;
}

EngineStateBuilder& EngineStateBuilder::click_volume_pm(uint32_t v) {
  st_.mix.update(MixWrite{}, [&](MixParams& p) { p.click_volume_pm = v; });
  return *this;
}

EngineStateBuilder& EngineStateBuilder::render_generation(uint64_t v) {
  st_.render.render_generation.store(RenderWrite{}, v);
  return *this;
}

// Opens no output. Latency, block size, routes and generation keep their values whatever state is
// chosen.
EngineStateBuilder& EngineStateBuilder::output_state(OutputState v) {
  st_.output.output_state.store(OutputWrite{}, v);
  return *this;
}

EngineStateBuilder& EngineStateBuilder::output_latency_us(uint32_t v) {
  st_.output.output_latency_us.store(OutputWrite{}, v);
  return *this;
}

EngineStateBuilder& EngineStateBuilder::output_generation(uint64_t v) {
  st_.output.output_generation.store(OutputWrite{}, v);
  return *this;
}

// Not tied to the list of ids: route_count(2) with one id is accepted and stays that way.
EngineStateBuilder& EngineStateBuilder::route_count(uint32_t v) {
  st_.output.route_count.store(OutputWrite{}, v);
  return *this;
}

EngineStateBuilder& EngineStateBuilder::output_block_frames(uint32_t v) {
  st_.output.output_block_frames.store(OutputWrite{}, v);
  return *this;
}

EngineStateBuilder& EngineStateBuilder::bridge_mode(bool v) {
  st_.output.bridge_mode.store(OutputWrite{}, v);
  return *this;
}

// Can be set while bridge_mode is off, since the two flags are not checked against each other.
EngineStateBuilder& EngineStateBuilder::bridge_stalled(bool v) {
  st_.output.bridge_stalled.store(OutputWrite{}, v);
  return *this;
}

// The list is replaced as a whole under its lock. The guard is a temporary, so the lock is
// released at the end of the statement, before the next setter runs.
EngineStateBuilder& EngineStateBuilder::route_ids(std::vector<std::string> v) {
  *st_.output.route_ids.lock(OutputWrite{}) = std::move(v);
  return *this;
}

// Leaves the lock as a holder that failed would leave it. The exception is caught here, so the
// chain goes on, and the ids themselves are not changed.
EngineStateBuilder& EngineStateBuilder::poison_route_ids() {
  try {
    // The guard needs a name to live until the throw; a temporary would already have released the
    // lock, and the exception would not pass through a held one.
    auto ids = st_.output.route_ids.lock(OutputWrite{});
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {}
  return *this;
}

EngineStateBuilder& EngineStateBuilder::setlist_active(bool v) {
  st_.setlist.setlist_active.store(SetlistWrite{}, v);
  return *this;
}

EngineStateBuilder& EngineStateBuilder::transition_barrier(bool v) {
  st_.setlist.transition_barrier.store(SetlistWrite{}, v);
  return *this;
}

// The current, permitted, prepared and confirmed indexes are four separate fields, so a
// half-finished song change can be built, such as current 1 and prepared 2 with 1 still confirmed.
// A warm-up check captured for another index turns false.
EngineStateBuilder& EngineStateBuilder::setlist_index(uint32_t v) {
  st_.setlist.setlist_index.store(SetlistWrite{}, v);
  return *this;
}

EngineStateBuilder& EngineStateBuilder::setlist_permitted_index(uint32_t v) {
  st_.setlist.setlist_permitted_index.store(SetlistWrite{}, v);
  return *this;
}

EngineStateBuilder& EngineStateBuilder::setlist_prepared_index(uint32_t v) {
  st_.setlist.setlist_prepared_index.store(SetlistWrite{}, v);
  return *this;
}

EngineStateBuilder& EngineStateBuilder::setlist_confirmed_index(uint32_t v) {
  st_.setlist.setlist_confirmed_index.store(SetlistWrite{}, v);
  return *this;
}

// An instant, not a length of time: the current engine time is not added, so two seconds after
// 5000 is passed as 7000.
EngineStateBuilder& EngineStateBuilder::confirmation_valid_until_ms(uint64_t v) {
  st_.setlist.confirmation_valid_until_ms.store(SetlistWrite{}, v);
  return *this;
}

EngineStateBuilder& EngineStateBuilder::transition_wait_until_ms(uint64_t v) {
  st_.setlist.transition_wait_until_ms.store(SetlistWrite{}, v);
  return *this;
}

// Preparing, pending and failed are independent flags. Setting one does not clear the others, so a
// test moving from one to the next resets the old one itself.
EngineStateBuilder& EngineStateBuilder::pedalboard_preparing(bool v) {
  st_.setlist.pedalboard_preparing.store(SetlistWrite{}, v);
  return *this;
}

EngineStateBuilder& EngineStateBuilder::pedalboard_pending(bool v) {
  st_.setlist.pedalboard_pending.store(SetlistWrite{}, v);
  return *this;
}

EngineStateBuilder& EngineStateBuilder::pedalboard_failed(bool v) {
  st_.setlist.pedalboard_failed.store(SetlistWrite{}, v);
  return *this;
}

// A warm-up check that captured another generation returns false from here on, whatever the index
// and track are.
EngineStateBuilder& EngineStateBuilder::setlist_generation(uint64_t v) {
  st_.setlist.setlist_generation.store(SetlistWrite{}, v);
  return *this;
}

// No value clears the error. As with the route ids, the lock lasts for this one statement.
EngineStateBuilder& EngineStateBuilder::setlist_error(std::optional<std::string> v) {
  *st_.setlist.setlist_error.lock(SetlistWrite{}) = std::move(v);
  return *this;
}

// Kept with the set-list fields and written under their tag, apart from setlist_error.
EngineStateBuilder& EngineStateBuilder::warning(std::optional<std::string> v) {
  *st_.setlist.warning.lock(SetlistWrite{}) = std::move(v);
  return *this;
}

// The set is shared and read-only, and the slot takes it as a whole. Its own sample rate is not
// copied to the transport's, so sample_rate() is a separate call.
EngineStateBuilder& EngineStateBuilder::stems(std::shared_ptr<const LoadedStemSet> v) {
  st_.stems_slot.store(TransportWrite{}, std::move(v));
  return *this;
}

// Null empties the slot, and a warm-up check then returns false because it finds no track to
// compare. Durations are not taken from the plan.
EngineStateBuilder& EngineStateBuilder::plan(std::shared_ptr<const CompiledPerformancePlan> v) {
  st_.plan_slot.store(TransportWrite{}, std::move(v));
  return *this;
}

// Written under the set-list tag, unlike the stems and the plan, and not matched against the plan
// in its slot.
EngineStateBuilder& EngineStateBuilder::setlist_plan_id(std::shared_ptr<const std::string> v) {
  st_.setlist_plan_id_slot.store(SetlistWrite{}, std::move(v));
  return *this;
}

}  // namespace gw::audio::testing
