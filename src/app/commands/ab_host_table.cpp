/*
 * Builds the rows that tie each companion command name to its handler, the way it is run and the
 * source of each argument. Sources stand in the order of the handler's parameters, so a change to
 * a signature must be repeated in its row. Opening runs as a task, the other commands on the pool.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/ab_host_commands.h"
#include "app/commands/rows.h"

namespace gw::app::commands {

std::vector<CommandRow> ab_host_rows() {
  using std::optional;
  using std::string;
  using std::uint32_t;
  using std::vector;
  // These descriptors hold no request data, so one constant can serve several rows.
  constexpr auto core = state<ab_host::AbHostCore>();
  constexpr auto audio = state<audio::AudioEngine>("audio");
  // Optional, so a page that expects no particular track can leave it out; the handler then
  // receives an empty optional.
  constexpr auto expected_track = arg<optional<string>>("expectedTrackId");
  constexpr auto expected_entry = arg<optional<uint32_t>>("expectedEntryIndex");
  // The quoted names are what the page sends, so renaming one here breaks its callers even though
  // the code still compiles.
  return {
      run_task("ab_host_open", ab_host_open, app_handle, path_arg<optional<string>>("preferredPath")),
      run_on_pool("ab_host_status", "", ab_host_status, core),
      run_on_pool("ab_host_launch", "", ab_host_launch, app_handle, core, path_arg<optional<string>>("preferredPath")),
      run_on_pool("ab_host_prepare", "", ab_host_prepare, core, audio, arg<string>("targetId"),
                  arg<std::uint8_t>("program"), arg<vector<ab_host::AbControl>>("ccs"), expected_track, expected_entry),
      run_on_pool("ab_host_control", "", ab_host_control, core, audio, arg<string>("targetId"),
                  arg<vector<ab_host::AbControl>>("ccs"), expected_track, expected_entry),
      run_on_pool("ab_host_activate", "", ab_host_activate, core, audio, arg<string>("targetId"),
                  arg<std::uint64_t>("generation"), expected_track, expected_entry),
      run_on_pool("ab_host_load_bank", "", ab_host_load_bank, core, audio, arg<string>("bankId"),
                  arg<vector<ab_host::AbBankSlot>>("slots"), expected_track, expected_entry),
      run_on_pool("ab_host_activate_bank_slot", "", ab_host_activate_bank_slot, core, audio, arg<std::uint8_t>("slot"),
                  arg<optional<string>>("bankId"), expected_track, expected_entry),
  };
}

}  // namespace gw::app::commands
