/*
 * Builds the bodies of the companion's commands, sends them through the core and tells the gate
 * how they ended. The commands made for a song entry share one path: the core receives a test of
 * whether the entry is still current, and the gate is told only after the core has returned. They
 * differ in what counts as ready.
 */
#include "ab_host/presets.h"

namespace gw::ab_host {

void report_to_gate(PedalboardGate& gate, const ExpectedEntry& expected, bool ready) {
  if (expected.track_id) gate.set_pedalboard_ready(*expected.track_id, expected.entry_index, ready);
}

StillCurrent entry_still_current(const PedalboardGate& gate, const ExpectedEntry& expected) {
  if (!expected.track_id) return {};
  // The entry is copied into the function, so it does not depend on the caller's argument; the
  // gate is held by reference.
  return [&gate, expected] { return gate.is_current_entry(*expected.track_id, expected.entry_index); };
}

Result<AbHostResponse> status(AbHostCore& core) {
  return core.request_prepared(json::Value{{"command", "status"}}).into_result();
}

Result<AbHostResponse> prepare(AbHostCore& core, PedalboardGate& gate, const std::string& target_id,
                               std::uint8_t program, const std::vector<AbControl>& ccs, const ExpectedEntry& expected) {
  json::Value request{
      {"ccs", controls_to_json(ccs)}, {"command", "prepare"}, {"program", program}, {"targetId", target_id}};
  auto outcome = core.request_prepared(std::move(request), entry_still_current(gate, expected)).into_result();
  // Can only close the gate: a finished preparation reports nothing, because the preset still has
  // to be activated.
  if (!outcome || !outcome->prepared) report_to_gate(gate, expected, false);
  return outcome;
}

Result<AbHostResponse> control(AbHostCore& core, PedalboardGate& gate, const std::string& target_id,
                               const std::vector<AbControl>& ccs, const ExpectedEntry& expected) {
  json::Value request{{"ccs", controls_to_json(ccs)}, {"command", "control"}, {"targetId", target_id}};
  auto outcome = core.request_prepared(std::move(request), entry_still_current(gate, expected)).into_result();
  // Controls need no activation, so success alone opens the gate; a failed or superseded request
  // closes it.
  report_to_gate(gate, expected, outcome.ok());
  return outcome;
}

Result<AbHostResponse> activate(AbHostCore& core, PedalboardGate& gate, const std::string& target_id,
                                std::uint64_t generation, const ExpectedEntry& expected) {
  json::Value request{{"command", "activate"}, {"generation", generation}, {"targetId", target_id}};
  auto outcome = core.request_prepared(std::move(request), entry_still_current(gate, expected)).into_result();
  // An ok reply that did not activate still closes the gate. ok() is tested first because a failed
  // outcome holds no reply to look into.
  report_to_gate(gate, expected, outcome.ok() && outcome->activated);
  return outcome;
}

}  // namespace gw::ab_host
