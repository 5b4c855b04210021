/*
 * Ties the native group's command names to their handlers and says where each handler argument
 * comes from: a managed state, the app handle or a JSON key.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/native_group_commands.h"
#include "app/commands/rows.h"

namespace gw::app::commands {

std::vector<CommandRow> native_group_rows() {
  using std::string;
  using std::uint64_t;
  // Sources stand in the order of the handler's parameters. The keys are what the caller sends, so
  // renaming one changes the command contract; an optional type lets the key be left out.
  return {
      run_task("native_group_bind", native_group_bind, state<native_group::NativeGroupState>(), arg<string>("code"),
               arg<json::Value>("queue"), arg<std::vector<json::Value>>("songs"), arg<uint64_t>("generation"),
               arg<std::optional<std::vector<native_group::Resource>>>("catalog")),
      run_task("native_group_start", native_group_start, app_handle, arg<string>("socketId"),
               arg<uint64_t>("lanOperation"), arg<string>("commandId"), arg<json::Value>("action")),
      run_task("native_group_unbind", native_group_unbind, state<native_group::NativeGroupState>()),
      run_sync("native_group_start_cancel", native_group_start_cancel, state<native_start::NativeStartState>(),
               arg<string>("commandId")),
  };
}

}  // namespace gw::app::commands
