/*
 * Passes bind and unbind requests on to the native group and turns the Status that comes back into
 * a Reply, so a failure reaches the caller with the group's own error and a success as null.
 */
#include "app/commands/native_group_commands.h"

#include <utility>

#include "native_group/binding.h"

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
  // The coroutine owns its parameters by value, so moving them on avoids copying the songs and the
  // catalog and ties nothing to the caller's arguments during the wait.
  co_return null_or_error(co_await native_group::bind_group(std::move(group), std::move(code), std::move(queue),
                                                            std::move(songs), generation, std::move(catalog)));
}
rt::Task<Reply> native_group_start(AppHandle, std::string, std::uint64_t, std::string, json::Value) {
  co_return not_available("native_group_start");
}
rt::Task<Reply> native_group_unbind(std::shared_ptr<native_group::NativeGroupState> group) {
  co_return null_or_error(co_await native_group::unbind_group(std::move(group)));
}
Reply native_group_start_cancel(std::shared_ptr<native_start::NativeStartState>, std::string) {
  return not_available("native_group_start_cancel");
}

}  // namespace gw::app::commands
