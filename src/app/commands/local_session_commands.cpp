/*
 * Puts the LAN session's functions behind command replies. Hosting and joining answer with the
 * serialized session status; the other session commands answer null on success. Errors from the
 * session functions are handed on unchanged. Apart from the clock, the commands work on one shared
 * LocalSessionState.
 */
#include "app/commands/local_session_commands.h"

#include "local_session/commands/session_commands.h"
#include "local_session/master/master_session.h"
#include "local_session/peer/peer_session.h"

namespace gw::app::commands {

// Parameters are taken by value so that they live in the coroutine frame across the co_await;
// references could dangle once the caller has gone on.
rt::Task<Reply> local_session_host(AppHandle, Lan lan, std::string code, std::string name) {
  auto status = co_await local_session::host_session(lan, std::move(code), std::move(name));
  if (!status) co_return std::move(status).error();
  co_return status->serialize();
}
rt::Task<Reply> local_session_join(AppHandle, Lan lan, std::string code, std::string name,
                                   std::optional<std::string> address) {
  // An absent address is passed on as such and makes the join look for the master by discovery.
  auto status = co_await local_session::join_session(lan, std::move(code), std::move(name), std::move(address));
  if (!status) co_return std::move(status).error();
  co_return status->serialize();
}
rt::Task<Reply> local_session_leave(AppHandle, Lan lan) {
  co_await local_session::leave_session(lan);
  co_return null_reply();
}
Reply local_session_send(Lan lan, local_session::TransportAction action, std::string command_id) {
  if (auto sent = local_session::send_command(*lan, action, command_id); !sent) return std::move(sent).error();
  return null_reply();
}

// Needs the services only, so it answers with or without a session.
Reply local_session_clock(std::shared_ptr<const CommandServices> services) {
  json::OrderedValue reply = json::OrderedValue::object();
  reply["nowMs"] = services->clock->native_now_ms();
  return reply;
}

// Succeeds without a session and on the master too; neither has a master to report to.
Reply local_session_ready(Lan lan, bool ready, std::optional<native_group::QueueReadyFor> ready_for) {
  if (auto sent = local_session::send_ready(*lan, ready, ready_for); !sent) return std::move(sent).error();
  return null_reply();
}

// An execute_at already in the past is refused, 0 for instance.
Reply local_session_commit_start(Lan lan, std::uint64_t operation, std::string command_id, double execute_at) {
  if (auto done = local_session::commit_start(*lan, operation, command_id, execute_at); !done) {
    return std::move(done).error();
  }
  return null_reply();
}

Reply local_session_cancel_start(Lan lan, std::uint64_t operation, std::string command_id) {
  if (auto done = local_session::cancel_start(*lan, operation, command_id); !done) return std::move(done).error();
  return null_reply();
}

// The operation must be the session's current number: with the session at 1, a call carrying 2 is
// refused.
Reply local_session_prepare_start(Lan lan, std::uint64_t operation, local_session::TransportAction action,
                                  std::string command_id) {
  if (auto done = local_session::prepare_start(*lan, operation, action, command_id); !done) {
    return std::move(done).error();
  }
  return null_reply();
}

}  // namespace gw::app::commands
