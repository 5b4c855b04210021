#include "app/commands/native_group_commands.h"

namespace gw::app::commands {

rt::Task<Reply> native_group_bind(AppHandle, std::string, json::Value, std::vector<json::Value>, std::uint64_t,
                                  std::optional<std::vector<native_group::Resource>>) {
  co_return not_available("native_group_bind");
}
rt::Task<Reply> native_group_start(AppHandle, std::string, std::uint64_t, std::string, json::Value) {
  co_return not_available("native_group_start");
}
rt::Task<Reply> native_group_unbind(AppHandle, std::shared_ptr<native_group::NativeGroupState>) {
  co_return not_available("native_group_unbind");
}
Reply native_group_start_cancel(std::shared_ptr<native_start::NativeStartState>, std::string) {
  return not_available("native_group_start_cancel");
}

}  // namespace gw::app::commands
