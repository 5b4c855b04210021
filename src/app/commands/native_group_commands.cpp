#include "app/commands/native_group_commands.h"

#include <utility>

#include "app/handle/app_handle.h"
#include "native_group/binding.h"
#include "native_start/group_start.h"

namespace gw::app::commands {

namespace {

Reply null_or_error(Status status) {
  if (!status) return std::move(status).error();
  return null_reply();
}

}  // namespace

rt::Task<Reply> native_group_bind(std::shared_ptr<native_group::NativeGroupState> group, std::string code,
                                  json::Value queue, std::vector<json::Value> songs, std::uint64_t generation,
                                  std::optional<std::vector<native_group::Resource>> catalog) {
  co_return null_or_error(co_await native_group::bind_group(std::move(group), std::move(code), std::move(queue),
                                                            std::move(songs), generation, std::move(catalog)));
}
rt::Task<Reply> native_group_start(AppHandle app, std::string socket_id, std::uint64_t lan_operation,
                                   std::string command_id, json::Value action) {
  auto start = app.state<native_start::NativeStartState>();
  auto group = app.state<native_group::NativeGroupState>();
  co_return null_or_error(co_await native_start::run_group_start(
      std::move(start), std::move(group),
      {std::move(socket_id), lan_operation, std::move(command_id), std::move(action)}));
}
rt::Task<Reply> native_group_unbind(std::shared_ptr<native_group::NativeGroupState> group) {
  co_return null_or_error(co_await native_group::unbind_group(std::move(group)));
}
Reply native_group_start_cancel(std::shared_ptr<native_start::NativeStartState> start, std::string command_id) {
  native_start::cancel_group_start(*start, command_id);
  return null_reply();
}

}  // namespace gw::app::commands
