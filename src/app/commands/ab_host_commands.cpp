/*
 * Answers the page's requests about the companion by handing each one to an ab_host function and
 * turning the outcome into a single reply. Open and launch both end in find_and_start, which
 * locates an executable and then starts it; launch first asks over the connection whether a
 * companion already answers. The preset and bank commands share another path: each builds a
 * pedalboard gate from the audio engine's state, packs the expected track and entry into one
 * record, and sends the outcome through front_end. Nothing is kept here between calls, as the core
 * and the engine arrive as shared pointers.
 */
#include "app/commands/ab_host_commands.h"

#include "ab_host/banks.h"
#include "ab_host/launch.h"
#include "ab_host/presets.h"
#include "audio/presets/pedalboard_gate.h"

namespace gw::app::commands {

using OptText = std::optional<std::string>;
using OptIndex = std::optional<std::uint32_t>;

namespace {

// Open and launch share this shape, so the page reads the same keys either way: a fresh start
// gives launched true and alreadyRunning false, a companion that answered gives the reverse.
json::OrderedValue launch_result(bool launched, bool already_running, std::string path) {
  json::OrderedValue o = json::OrderedValue::object();
  o["launched"] = launched;
  o["alreadyRunning"] = already_running;
  o["path"] = std::move(path);
  return o;
}

// The search reads the companion's settings without taking its lock.
ab_host::LaunchSettings launch_settings(const AppHandle& app) {
  // With no companion core among the states, the search goes on with default-constructed settings
  // instead of failing.
  if (auto core = app.try_state<ab_host::AbHostCore>()) return core->settings().launch;
  return {};
}

Reply find_and_start(const AppHandle& app, const OptText& preferred_path) {
  // The path must be found before anything is started, and launched is reported as true only once
  // both steps have succeeded.
  GW_TRY(std::filesystem::path found, ab_host::locate_executable(launch_settings(app), preferred_path));
  GW_TRY_STATUS(ab_host::launch(found));
  return launch_result(true, false, ab_host::display_path(found));
}

// Companion texts reach the page inside the reply record only, as data.
Reply front_end(Result<ab_host::AbHostResponse> outcome) {
  if (!outcome) return std::move(outcome).error();
  return ab_host::to_front_end(*outcome);
}

ab_host::ExpectedEntry entry(OptText track_id, OptIndex entry_index) { return {std::move(track_id), entry_index}; }

}  // namespace

// Does not ask whether a companion is running, so it never answers alreadyRunning as true.
rt::Task<Reply> ab_host_open(AppHandle app, OptText preferred_path) { co_return find_and_start(app, preferred_path); }

Reply ab_host_status(CompanionCore core) { return front_end(ab_host::status(*core)); }

Reply ab_host_launch(AppHandle app, CompanionCore core, OptText preferred_path) {
  bool answered = false;
  {
    // The guard lives only in this block, so the connection is free again before the search and
    // start below. Failing to get it ends the command with that error and starts nothing.
    auto guard = core->lock_connection();
    if (!guard) return std::move(guard).error();
    // Any reply, even a refusal, shows the companion running; no reply is how we learn that it is not.
    answered = core->request(*guard, json::Value{{"command", "status"}}).ok();
  }
  if (answered) return launch_result(false, true, "");
  return find_and_start(app, preferred_path);
}

Reply ab_host_prepare(CompanionCore core, AudioState audio, std::string target_id, std::uint8_t program,
                      std::vector<ab_host::AbControl> ccs, OptText expected_track_id, OptIndex expected_entry_index) {
  audio::EnginePedalboardGate gate(audio->state);
  return front_end(ab_host::prepare(*core, gate, target_id, program, ccs,
                                    entry(std::move(expected_track_id), expected_entry_index)));
}

Reply ab_host_control(CompanionCore core, AudioState audio, std::string target_id, std::vector<ab_host::AbControl> ccs,
                      OptText expected_track_id, OptIndex expected_entry_index) {
  audio::EnginePedalboardGate gate(audio->state);
  return front_end(
      ab_host::control(*core, gate, target_id, ccs, entry(std::move(expected_track_id), expected_entry_index)));
}

Reply ab_host_activate(CompanionCore core, AudioState audio, std::string target_id, std::uint64_t generation,
                       OptText expected_track_id, OptIndex expected_entry_index) {
  audio::EnginePedalboardGate gate(audio->state);
  return front_end(
      ab_host::activate(*core, gate, target_id, generation, entry(std::move(expected_track_id), expected_entry_index)));
}

Reply ab_host_load_bank(CompanionCore core, AudioState audio, std::string bank_id,
                        std::vector<ab_host::AbBankSlot> slots, OptText expected_track_id,
                        OptIndex expected_entry_index) {
  audio::EnginePedalboardGate gate(audio->state);
  return front_end(
      ab_host::load_bank(*core, gate, bank_id, slots, entry(std::move(expected_track_id), expected_entry_index)));
}

// The bank id may be absent here, whereas loading a bank requires one; an absent id is passed on
// as absent.
Reply ab_host_activate_bank_slot(CompanionCore core, AudioState audio, std::uint8_t slot, OptText bank_id,
                                 OptText expected_track_id, OptIndex expected_entry_index) {
  audio::EnginePedalboardGate gate(audio->state);
  return front_end(ab_host::activate_bank_slot(*core, gate, slot, bank_id,
                                               entry(std::move(expected_track_id), expected_entry_index)));
}

}  // namespace gw::app::commands
