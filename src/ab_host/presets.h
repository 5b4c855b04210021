#pragma once
// Status and preset requests: the bodies of the companion's status, prepare, control and activate commands.
// A request made for a song entry counts only while that entry is the engine's current one, and its outcome
// releases or blocks a start that waits for the pedalboard.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ab_host/ab_host_core.h"
#include "audio/facade/audio_engine.h"

namespace gw::ab_host {

// The song entry a request was made for; without a track id the request is always current.
struct ExpectedEntry {
  std::optional<std::string> track_id;
  std::optional<std::uint32_t> entry_index;
};

StillCurrent entry_still_current(const audio::AudioEngine& engine, const ExpectedEntry& expected);

// {"command":"status"}; a reply that is not ok fails with its "error" or "Mixloft rejected the command".
Result<AbHostResponse> status(AbHostCore& core);

Result<AbHostResponse> prepare(AbHostCore& core, audio::AudioEngine& engine, const std::string& target_id,
                               std::uint8_t program, const std::vector<AbControl>& ccs, const ExpectedEntry& expected);
Result<AbHostResponse> control(AbHostCore& core, audio::AudioEngine& engine, const std::string& target_id,
                               const std::vector<AbControl>& ccs, const ExpectedEntry& expected);
Result<AbHostResponse> activate(AbHostCore& core, audio::AudioEngine& engine, const std::string& target_id,
                                std::uint64_t generation, const ExpectedEntry& expected);

}  // namespace gw::ab_host
