#pragma once
// The outputs as the rest of the engine sees them: whether they can play, their generation, latency and
// underruns, the routes, and the companion mode. The only writer of the state's output group.

#include <cstdint>
#include <string>
#include <vector>

#include "audio/engine/engine_state.h"
#include "base/realtime.h"

namespace gw::audio {

enum class StartGate { Refused, Open, WasStarved };

// A start clears a starvation; failed or connecting outputs refuse it and keep their state (the output
// thread may fail the device meanwhile, which is never overwritten).
StartGate open_outputs_for_start(EngineState& state);
void mark_output_state(EngineState& state, OutputState output_state) GW_REALTIME;
// Connecting becomes running, unless a device failure moved the state meanwhile.
bool finish_connecting(EngineState& state);

// The generation of the outputs about to be built; callbacks of older ones fall silent.
uint64_t advance_output_generation(EngineState& state);
void record_output_latency(EngineState& state, uint32_t microseconds) GW_REALTIME;
void forget_output_latency(EngineState& state);
void record_output_block(EngineState& state, uint32_t frames) GW_REALTIME;
void count_underrun(EngineState& state) GW_REALTIME;

// Returns whether the companion audio channel was the output before.
bool set_companion_mode(EngineState& state, bool on);
void set_companion_stalled(EngineState& state, bool stalled) GW_REALTIME;
void set_routes(EngineState& state, const std::vector<std::string>& ids);
void set_render_fill_frames(EngineState& state, uint64_t frames);

}  // namespace gw::audio
