/*
 * Changes the shared output state through its atomics, passing one write token with each change. A
 * start moves the state to Running by compare-and-exchange, so a state set concurrently by another
 * thread is examined, not overwritten. Marking a state stores it unconditionally. The remaining
 * functions publish figures and flags, and a new render fill also wakes the renderer.
 */
#include "audio/engine/output_status.h"

namespace gw::audio {

struct OutputWriter {
  static constexpr OutputWrite token{};
};

namespace {
constexpr OutputWrite kOutputWrite = OutputWriter::token;
}  // namespace

StartGate open_outputs_for_start(EngineState& state) {
  OutputState current = state.output.output_state.load();
  // A failed exchange reloads `current`, so the refusal test runs again on the newer state. On
  // success `current` still holds the replaced state, which is how Starved is told from the rest
  // after Running is already in place.
  do {
    if (output_unavailable(current)) return StartGate::Refused;
  } while (!state.output.output_state.compare_exchange_weak(kOutputWrite, current, OutputState::Running));
  return current == OutputState::Starved ? StartGate::WasStarved : StartGate::Open;
}

void mark_output_state(EngineState& state, OutputState output_state) {
  state.output.output_state.store(kOutputWrite, output_state);
}

bool finish_connecting(EngineState& state) {
  OutputState connecting = OutputState::Connecting;
  return state.output.output_state.compare_exchange_strong(kOutputWrite, connecting, OutputState::Running);
}

uint64_t advance_output_generation(EngineState& state) {
  state.output.output_block_frames.store(kOutputWrite, 0);
  // `fetch_add` yields the old value, so 4 becomes 5 and 5 is returned.
  return state.output.output_generation.fetch_add(kOutputWrite, 1) + 1;
}

void record_output_latency(EngineState& state, uint32_t microseconds) {
  state.output.output_latency_us.store(kOutputWrite, microseconds);
}

void record_output_block(EngineState& state, uint32_t frames) {
  if (state.output.output_block_frames.load() != frames) state.output.output_block_frames.store(kOutputWrite, frames);
}

void forget_output_latency(EngineState& state) { state.output.output_latency_us.store(kOutputWrite, 0); }

void count_underrun(EngineState& state) { state.output.underrun_counter.fetch_add(kOutputWrite, 1); }

bool set_companion_mode(EngineState& state, bool on) { return state.output.bridge_mode.exchange(kOutputWrite, on); }

void set_companion_stalled(EngineState& state, bool stalled) {
  state.output.bridge_stalled.store(kOutputWrite, stalled);
}

void set_routes(EngineState& state, const std::vector<std::string>& ids) {
  state.output.route_count.store(kOutputWrite, static_cast<uint32_t>(ids.size()));
  *state.output.route_ids.lock(kOutputWrite) = ids;
}

void set_render_fill_frames(EngineState& state, uint64_t frames) {
  state.output.render_fill_frames.store(kOutputWrite, frames);
  // Signalled after the store, so the woken side can find the new fill.
  state.render_wake.signal();
}

}  // namespace gw::audio
