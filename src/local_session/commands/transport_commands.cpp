/*
 * Builds what the master tells its peers and decides which transport commands may go out. A
 * command passes from send_transport_action through apply_transport_command, which validates it,
 * asks the fence, resets readiness if the target moved, stores the command and broadcasts it;
 * emit_applied_command then shows the result to the master's own sink. The transport lock covers
 * everything from the check to the broadcast, and the participants lock is taken inside it for
 * short stretches. welcome_peer uses the same transport lock to give a new peer a consistent
 * starting point.
 */
#include "local_session/commands/transport_commands.h"

#include <cmath>
#include <utility>

#include "native_group/plan/group_fields.h"
#include "native_group/plan/plan_checks.h"

namespace gw::local_session {
namespace {

using native_group::QueueReadyFor;
using native_group_plan::member;
using native_group_plan::true_member;

constexpr std::string_view kInvalidCommand = "invalid transport command";

json::Value parse_or_null(const std::string& line) {
  auto v = json::parse(line);
  return v ? std::move(*v) : json::Value(nullptr);
}

// Sizes are in bytes: a track id has 1 to 128 of them. The start time must be finite but may lie
// in the past. The finite checks come first because NaN would slip through the range comparisons.
bool state_valid(const TransportState& s) {
  if (s.trackId.empty() || s.trackId.size() > 128) return false;
  if (!std::isfinite(s.position) || s.position < 0) return false;  // -0.0 passes
  if (!std::isfinite(s.rate) || s.rate < 0.25 || s.rate > 4.0) return false;
  if (!std::isfinite(s.executeAt)) return false;
  // A cancelled start may be named only by a state that is not playing, with an id of 1 to 64
  // bytes.
  if (s.cancelledStart && (s.playing || s.cancelledStart->empty() || s.cancelledStart->size() > 64)) return false;
  return native_group_plan::entry_matches(s.queue, s.entryIndex.has_value(), s.entryIndex.value_or(0), s.trackId,
                                          s.rate, s.position);
}

// The queue entry the group must be ready for under this action.
std::optional<QueueReadyFor> target_of(const json::Value& action) {
  return native_group_plan::transport_ready_target(action);
}
std::optional<QueueReadyFor> last_target(const LanTransport& transport) {
  if (!transport.last_command) return std::nullopt;
  const json::Value* action = member(*transport.last_command, "action");
  return action ? target_of(*action) : std::nullopt;
}

// Only an object counts as an abort; a missing or null "queue_abort" leaves the command live.
bool aborted(const json::Value& command) {
  const json::Value* abort = member(command, "queue_abort");
  return abort && abort->is_object();
}

// Two missing targets are equal, so going from one action without a queue to another does not
// reset anyone's readiness.
bool same_target(const std::optional<QueueReadyFor>& a, const std::optional<QueueReadyFor>& b) {
  return a.has_value() == b.has_value() && (!a || *a == *b);
}

}  // namespace

void publish_participants(const MasterLink& link, double now_ms) {
  // Sent before the lock is let go: lists go out in the order they were taken, so an older list can never
  // follow a newer one and leave a member out of what everybody last heard.
  static const ParticipantMap kNone;
  // The list is passed on directly since the lock is already held. A poisoned list is sent as an
  // empty one.
  auto participants = link.participants->lock();
  const std::string line = participants_message(participants.poisoned() ? kNone : *participants, now_ms);
  (void)link.broadcast.send(line);
  // If the line does not parse, the peers still have it and the sink gets nothing.
  if (auto v = json::parse(line); v && link.sink) link.sink(std::move(*v));
}

Welcome welcome_peer(const MasterLink& link, double now_ms) {
  // Commands are applied under this lock, so none can fall between the subscription and the copy
  // of last_command below.
  auto transport = link.transport->lock_ignoring_poison();
  auto receiver = link.broadcast.subscribe();
  json::Value welcome = json::Value::object();
  if (auto v = json::parse(participants_message(*link.participants, now_ms)); v && v->is_object()) welcome = *v;
  // The whole stored command is copied, including a confirmation or queue abort added after it was
  // broadcast.
  welcome["transport"] = transport->last_command ? *transport->last_command : json::Value(nullptr);
  welcome["lan_protocol"] = 2;
  return {std::move(receiver), std::move(welcome)};
}

Result<json::Value> validate_transport_command(const LanTransport& transport, PoisonMutex<ParticipantMap>& participants,
                                               const TransportAction& action) {
  // Actions that carry no TransportState, such as the words "play" and "stop", have no fields to
  // check here.
  if (const auto* state = std::get_if<TransportState>(&action.value); state && !state_valid(*state)) {
    return err(std::string(kInvalidCommand));
  }
  json::Value form = action.to_value();
  const auto target = target_of(form);
  const auto previous = last_target(transport);
  const bool playing = true_member(form, "playing");
  const json::Value* queue = member(form, "queue");

  // Only starting an automatic queue is held to these two rules. A stopped state on the same queue
  // passes, which is how an aborted group can prepare again.
  if (playing && queue && true_member(*queue, "autoAdvance")) {
    {
      GW_TRY(auto list, participants.lock_or("participant state poisoned"));
      if (any_participant_lacks_protocols(*list, form)) {
        return err("Обновите все устройства для автоматического сета с обработкой отказов.");
      }
    }
    if (transport.last_command && aborted(*transport.last_command)) {
      return err("Очередь группы отменена. Повторно подготовьте песни перед запуском.");
    }
  }

  if (transport.last_command && target) {
    const json::Value* last_action = member(*transport.last_command, "action");
    const json::Value* last_queue = last_action ? member(*last_action, "queue") : nullptr;
    const json::Value* last_id = last_queue ? member(*last_queue, "id") : nullptr;
    const json::Value* new_id = queue ? member(*queue, "id") : nullptr;
    // Readiness names the queue and entry by id, so reusing an id with other contents would let
    // readiness for the old queue count for the new one.
    if (last_id && new_id && *last_id == *new_id && *last_queue != *queue) {
      return err("изменённой очереди нужен новый идентификатор");
    }
  }

  {
    GW_TRY(auto list, participants.lock_or("participant state poisoned"));
    // A queue entry must be announced by a stopped command before it can play. Playing q:0
    // straight after a command for q:1 fails even if the peers claim q:0, because the previous
    // target differs.
    if (playing && target && (!same_target(previous, target) || any_participant_not_ready_for(*list, target))) {
      return err("участники ещё не готовы к этой записи очереди");
    }
  }
  return form;
}

Result<AppliedCommand> apply_transport_command(const MasterLink& link, LanTransport& transport,
                                               const TransportAction& action, std::string_view command_id,
                                               double now_ms) {
  if (command_id.empty() || command_id.size() > 64) return err("invalid command id");
  // Refuses the aborted run's own id for any action, including a stop; a different id goes on to
  // the ordinary checks.
  if (transport.last_command && aborted(*transport.last_command)) {
    const json::Value* id = member(*transport.last_command, "command_id");
    if (id && id->is_string() && id->get_ref<const std::string&>() == command_id) {
      return err("Отменённому запуску нужна новая команда подготовки.");
    }
  }
  GW_TRY(json::Value form, validate_transport_command(transport, *link.participants, action));
  // Asked after validation, so an invalid command never reaches the fence.
  if (!transport.fence.admit(command_id, form)) return err("команда транспорта устарела");

  // Must be worked out before last_command is replaced below; afterwards both sides would be the
  // same command.
  const bool target_changed = !same_target(last_target(transport), target_of(form));
  transport.agreement.clear();
  if (target_changed) {
    {
      // Peers have to report again for the new entry, while the master keeps its own readiness.
      // The lock ends with this block because participants_message is then handed the mutex rather
      // than the locked list.
      GW_TRY(auto list, link.participants->lock_or("participant state poisoned"));
      for (auto& [id, p] : *list) {
        if (p.master) continue;
        p.ready = false;
        p.readyFor.reset();
      }
    }
    (void)link.broadcast.send(participants_message(*link.participants, now_ms));
  }

  json::Value message = {{"type", "command"}, {"action", std::move(form)}, {"command_id", std::string(command_id)}};
  transport.last_command = message;
  // Sent with the transport lock held, so peers get commands in the order they were applied.
  (void)link.broadcast.send(json::write(message));
  return AppliedCommand{std::move(message), target_changed};
}

// Works on its own copy of the message, so the mark reaches neither last_command nor the peers'
// line.
void emit_native_clock_command(const EventSink& sink, json::Value message) {
  message["native_clock"] = true;
  if (sink) sink(std::move(message));
}

void emit_applied_command(const MasterLink& link, AppliedCommand applied, double now_ms) {
  if (!link.sink) return;
  // The participants go first, so the master's side sees readiness reset before the command that
  // caused it, in the order the peers got the two lines.
  if (applied.target_changed) link.sink(parse_or_null(participants_message(*link.participants, now_ms)));
  emit_native_clock_command(link.sink, std::move(applied.message));
}

Status send_transport_action(const MasterLink& link, const TransportAction& action, std::string_view command_id,
                             double now_ms) {
  // Declared outside the block so that it outlives the transport lock: the sink is called only
  // after that lock is released.
  AppliedCommand applied;
  {
    GW_TRY(auto transport, link.transport->lock_or("transport state poisoned"));
    GW_TRY(applied, apply_transport_command(link, *transport, action, command_id, now_ms));
    // Applying a command drops the prepared start; a command sent through here drops the agreed
    // one too.
    transport->agreement.clear_all();
  }
  emit_applied_command(link, std::move(applied), now_ms);
  return {};
}

}  // namespace gw::local_session
