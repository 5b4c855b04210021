/*
 * Ties the shell's commands to handlers that answer directly, with argument sources listed in the
 * order of the handler's parameters.
 */
#include <string>

#include "app/commands/rows.h"
#include "app/commands/shell_commands.h"

namespace gw::app::commands {

std::vector<CommandRow> shell_rows() {
  using std::string;
  return {
      run_sync("path_exists", path_exists, arg<string>("path")),
      run_sync("open_external_url", open_external_url, services, arg<string>("url")),
      run_sync("stage_power_perform", stage_power_perform, state<stage_power::StagePowerState>(), arg<bool>("active")),
  };
}

}  // namespace gw::app::commands
