/*
 * Passes calls from the group to the LAN session, which may already be gone. Each method first
 * turns the weak pointer into a strong one, which keeps the state alive for the call, and has its
 * own result for a session that no longer exists. The operation number ties a call to one session,
 * so a late call cannot act on its successor. Reports go by role: a peer queues a line for its
 * master, a master handles them itself.
 */
#include "local_session/group_link.h"

#include <cstdlib>

#include "local_session/commands/queue_abort.h"
#include "local_session/commands/session_commands.h"
#include "local_session/commands/start_commands.h"
#include "local_session/commands/start_confirmation.h"
#include "local_session/wire/client_message.h"

namespace gw::local_session {
namespace {

Error gone() { return err("Подключение LAN закрыто"); }

// A line for the master from a peer, unless its link is down. Texts: "LAN переподключается", `closed`.
Status queue_for_master(PeerLink& link, const ClientMessage& message, std::string_view closed) {
  {
    // The inner block releases the flag before the message is queued.
    auto up = link.link_up->lock();
    // A holder of the link flag that failed leaves the peer in an unknown state.
    if (up.poisoned()) std::abort();
    // A message offered while the link is down is refused, not kept for later, so the caller
    // learns that it did not go out.
    if (!*up) return err("LAN переподключается");
  }
  // The send fails once the receiving end of the queue is gone; the caller chooses the text for
  // that.
  if (!link.outgoing.send(message.to_line())) return err(std::string(closed));
  return {};
}

}  // namespace

std::uint64_t SessionGroupLink::current_operation() const {
  auto state = state_.lock();
  // Zero stands for a session state that no longer exists.
  return state ? state->operation.load() : 0;
}

bool SessionGroupLink::hosts(std::uint64_t operation) const {
  auto state = state_.lock();
  if (!state) return false;
  auto slot = state->slot.lock();
  // The number is compared with the slot locked, so the answer belongs to the session that is in
  // the slot. A poisoned lock counts as not hosting.
  if (slot.poisoned() || operation != state->operation.load()) return false;
  return master_link(*slot) != nullptr;
}

Status SessionGroupLink::deliver_queue_failure(std::uint64_t operation, const native_group::QueueFailure& failure) {
  auto state = state_.lock();
  if (!state) return gone();
  // Filled only on the master's path; a peer returns from inside the locked block.
  std::optional<MasterLink> master;
  {
    GW_TRY(auto slot, state->slot.lock_or("local session state poisoned"));
    if (operation != state->operation.load()) return err("Подключение LAN изменилось");
    if (PeerLink* peer = peer_link(*slot)) {
      return queue_for_master(*peer, ClientMessage{ClientMessage::QueueFailure{failure}}, "Подключение LAN закрыто");
    }
    MasterLink* link = master_link(*slot);
    if (!link) return gone();
    // Copied, because `link` points into the slot and must not be used after the lock is released.
    master = *link;
  }
  // Outside the session lock: the broadcast takes the transport and participants locks only.
  broadcast_queue_failure(*master, native_group::kLanMasterSender, failure, state->native_now());
  return {};
}

Status SessionGroupLink::send_transition_ready(std::uint64_t operation, const native_group::TransitionReady& report) {
  auto state = state_.lock();
  if (!state) return err("LAN закрыт");
  GW_TRY(auto slot, state->slot.lock_or("local session state poisoned"));
  if (operation != state->operation.load()) return err("Подключение LAN изменилось");
  if (PeerLink* peer = peer_link(*slot)) {
    return queue_for_master(*peer, ClientMessage{ClientMessage::TransitionReady{report}}, "LAN закрыт");
  }
  MasterLink* link = master_link(*slot);
  if (!link) return err("LAN закрыт");
  // Unlike the broadcast of a queue failure, this runs with the slot still locked, so the session
  // cannot change between the check and the record.
  record_transition_ready(*link, native_group::kLanMasterSender, report, state->native_now());
  return {};
}

Status SessionGroupLink::report_ready(std::uint64_t operation, const json::Value& report) {
  auto state = state_.lock();
  // A report for a session that is gone or replaced is dropped and counts as success, since nobody
  // waits for it any more.
  if (!state || operation != state->operation.load()) return {};
  const json::Value* ready = report.is_object() && report.contains("ready") ? &report["ready"] : nullptr;
  std::optional<native_group::QueueReadyFor> ready_for;
  if (report.is_object() && report.contains("readyFor")) {
    // A "readyFor" that cannot be read is treated like a missing one; the readiness itself is
    // still sent.
    if (auto read = json::read<native_group::QueueReadyFor>(report["readyFor"])) ready_for = std::move(*read);
  }
  // Only a JSON true counts as ready: a missing field, 1 or "true" is sent as not ready.
  return send_ready(*state, ready && ready->is_boolean() && ready->get<bool>(), ready_for);
}

Result<native_group::SessionParticipants> SessionGroupLink::session_participants(std::uint64_t operation) {
  auto state = state_.lock();
  if (!state) return err("Локальный мастер отключён");
  // The namespace is needed here: the method has the same name and would hide the free function.
  return local_session::session_participants(*state, operation);
}

Status SessionGroupLink::prepare_start_for_group(std::uint64_t operation, const json::Value& action,
                                                 std::string_view command_id) {
  auto state = state_.lock();
  if (!state) return err("Локальный мастер отключён");
  return local_session::prepare_start_for_group(*state, operation, action, command_id);
}

Status SessionGroupLink::commit_agreed_start(std::uint64_t operation, std::string_view command_id, double execute_at) {
  auto state = state_.lock();
  if (!state) return err("Локальный мастер отключён");
  return commit_group_start(*state, operation, command_id, execute_at);
}

Status SessionGroupLink::release_agreed_start(std::uint64_t operation, std::string_view command_id) {
  auto state = state_.lock();
  if (!state) return err("Локальный мастер отключён");
  return local_session::release_agreed_start(*state, operation, command_id);
}

Status SessionGroupLink::cancel_start(std::uint64_t operation, std::string_view command_id) {
  auto state = state_.lock();
  // With the state gone there is no start left to cancel, so this is success, while preparing,
  // committing, releasing or confirming one fails.
  if (!state) return {};
  return local_session::cancel_start(*state, operation, command_id);
}

Status SessionGroupLink::confirm_start(std::uint64_t operation, std::string_view command_id) {
  auto state = state_.lock();
  if (!state) return err("Мастер LAN отключён");
  return local_session::confirm_start(*state, operation, command_id);
}

void SessionGroupLink::apply_start_transport(std::uint64_t operation, std::string_view withdrawn_command_id,
                                             const json::Value& stop_action, std::string_view new_command_id) {
  // There is no result to return, so a session that is gone makes this call do nothing.
  if (auto state = state_.lock()) {
    local_session::apply_start_transport(*state, operation, withdrawn_command_id, stop_action, new_command_id);
  }
}

}  // namespace gw::local_session
