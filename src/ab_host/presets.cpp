#include "ab_host/presets.h"
#include "audio/engine/setlist_state.h"

namespace gw::ab_host {
namespace {

// Reports to the engine only for a request made for a song entry, after the connection lock is released.
void report(audio::AudioEngine& engine, const ExpectedEntry& expected, bool ready) {
  if (expected.track_id) audio::set_pedalboard_ready(*engine.state, *expected.track_id, expected.entry_index, ready);
}

}  // namespace

StillCurrent entry_still_current(const audio::AudioEngine& engine, const ExpectedEntry& expected) {
  if (!expected.track_id) return {};
  return [&engine, expected] {
    return audio::is_current_entry(*engine.state, *expected.track_id, expected.entry_index);
  };
}

Result<AbHostResponse> status(AbHostCore& core) {
  return core.request_prepared(json::Value{{"command", "status"}}).into_result();
}

Result<AbHostResponse> prepare(AbHostCore& core, audio::AudioEngine& engine, const std::string& target_id,
                               std::uint8_t program, const std::vector<AbControl>& ccs, const ExpectedEntry& expected) {
  json::Value request{
      {"ccs", controls_to_json(ccs)}, {"command", "prepare"}, {"program", program}, {"targetId", target_id}};
  auto outcome = core.request_prepared(std::move(request), entry_still_current(engine, expected)).into_result();
  if (!outcome || !outcome->prepared) report(engine, expected, false);
  return outcome;
}

Result<AbHostResponse> control(AbHostCore& core, audio::AudioEngine& engine, const std::string& target_id,
                               const std::vector<AbControl>& ccs, const ExpectedEntry& expected) {
  json::Value request{{"ccs", controls_to_json(ccs)}, {"command", "control"}, {"targetId", target_id}};
  auto outcome = core.request_prepared(std::move(request), entry_still_current(engine, expected)).into_result();
  report(engine, expected, outcome.ok());
  return outcome;
}

Result<AbHostResponse> activate(AbHostCore& core, audio::AudioEngine& engine, const std::string& target_id,
                                std::uint64_t generation, const ExpectedEntry& expected) {
  json::Value request{{"command", "activate"}, {"generation", generation}, {"targetId", target_id}};
  auto outcome = core.request_prepared(std::move(request), entry_still_current(engine, expected)).into_result();
  report(engine, expected, outcome.ok() && outcome->activated);
  return outcome;
}

}  // namespace gw::ab_host
