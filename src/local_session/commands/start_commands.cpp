/*
 * Moves a start through the agreement kept in the transport state: prepare records it, commit
 * turns the prepared record into an agreed one, and applying it sends it as a transport command.
 * The front end commits and applies in one call, while group coordination commits first and
 * releases later, with the `released` flag telling the two stages apart. Every path takes the
 * session lock, compares the operation, finds the master link and only then takes the transport
 * lock. Time is read from the session's native clock in milliseconds.
 */
#include "local_session/commands/start_commands.h"

#include <cmath>
#include <utility>

#include "local_session/commands/transport_commands.h"
#include "native_group/plan/group_fields.h"

namespace gw::local_session {
namespace {

// The opening the front end's start commands share: the session lock, the current operation, the master.
// Gives the master link, or none for a cancel on a device that is not the master.
Result<MasterLink*> open_master(std::optional<ActiveSession>& slot, const LocalSessionState& state,
                                std::uint64_t operation, bool master_required) {
  // Compared before the role, so a caller with an outdated operation hears of the change even when
  // this device is no longer the master.
  if (operation != state.operation.load()) return err("Подключение группы изменилось");
  MasterLink* link = master_link(slot);
  if (!link && master_required) return err("это устройство не является локальным мастером");
  return link;
}

// The same for group coordination's steps.
Result<MasterLink*> open_group_master(std::optional<ActiveSession>& slot, const LocalSessionState& state,
                                      std::uint64_t operation) {
  if (operation != state.operation.load()) return err("Подключение LAN изменилось");
  MasterLink* link = master_link(slot);
  if (!link) return err("Локальный мастер отключён");
  return link;
}

Status prepare_locked(LocalSessionState& state, MasterLink& link, const TransportAction& action,
                      std::string_view command_id) {
  GW_TRY(auto transport, link.transport->lock_or("transport state poisoned"));
  // The fence refuses an outdated id before anything else is looked at, including a start that is
  // already prepared.
  if (!transport->fence.allows(command_id)) return err("команда запуска устарела");
  // The readiness check comes before the form checks below, and `form` is the JSON that is stored
  // and compared from here on.
  GW_TRY(json::Value form, validate_transport_command(*transport, *link.participants, action));
  const double now = state.native_now();
  auto& agreement = transport->agreement;
  // Expired records are dropped only when the next prepare arrives. One prepared at 1000 has the
  // deadline 4000: at 3999 it still blocks other starts, at 4000 it is gone.
  if (agreement.prepared && now >= agreement.prepared->deadline) agreement.prepared.reset();
  const json::Value* queue = native_group_plan::member(form, "queue");
  // An id has 1 to 64 bytes. An action without a queue object, such as "play", cannot be agreed,
  // nor can a queue that is not playing.
  if (command_id.empty() || command_id.size() > 64 || !std::isfinite(now) ||
      !native_group_plan::true_member(form, "playing") || !queue || !queue->is_object()) {
    return err("некорректный запрос согласования запуска");
  }
  if (!agreement.prepared) {
    agreement.prepared = StartAgreementRecord{std::string(kLanMasterOwner), std::string(command_id), std::move(form),
                                              now + kPreparedValidityMs, false};
    return {};
  }
  const auto& p = *agreement.prepared;
  // Repeating the identical request succeeds without extending the deadline; the same id with a
  // different action falls through to the refusal.
  if (p.owner == kLanMasterOwner && p.command_id == command_id && p.transport == form) return {};
  return err("другой запуск уже согласуется");
}

// Applies the agreed action as a transport command; the sink hears of it once the transport lock is
// released.
Status apply_agreed(LocalSessionState& state, MasterLink& link, PoisonMutex<LanTransport>::Guard transport,
                    const json::Value& agreed_action, std::string_view command_id) {
  // The guard came in by value, so this function owns the transport lock and an early return on an
  // error releases it too.
  GW_TRY(TransportAction action, TransportAction::deserialize(agreed_action));
  const double now = state.native_now();
  GW_TRY(AppliedCommand applied, apply_transport_command(link, *transport, action, command_id, now));
  { auto released = std::move(transport); }
  // Uses the same `now` as the applied command, so both carry one moment.
  emit_applied_command(link, std::move(applied), now);
  return {};
}

}  // namespace

Status prepare_start(LocalSessionState& state, std::uint64_t operation, const TransportAction& action,
                     std::string_view command_id) {
  GW_TRY(auto slot, state.slot.lock_or("local session state poisoned"));
  GW_TRY(MasterLink * link, open_master(*slot, state, operation, true));
  return prepare_locked(state, *link, action, command_id);
}

Status commit_start(LocalSessionState& state, std::uint64_t operation, std::string_view command_id, double execute_at) {
  GW_TRY(auto slot, state.slot.lock_or("local session state poisoned"));
  GW_TRY(MasterLink * link, open_master(*slot, state, operation, true));
  GW_TRY(auto transport, link->transport->lock_or("transport state poisoned"));
  // On success the record has moved from prepared to agreed, so a second commit of the same id
  // finds nothing prepared.
  GW_TRY(json::Value agreed, transport->agreement.validate_request(command_id, execute_at, state.native_now()));
  return apply_agreed(state, *link, std::move(transport), agreed, command_id);
}

Status cancel_start(LocalSessionState& state, std::uint64_t operation, std::string_view command_id) {
  // The operation is compared under the session lock so that a host, join or leave cannot slip in between.
  GW_TRY(auto slot, state.slot.lock_or("local session state poisoned"));
  // Here a device that is not the master gets a null link instead of an error, but an outdated
  // operation still fails.
  GW_TRY(MasterLink * link, open_master(*slot, state, operation, false));
  if (!link) return {};
  GW_TRY(auto transport, link->transport->lock_or("transport state poisoned"));
  auto& agreement = transport->agreement;
  // Both records are matched by owner as well as id, so a start issued by anyone else stays even
  // under the same id.
  if (agreement.prepared && agreement.prepared->owner == kLanMasterOwner &&
      agreement.prepared->command_id == command_id) {
    agreement.prepared.reset();
  }
  // A released start has already been handed on as a command, so forgetting it here would not take
  // it back.
  if (agreement.agreed && agreement.agreed->owner == kLanMasterOwner && agreement.agreed->command_id == command_id &&
      !agreement.agreed->released) {
    agreement.agreed.reset();
  }
  return {};
}

Status prepare_start_for_group(LocalSessionState& state, std::uint64_t operation, const json::Value& action,
                               std::string_view command_id) {
  // Read before any lock is taken, so a malformed action is reported ahead of a changed operation.
  GW_TRY(TransportAction read, TransportAction::deserialize(action));
  return prepare_start(state, operation, read, command_id);
}

Status commit_group_start(LocalSessionState& state, std::uint64_t operation, std::string_view command_id,
                          double execute_at) {
  GW_TRY(auto slot, state.slot.lock_or("local session state poisoned"));
  GW_TRY(MasterLink * link, open_group_master(*slot, state, operation));
  GW_TRY(auto transport, link->transport->lock_or("transport state poisoned"));
  GW_TRY_STATUS(transport->agreement.validate_request(command_id, execute_at, state.native_now()));
  // Agreed, not yet sent: a cancel can still drop it, and the release sends it once.
  transport->agreement.agreed->released = false;
  return {};
}

Status release_agreed_start(LocalSessionState& state, std::uint64_t operation, std::string_view command_id) {
  GW_TRY(auto slot, state.slot.lock_or("local session state poisoned"));
  GW_TRY(MasterLink * link, open_group_master(*slot, state, operation));
  GW_TRY(auto transport, link->transport->lock_or("transport state poisoned"));
  const double now = state.native_now();
  auto& agreed = transport->agreement.agreed;
  // Agreed for 500 ms ahead and released 300 ms later, a start has exactly 200 ms left and passes;
  // one millisecond later it is refused. The negated comparison also refuses a deadline that is
  // not a number.
  if (!agreed || agreed->owner != kLanMasterOwner || agreed->command_id != command_id || agreed->released ||
      !(agreed->deadline >= now + 200)) {
    return err("согласованный старт отменён или его срок устарел");
  }
  // Set under the same lock as the check above, so a second release of this id is refused.
  agreed->released = true;
  // A copy, so that what is applied does not depend on the agreement record, which lies behind the
  // lock being handed over.
  const json::Value action = agreed->transport;
  return apply_agreed(state, *link, std::move(transport), action, command_id);
}

Result<native_group::SessionParticipants> session_participants(LocalSessionState& state, std::uint64_t operation) {
  GW_TRY(auto slot, state.slot.lock_or("local session state poisoned"));
  GW_TRY(MasterLink * link, open_group_master(*slot, state, operation));
  // The participants stay null if the line cannot be parsed or has no such member; the call still
  // succeeds with the code.
  native_group::SessionParticipants out{link->code, nullptr};
  if (auto line = json::parse(participants_message(*link->participants, state.native_now())); line) {
    if (const json::Value* list = native_group_plan::member(*line, "participants")) out.participants = *list;
  }
  return out;
}

void apply_start_transport(LocalSessionState& state, std::uint64_t operation, std::string_view start_id,
                           const json::Value& action, std::string_view command_id) {
  (void)cancel_start(state, operation, start_id);
  auto slot = state.slot.lock_or("local session state poisoned");
  if (!slot) return;
  // cancel_start took and released the session lock on its own, so the session may have changed
  // since; the operation is compared again under this lock.
  MasterLink* link = operation == state.operation.load() ? master_link(**slot) : nullptr;
  if (!link) return;
  // An action that cannot be read sends nothing, though the agreement has been cancelled by then.
  auto read = TransportAction::deserialize(action);
  if (!read) return;
  (void)send_transport_action(*link, *read, command_id, state.native_now());
}

}  // namespace gw::local_session
