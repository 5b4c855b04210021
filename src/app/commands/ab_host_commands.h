#pragma once
// Commands of the companion application: launching it and driving its pedalboard presets and banks. All but
// the open wait for the companion (a pending preparation up to a minute), so they run on the blocking pool
// and never hold a runtime worker meanwhile.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ab_host/ab_host_core.h"
#include "ab_host/records/ab_records.h"
#include "app/dispatch.h"
#include "audio/facade/audio_engine.h"

namespace gw::app::commands {

using CompanionCore = std::shared_ptr<ab_host::AbHostCore>;
using AudioState = std::shared_ptr<audio::AudioEngine>;

rt::Task<Reply> ab_host_open(AppHandle app, std::optional<std::string> preferred_path);
Reply ab_host_status(CompanionCore core);
Reply ab_host_launch(AppHandle app, CompanionCore core, std::optional<std::string> preferred_path);
Reply ab_host_prepare(CompanionCore core, AudioState audio, std::string target_id, std::uint8_t program,
                      std::vector<ab_host::AbControl> ccs, std::optional<std::string> expected_track_id,
                      std::optional<std::uint32_t> expected_entry_index);
Reply ab_host_control(CompanionCore core, AudioState audio, std::string target_id, std::vector<ab_host::AbControl> ccs,
                      std::optional<std::string> expected_track_id, std::optional<std::uint32_t> expected_entry_index);
Reply ab_host_activate(CompanionCore core, AudioState audio, std::string target_id, std::uint64_t generation,
                       std::optional<std::string> expected_track_id, std::optional<std::uint32_t> expected_entry_index);
Reply ab_host_load_bank(CompanionCore core, AudioState audio, std::string bank_id,
                        std::vector<ab_host::AbBankSlot> slots, std::optional<std::string> expected_track_id,
                        std::optional<std::uint32_t> expected_entry_index);
Reply ab_host_activate_bank_slot(CompanionCore core, AudioState audio, std::uint8_t slot,
                                 std::optional<std::string> bank_id, std::optional<std::string> expected_track_id,
                                 std::optional<std::uint32_t> expected_entry_index);

}  // namespace gw::app::commands
