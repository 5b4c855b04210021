// The command table: every area's rows, joined.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_set>

#include "app/commands/rows.h"
#include "app/dispatch.h"

namespace gw::app {

std::vector<CommandRow> join_rows(std::vector<std::vector<CommandRow>> areas) {
  std::vector<CommandRow> table;
  std::unordered_set<std::string_view> names;
  for (auto& rows : areas) {
    for (auto& row : rows) {
      if (!names.insert(row.name).second) {
        std::fprintf(stderr, "command %s is in the command table twice\n", std::string(row.name).c_str());
        std::abort();
      }
      table.push_back(std::move(row));
    }
  }
  return table;
}

const std::vector<CommandRow>& command_table() {
  using namespace commands;
  static const std::vector<CommandRow> table =
      join_rows({shell_rows(), file_rows(), audio_rows(), ab_host_rows(), midi_rows(), local_session_rows(),
                 native_group_rows(), live_socket_rows()});
  return table;
}

}  // namespace gw::app
