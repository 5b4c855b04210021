#pragma once
// The shell's own small commands: links, file checks and keeping the computer awake.

#include <memory>
#include <string>

#include "app/dispatch.h"
#include "stage_power/stage_power.h"

namespace gw::app::commands {

Reply open_external_url(std::shared_ptr<const CommandServices> services, std::string url);
Reply path_exists(std::string path);
Reply stage_power_perform(std::shared_ptr<stage_power::StagePowerState> power, bool active);

}  // namespace gw::app::commands
