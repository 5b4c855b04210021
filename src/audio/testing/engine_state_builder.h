/*
 * Chained setters prepare an engine state for a test. The builder holds just a reference to the
 * caller's state and keeps no pending values, so there is no final build step, and each setter
 * returns a builder reference for the next call. A chain is a series of separate calls, so a
 * thread already reading the state can see it half arranged. Code that needs a change announced
 * does so itself after the chain, as load_rising_tone does with notify_state_changed.
 */
#pragma once
// Arranges an engine state for a test, whatever module owns each field: tests set fields only through this,
// never by hand.
//
//   EngineState st(settings);
//   testing::arrange(st).playing(true).position(48000).plan(looping_plan);

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/engine/compiled_plan.h"
#include "audio/engine/engine_state.h"
#include "audio/engine/loaded_stems.h"
#include "audio/testing/engine_state_builder.h"

namespace gw::audio::testing {

class EngineStateBuilder {
 public:
  explicit EngineStateBuilder(EngineState& state) : st_(state) {}

  // Engine time is about `ms` now (the epoch moves back).
  EngineStateBuilder& engine_time_ms(int64_t ms);

  // Transport.
  EngineStateBuilder& position(uint64_t v);
  EngineStateBuilder& duration_frames(uint64_t v);
  // load_rising_tone gives this the same count as duration_frames, since its song is made at the
  // output's own rate: 2 seconds at 48000 Hz is 96000 for both.
  EngineStateBuilder& duration_out_frames(uint64_t v);
  EngineStateBuilder& latency_frames(uint64_t v);
  EngineStateBuilder& start_frame(uint64_t v);
  // The MIDI timeline holds its cues until engine time in whole milliseconds reaches the state's
  // audible start: with 1500 there, nothing is sent at 1499 even while playing.
  EngineStateBuilder& audible_start_ms(uint64_t v);
  EngineStateBuilder& song_end_ms(uint64_t v);
  EngineStateBuilder& playing(bool v);
  EngineStateBuilder& sample_rate(uint32_t v);
  EngineStateBuilder& transport_generation(uint64_t v);

  // Mix settings.
  EngineStateBuilder& playback_rate_pm(uint32_t v);
  EngineStateBuilder& offset_ms(int64_t v);
  EngineStateBuilder& click_enabled(bool v);
  EngineStateBuilder& click_sound(uint32_t v);
  EngineStateBuilder& click_frames_per_beat(uint32_t v);
  EngineStateBuilder& click_beats_per_bar(uint32_t v);
  EngineStateBuilder& click_phase_frames(uint64_t v);
  EngineStateBuilder& click_anchor_frames(uint64_t v);
  EngineStateBuilder& click_route_mask(uint64_t v);
  EngineStateBuilder& backing_gain_pm(uint32_t v);
  EngineStateBuilder& backing_volume_pm(uint32_t v);
  EngineStateBuilder& click_volume_pm(uint32_t v);

  // Re-render counters.
  EngineStateBuilder& render_generation(uint64_t v);

  // Outputs and routes.
  EngineStateBuilder& output_state(OutputState v);
  EngineStateBuilder& output_latency_us(uint32_t v);
  EngineStateBuilder& output_generation(uint64_t v);
  EngineStateBuilder& route_count(uint32_t v);
  EngineStateBuilder& route_ids(std::vector<std::string> v);
  // A holder of the route id lock fails while holding it.
  EngineStateBuilder& poison_route_ids();
  EngineStateBuilder& bridge_mode(bool v);
  EngineStateBuilder& output_block_frames(uint32_t v);
  EngineStateBuilder& bridge_stalled(bool v);

  // Set list and pedalboard.
  EngineStateBuilder& setlist_active(bool v);
  EngineStateBuilder& transition_barrier(bool v);
  EngineStateBuilder& setlist_index(uint32_t v);
  EngineStateBuilder& setlist_permitted_index(uint32_t v);
  EngineStateBuilder& setlist_prepared_index(uint32_t v);
  EngineStateBuilder& setlist_confirmed_index(uint32_t v);
  EngineStateBuilder& confirmation_valid_until_ms(uint64_t v);
  EngineStateBuilder& transition_wait_until_ms(uint64_t v);
  EngineStateBuilder& setlist_error(std::optional<std::string> v);
  EngineStateBuilder& warning(std::optional<std::string> v);
  EngineStateBuilder& pedalboard_preparing(bool v);
  EngineStateBuilder& pedalboard_pending(bool v);
  EngineStateBuilder& pedalboard_failed(bool v);
  EngineStateBuilder& setlist_generation(uint64_t v);

  // Loaded material.
  EngineStateBuilder& stems(std::shared_ptr<const LoadedStemSet> v);
  // After a loop pass the MIDI timeline looks for cues from the plan's loop start; with a null
  // plan or no loop start it uses the current position.
  EngineStateBuilder& plan(std::shared_ptr<const CompiledPerformancePlan> v);
  EngineStateBuilder& setlist_plan_id(std::shared_ptr<const std::string> v);

 private:
  // Not owned: the state must outlive the builder and its copies, which all refer to the same
  // state.
  EngineState& st_;
};

// Returns a temporary that lives to the end of the full expression. To keep a builder, store it by
// value; a reference taken from a chained setter would dangle.
inline EngineStateBuilder arrange(EngineState& state) { return EngineStateBuilder(state); }

}  // namespace gw::audio::testing
