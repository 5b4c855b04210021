/*
 * Declares the handlers behind the native group's commands; those that return a task can suspend,
 * so they take their arguments by value and keep them in the coroutine.
 */
#pragma once
// Commands of the native group: binding its queue and starting it together.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/dispatch.h"
#include "native_group/native_group_state.h"
#include "native_group/records/group_records.h"
#include "native_start/native_start_state.h"

namespace gw::app::commands {

// generation is the one that loading the set list returned, and the binding carries it as its
// prepared generation. A missing catalog and an empty one both bind.
rt::Task<Reply> native_group_bind(std::shared_ptr<native_group::NativeGroupState> group, std::string code,
                                  json::Value queue, std::vector<json::Value> songs, std::uint64_t generation,
                                  std::optional<std::vector<native_group::Resource>> catalog);
rt::Task<Reply> native_group_start(AppHandle app, std::string socket_id, std::uint64_t lan_operation,
                                   std::string command_id, json::Value action);
rt::Task<Reply> native_group_unbind(std::shared_ptr<native_group::NativeGroupState> group);
Reply native_group_start_cancel(std::shared_ptr<native_start::NativeStartState> start, std::string command_id);

}  // namespace gw::app::commands
