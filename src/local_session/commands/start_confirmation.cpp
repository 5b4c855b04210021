/*
 * Stores participants' transition reports and folds them into the confirmation that keeps a
 * published start alive. record_transition_ready fills transition_reports under the transport
 * lock; confirm_start later checks the session, the command and the previous confirmation, asks
 * confirmed_transition what the stored reports agree on, writes the result into last_command and
 * then sends it out. Both entry points take the transport lock before the participants lock, and
 * new code that needs both must keep that order.
 */
#include "local_session/commands/start_confirmation.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "native_group/plan/group_fields.h"
#include "native_group/queue_failure/queue_reports.h"

namespace gw::local_session {
namespace {

using native_group_plan::member;

}  // namespace

void record_transition_ready(const MasterLink& link, std::string_view participant_id,
                             const native_group::TransitionReady& report, double now_ms) {
  // Held to the end, so the command the report is matched against is still the last command when
  // the report is stored.
  auto transport = link.transport->lock_ignoring_poison();
  {
    auto participants = link.participants->lock_ignoring_poison();
    if (participants->find(participant_id) == participants->end()) return;
  }
  if (!transport->last_command) return;
  // A non-finite arrival time could never pass the freshness test in confirmed_transition, so
  // storing it would block the transition for the whole group.
  if (!std::isfinite(now_ms) || !group_queue_failure::transition_matches_command(report, *transport->last_command)) {
    return;
  }
  auto& reports = transport->transition_reports;
  if (auto it = reports.find(participant_id); it != reports.end()) {
    // An equal index falls through and renews received_at, which keeps a repeated report fresh. A
    // report of another run replaces the stored one whatever its index.
    if (it->second.report.runId == report.runId && it->second.report.entryIndex > report.entryIndex) return;
  }
  reports.insert_or_assign(std::string(participant_id), TransitionReport{report, now_ms});
}

json::Value confirmed_transition(const LanTransport& transport, const ParticipantMap& participants, double now_ms) {
  // Returning on an empty participant map also guarantees that the loop below sets smallest before
  // it is dereferenced.
  if (!transport.last_command || participants.empty() || transport.transition_reports.empty()) return nullptr;
  const json::Value& command = *transport.last_command;
  std::optional<std::uint64_t> smallest;
  for (const auto& [id, participant] : participants) {
    auto it = transport.transition_reports.find(id);
    if (it == transport.transition_reports.end()) return nullptr;
    const TransitionReport& r = it->second;
    // With now at 10000, arrival times from 9300 to 10000 count; 9299 is too old and 10001 lies in
    // the future. One report that fails vetoes the transition.
    const bool fresh = r.received_at <= now_ms && now_ms - r.received_at <= kReportFreshnessMs;
    if (!fresh || !group_queue_failure::transition_matches_command(r.report, command)) return nullptr;
    smallest = std::min(smallest.value_or(r.report.entryIndex), r.report.entryIndex);
  }
  const std::uint64_t n = *smallest;
  const auto start = native_group_plan::projected_entry_start_ms(command, n);
  // For a planned start of 1010000 this accepts now from 1006500 to 1010100, both ends included.
  if (!start || !(*start - 3500 <= now_ms && now_ms <= *start + 100)) return nullptr;
  const json::Value* action = member(command, "action");
  const json::Value* queue = action ? member(*action, "queue") : nullptr;
  const json::Value* entries = queue ? member(*queue, "entries") : nullptr;
  // The index comes from the reports, so it is checked against the command's own entries before it
  // is used as a subscript.
  if (!entries || !entries->is_array() || n >= entries->size()) return nullptr;
  const json::Value* entry_id = member((*entries)[n], "entryId");
  if (!entry_id || !entry_id->is_string()) return nullptr;
  return json::Value{{"entryId", *entry_id}, {"entryIndex", n}, {"executeAt", *start}};
}

Status confirm_start(LocalSessionState& state, std::uint64_t operation, std::string_view run_id) {
  // The slot stays locked until return because link points into it; the broadcast and the sink
  // call below run under this lock.
  GW_TRY(auto slot, state.slot.lock_or("local session state poisoned"));
  if (operation != state.operation.load()) return err("Подключение LAN изменилось");
  MasterLink* link = master_link(*slot);
  if (!link) return err("Мастер LAN отключён");
  json::Value confirmation;
  {
    GW_TRY(auto transport, link->transport->lock_or("transport state poisoned"));
    if (!transport->last_command) return err("Старт LAN ещё не опубликован");
    json::Value& command = *transport->last_command;
    const double now = state.native_now();
    const json::Value* id = member(command, "command_id");
    const json::Value* action = member(command, "action");
    const json::Value* abort = member(command, "queue_abort");
    // An abort stored as an object ends the run for good: no later confirmation of this command
    // can pass.
    const bool current = std::isfinite(now) && id && id->is_string() && id->get_ref<const std::string&>() == run_id &&
                         action && native_group_plan::transport_auto_advance(*action) && !(abort && abort->is_object());
    if (!current) return err("Подтверждение относится к отменённому или другому запуску");
    // The first confirmation needs lead time, a renewal only an unexpired predecessor. One made at
    // 1000000 can be renewed at 1001499 but not at 1001500, and since the lapsed one stays in the
    // command, the run cannot be revived.
    if (const json::Value* previous = member(command, "confirmation"); previous && previous->is_object()) {
      const auto valid_until = native_group_plan::number_member(*previous, "validUntil");
      if (!valid_until || !(*valid_until > now)) {
        return err("Связь с группой потеряна. После подключения подготовьте сет-лист заново.");
      }
    } else {
      const auto execute_at = native_group_plan::number_member(*action, "executeAt");
      if (!execute_at || !(*execute_at - now >= 200)) return err("Подтверждение общего запуска опоздало");
    }
    const json::Value* queue = member(*action, "queue");
    const json::Value* plan_id = queue ? member(*queue, "id") : nullptr;
    confirmation = {{"type", "start_confirmed"}, {"runId", std::string(run_id)}};
    confirmation["planId"] = plan_id ? *plan_id : json::Value(nullptr);
    confirmation["validUntil"] = json::number_or_null(now + kConfirmationValidityMs);
    {
      GW_TRY(auto participants, link->participants->lock_or("participant state poisoned"));
      confirmation["transition"] = confirmed_transition(*transport, *participants, now);
    }
    // Stored so that the next call finds validUntil, and so that a peer welcomed later receives it
    // with the command.
    command["confirmation"] = confirmation;
  }
  (void)link->broadcast.send(json::write(confirmation));
  // The sink only queues: the master's own group coordination hears the confirmation after this returns.
  if (link->sink) link->sink(std::move(confirmation));
  return {};
}

}  // namespace gw::local_session
