#include "app/commands/local_session_commands.h"

namespace gw::app::commands {

rt::Task<Reply> local_session_host(AppHandle, Lan, std::string, std::string) {
  co_return not_available("local_session_host");
}
rt::Task<Reply> local_session_join(AppHandle, Lan, std::string, std::string, std::optional<std::string>) {
  co_return not_available("local_session_join");
}
rt::Task<Reply> local_session_leave(AppHandle, Lan) { co_return not_available("local_session_leave"); }
Reply local_session_send(Lan, local_session::TransportAction, std::string) {
  return not_available("local_session_send");
}

Reply local_session_clock(std::shared_ptr<const CommandServices> services) {
  json::OrderedValue reply = json::OrderedValue::object();
  reply["nowMs"] = services->clock->native_now_ms();
  return reply;
}

Reply local_session_ready(Lan, bool, std::optional<native_group::QueueReadyFor>) {
  return not_available("local_session_ready");
}
Reply local_session_commit_start(Lan, std::uint64_t, std::string, double) {
  return not_available("local_session_commit_start");
}

Reply local_session_cancel_start(Lan lan, std::uint64_t operation, std::string command_id) {
  if (auto done = local_session::cancel_start(*lan, operation, command_id); !done) return std::move(done).error();
  return null_reply();
}

Reply local_session_prepare_start(Lan, std::uint64_t, local_session::TransportAction, std::string) {
  return not_available("local_session_prepare_start");
}

}  // namespace gw::app::commands
