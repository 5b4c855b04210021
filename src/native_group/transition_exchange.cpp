/*
 * One pass copies the room's transports and the agreed transition under the group lock, releases
 * it, and only then talks to the links and the engine. The report follows from the engine's
 * status, the permit from the participants' confirmations, so either can go out without the other.
 * Both need a confirmed, unexpired window that belongs to the command at hand. Confirmations carry
 * native time while the engine has a clock of its own, so the permit's validity is converted just
 * before it is handed over.
 */
#include "native_group/transition_exchange.h"

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "native_group/group_json.h"
#include "native_group/group_worker.h"
#include "native_group/plan/group_fields.h"
#include "native_group/queue_failure/queue_reports.h"

namespace gw::native_group {

namespace {

constexpr std::string_view kTransitionLogTarget = "app_lib::native_group";
// Participants' instants for one transition may differ this much.
constexpr double kInstantToleranceMs = 100;

using detail::member_or_null;
using native_group_plan::unsigned_member;

// A missing list or an index past its end gives the null value, so callers can look up members
// without a range check. Otherwise the reference points into plan, which must outlive it.
const json::Value& entry_at(const json::Value& plan, std::uint64_t index) {
  const json::Value* entries = native_group_plan::member(plan, "entries");
  if (!entries || !entries->is_array() || index >= entries->size()) return detail::null_value();
  return (*entries)[index];
}

bool non_empty_text(const json::Value& v, std::string_view key) {
  auto t = detail::text_member(v, key);
  return t && !t->empty();
}

// A kind other than "ws" and "lan" has no path for this report and counts as success with nothing
// sent. Only the WS message gets a "type".
Status send_report(const NativeGroupState& group, const std::string& kind, const std::string& endpoint,
                   const TransitionReady& report) {
  if (kind == "ws") {
    if (!group.env().live) return err("Подключение WS закрыто");
    json::Value message = report.to_value();
    message["type"] = "transition_ready";
    return group.env().live->enqueue_outgoing(endpoint, message);
  }
  if (kind == "lan") {
    // The endpoint text is turned back into an operation number first, so a malformed one fails
    // with the parser's error even when no LAN link is set.
    auto lease = parse_lan_lease(endpoint);
    if (!lease) return std::move(lease).error();
    if (!group.env().lan) return err("LAN закрыт");
    return group.env().lan->send_transition_ready(*lease, report);
  }
  return {};
}

}  // namespace

// The first required participant is the reference, and the others are compared with it, not with
// one another. With a reference at 1000, instants of 900 and 1100 both pass although they lie 200
// ms apart. The returned permit is the reference's own, not an average.
std::optional<AgreedTransition> agreed_transition(const group_confirmation::GroupConfirmationWindow& window) {
  if (window.required.empty() || window.permits.empty()) return std::nullopt;
  auto reference = window.permits.find(window.required.front());
  if (reference == window.permits.end()) return std::nullopt;
  const Permit& ref = reference->second;
  // The reference goes through the loop as well, which is how a reference instant that is not
  // finite gets refused.
  for (const std::string& key : window.required) {
    auto p = window.permits.find(key);
    if (p == window.permits.end() || p->second.entryId != ref.entryId || p->second.entryIndex != ref.entryIndex ||
        !std::isfinite(p->second.executeAt) ||
        !(std::abs(p->second.executeAt - ref.executeAt) <= kInstantToleranceMs)) {
      return std::nullopt;
    }
  }
  // The smallest validity among the required participants wins: 5000 and 4200 give 4200. A missing
  // or NaN validity is skipped rather than refused, so one usable value is enough; with none there
  // is no agreement.
  std::optional<double> valid_until;
  for (const std::string& key : window.required) {
    auto v = window.confirmations.find(key);
    if (v == window.confirmations.end() || std::isnan(v->second)) continue;
    if (!valid_until || v->second < *valid_until) valid_until = v->second;
  }
  if (!valid_until) return std::nullopt;
  return AgreedTransition{ref, *valid_until};
}

std::optional<TransitionReady> transition_report(const GroupBinding& binding, const json::Value& message,
                                                 const json::Value& status) {
  const json::Value& plan_id = member_or_null(binding.queue, "id");
  // The first test matters because two absent generations would compare equal, and a binding that
  // was never prepared would pass.
  if (!binding.prepared_generation || unsigned_member(status, "generation") != binding.prepared_generation) {
    return std::nullopt;
  }
  if (member_or_null(status, "planId") != plan_id) return std::nullopt;
  if (native_group_plan::true_member(status, "preparing") || non_empty_text(status, "setlistError") ||
      non_empty_text(status, "error")) {
    return std::nullopt;
  }
  if (!native_group_plan::transport_auto_advance(member_or_null(message, "action"))) return std::nullopt;
  const auto current = unsigned_member(status, "entryIndex");
  if (!current) return std::nullopt;
  if (member_or_null(status, "trackId") != member_or_null(entry_at(binding.queue, *current), "trackId")) {
    return std::nullopt;
  }
  // The target is the current entry unless the next one is already prepared. Standing on 3 with 4
  // prepared gives 4, with 2 prepared gives 3, and with 5 prepared gives no report. While a
  // transition is pending the prepared index is ignored and the current entry is reported.
  std::uint64_t target = *current;
  if (!native_group_plan::true_member(status, "transitionPending")) {
    if (const auto prepared = unsigned_member(status, "preparedEntryIndex")) {
      // The increment stops at the largest value, since wrapping to 0 would make a valid prepared
      // index look too far ahead.
      const std::uint64_t next = *current == std::numeric_limits<std::uint64_t>::max() ? *current : *current + 1;
      if (*prepared > next) return std::nullopt;
      target = std::max(*current, *prepared);
    }
  }
  auto run_id = detail::command_id_of(message);
  auto plan = detail::text_member(binding.queue, "id");
  auto entry_id = detail::text_member(entry_at(binding.queue, target), "entryId");
  if (!run_id || !plan || !entry_id) return std::nullopt;
  TransitionReady report{std::move(*run_id), std::move(*plan), std::move(*entry_id), target};
  // The checks above compare the engine with the binding; this one holds the finished report
  // against the command itself.
  if (!group_queue_failure::transition_matches_command(report, message)) return std::nullopt;
  return report;
}

void report_transition_and_permit(NativeGroupState& group, const GroupBinding& binding, const json::Value& message,
                                  const json::Value& status) {
  const double now = group.native_now();
  std::vector<std::pair<std::string, std::string>> transports;
  std::optional<AgreedTransition> agreed;
  {
    auto data = group.lock();
    auto window = data->confirmation_windows.find(binding.code);
    const auto command_id = detail::command_id_of(message);
    // Leaving here skips both the report and the permit. The run id comparison keeps a window
    // opened for another command from approving this one.
    if (window == data->confirmation_windows.end() || !command_id || *command_id != window->second.run_id ||
        !window->second.confirmed || window->second.is_expired(now)) {
      return;
    }
    // Kind and endpoint are copied so that the sends below run without the group lock, as the link
    // interfaces require.
    for (const auto& [kind, transport] : data->transports) {
      if (transport.code == binding.code) transports.emplace_back(kind, transport.endpoint);
    }
    agreed = agreed_transition(window->second);
  }

  if (auto report = transition_report(binding, message, status)) {
    for (const auto& [kind, endpoint] : transports) {
      // A failed send is only logged, so one broken transport holds back neither the others nor
      // the permit.
      if (Status sent = send_report(group, kind, endpoint, *report); !sent) {
        log::debug(kTransitionLogTarget, "group transition report: {}", sent.error_text());
      }
    }
  }

  if (!agreed || !binding.prepared_generation) return;
  const auto projected = native_group_plan::projected_entry_start_ms(message, agreed->permit.entryIndex);
  // The agreed instant must also fit the start this member computes from its own command, within
  // the same 100 ms. The negated comparison refuses NaN too.
  if (!projected || !(std::abs(*projected - agreed->permit.executeAt) <= kInstantToleranceMs)) return;
  // The same index can hold another entry in this member's queue, so the ids have to agree as
  // well.
  const auto entry_id = detail::text_member(entry_at(binding.queue, agreed->permit.entryIndex), "entryId");
  if (!entry_id || *entry_id != agreed->permit.entryId) return;
  const double t0 = group.native_now();
  auto clock = group.audio("clock");
  const double t1 = group.native_now();
  if (!clock) return;
  const auto engine_now = native_group_plan::number_member(*clock, "nowMs");
  if (!engine_now) return;
  // The engine's reading is taken to belong to the middle of the call. With t0 9990, t1 10010 and
  // an engine time of 250, a native validity of 11000 becomes 11000 + 250 - 10000 = 1250.
  const double valid_until = agreed->valid_until + *engine_now - (t0 + t1) * 0.5;
  // An infinite validity is passed as null, because JSON has no number for it.
  json::Value permit = {{"entryIndex", agreed->permit.entryIndex},
                        {"generation", *binding.prepared_generation},
                        {"planId", member_or_null(binding.queue, "id")},
                        {"validUntil", std::isfinite(valid_until) ? json::Value(valid_until) : json::Value()}};
  (void)group.audio("permitNext", std::move(permit));
}

}  // namespace gw::native_group
