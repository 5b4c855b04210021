#pragma once
// Each area's rows, kept beside its handlers; the command table joins them.

#include <vector>

#include "app/dispatch.h"

namespace gw::app::commands {

std::vector<CommandRow> ab_host_rows();
std::vector<CommandRow> audio_rows();
std::vector<CommandRow> file_rows();
std::vector<CommandRow> live_socket_rows();
std::vector<CommandRow> local_session_rows();
std::vector<CommandRow> midi_rows();
std::vector<CommandRow> native_group_rows();
std::vector<CommandRow> shell_rows();

}  // namespace gw::app::commands
