/*
 * Does the group's periodic work on a plain thread. A cycle checks under the state lock that there
 * is something left to watch, then, if it gets the operations lock, handles expired starts and the
 * prepared binding from one shared engine status, and last sends out the recorded queue failures.
 * Data is copied under the state lock, which is released before the engine, the exchange or a
 * transport is called, because those may take it themselves. State can change in these gaps, so
 * copies are checked against it again before the engine is told to fail a future.
 */
#include "native_group/group_worker.h"

#include <limits>
#include <utility>
#include <vector>

#include "base/log.h"
#include "native_group/group_json.h"
#include "native_group/plan/group_fields.h"
#include "native_group/queue_failure/queue_reports.h"
#include "native_group/queue_failures.h"

namespace gw::native_group {

namespace {

constexpr std::string_view kWorkerLogTarget = "app_lib::native_group";

using detail::member_or_null;
using native_group_plan::unsigned_member;

// An error from the engine and an answer without a true "accepted" both count as a refusal.
bool accepted(const Result<json::Value>& answer) {
  return answer && native_group_plan::true_member(*answer, "accepted");
}

// Takes the state lock itself, so the caller must have released it.
void record(NativeGroupState& group, const std::string& code, const QueueFailure& failure) {
  auto data = group.lock();
  record_queue_failure(*data, code, failure, std::nullopt);
}

// The engine status of the cycle, fetched at most once.
class CycleStatus {
 public:
  explicit CycleStatus(NativeGroupState& group) : group_(group) {}
  const json::Value* fetch() {
    if (!fetched_) {
      // Set before the call, so a failed request is not repeated within the cycle either; later
      // callers then get null.
      fetched_ = true;
      if (auto s = group_.audio("status")) status_ = std::move(s).value();
    }
    return status_ ? &*status_ : nullptr;
  }
  // Reads what fetch() left without asking the engine, so it may be called with the state lock
  // held.
  const json::Value* known() const { return status_ ? &*status_ : nullptr; }

 private:
  NativeGroupState& group_;
  bool fetched_ = false;
  std::optional<json::Value> status_;
};

// Works in three steps: look for an expired window, build the failures with the engine status,
// then settle them one by one. The first look spares the engine a status request in cycles where
// every window is still open.
void fail_expired_starts(NativeGroupState& group, CycleStatus& status) {
  bool any_expired = false;
  {
    auto data = group.lock();
    for (const auto& [code, window] : data->confirmation_windows) {
      if (window.is_expired(group.native_now())) {
        any_expired = true;
        break;
      }
    }
  }
  if (!any_expired) return;
  status.fetch();
  std::vector<ExpiredStart> items;
  {
    auto data = group.lock();
    items = expired_start_failures(*data, status.known(), *group.env().clock);
  }
  for (const ExpiredStart& item : items) {
    bool window_held = false;
    std::optional<GroupBinding> binding;
    {
      // The lock was free during the engine calls for earlier items, so this window may have been
      // removed or now belong to another run. Its failure is then recorded without touching the
      // engine, whose future may belong to the newer start.
      auto data = group.lock();
      auto window = data->confirmation_windows.find(item.code);
      window_held = window != data->confirmation_windows.end() && window->second.run_id == item.command_id;
      if (window_held) binding = binding_for_failure(*data, item.code, item.failure);
    }
    // A binding without a prepared generation has nothing on the engine to fail: the engine would refuse a
    // null generation on every cycle and the failure would never reach the group.
    if (!window_held || !binding || !binding->prepared_generation) {
      record(group, item.code, item.failure);
      continue;
    }
    // The failure is recorded once the engine has accepted it. After a refusal nothing is recorded
    // here, so a window that is still there is tried again on the next cycle.
    if (accepted(group.audio("failFuture",
                             {{"generation", *binding->prepared_generation}, {"planId", item.failure.planId}}))) {
      record(group, item.code, item.failure);
    }
  }
}

// The engine reports a set-list error on the prepared entry of the stored command: its failure.
std::optional<QueueFailure> setlist_error_failure(const json::Value& status, std::uint64_t generation,
                                                  const json::Value& message) {
  // A message without "action" or "queue" gives null here, and the lookups below then end in no
  // failure.
  const json::Value& queue = member_or_null(member_or_null(message, "action"), "queue");
  if (unsigned_member(status, "generation") != generation) return std::nullopt;
  if (member_or_null(status, "planId") != member_or_null(queue, "id")) return std::nullopt;
  const auto error = detail::text_member(status, "setlistError");
  if (!error || error->empty()) return std::nullopt;
  const auto i = unsigned_member(status, "entryIndex");
  const json::Value* entries = native_group_plan::member(queue, "entries");
  // The index comes from the engine and is checked against the stored queue before use: with three
  // entries, 2 is the last one that passes.
  if (!i || !entries || !entries->is_array() || *i >= entries->size()) return std::nullopt;
  const json::Value& entry = (*entries)[*i];
  if (member_or_null(status, "trackId") != member_or_null(entry, "trackId")) return std::nullopt;
  auto run_id = detail::command_id_of(message);
  auto plan_id = detail::text_member(status, "planId");
  auto entry_id = detail::text_member(entry, "entryId");
  // The comparisons above let two missing members pass as equal; requiring text here rejects those
  // cases.
  if (!run_id || !plan_id || !entry_id) return std::nullopt;
  QueueFailure failure{std::move(*run_id), std::move(*plan_id), std::move(*entry_id)};
  if (!group_queue_failure::failure_matches_command(failure, message)) return std::nullopt;
  return failure;
}

void watch_binding(NativeGroupState& group, CycleStatus& status) {
  std::optional<GroupBinding> binding;
  json::Value message;
  {
    auto data = group.lock();
    const auto& b = data->binding;
    // Both the generation and the command id are needed, and the stored message must still carry
    // that id; otherwise the binding was prepared for another command than the one now stored.
    if (!b || !b->prepared_generation || !b->prepared_command_id) return;
    auto stored = data->stored_messages.find(b->code);
    if (stored == data->stored_messages.end() || detail::command_id_of(stored->second) != b->prepared_command_id) {
      return;
    }
    binding = b;
    message = stored->second;
  }
  const json::Value* current = status.fetch();
  if (!current) return;
  // Runs on each cycle that has a status, before the set-list check, and with the state lock
  // released.
  if (const auto& exchange = group.env().report_transition_and_permit) exchange(group, *binding, message, *current);

  auto failure = setlist_error_failure(*current, *binding->prepared_generation, message);
  if (!failure) return;
  {
    // The stored command may have been replaced while the engine and the exchange ran, and a
    // failure of the old one must not cancel the future of the new one.
    auto data = group.lock();
    auto stored = data->stored_messages.find(binding->code);
    if (stored == data->stored_messages.end() ||
        !group_queue_failure::failure_matches_command(*failure, stored->second)) {
      return;
    }
  }
  if (accepted(
          group.audio("failFuture", {{"generation", *binding->prepared_generation}, {"planId", failure->planId}}))) {
    record(group, binding->code, *failure);
  }
}

}  // namespace

std::vector<ExpiredStart> expired_start_failures(const GroupData& data, const json::Value* status,
                                                 const clock::Clock& clock) {
  std::vector<ExpiredStart> items;
  for (const auto& [code, window] : data.confirmation_windows) {
    // The clock is passed in, so tests can fix the time.
    if (!window.is_expired(clock.native_now_ms())) continue;
    auto stored = data.stored_messages.find(code);
    if (stored == data.stored_messages.end()) continue;
    if (auto failure = command_queue_failure(stored->second, status)) {
      // The id is the window's own run, not the one in the stored message; fail_expired_starts
      // compares it later to see whether the window was replaced.
      items.push_back({code, window.run_id, std::move(*failure)});
    }
  }
  return items;
}

std::vector<FailureDelivery> undelivered_queue_failures(const GroupData& data) {
  std::vector<FailureDelivery> items;
  for (const auto& [kind, transport] : data.transports) {
    auto recorded = data.queue_failures.find(transport.code);
    // Looked up by the transport's code and filtered by its kind. Sending does not add to
    // reported_by, so a failure goes out again each cycle until that kind is listed there.
    if (recorded == data.queue_failures.end() || recorded->second.reported_by.contains(kind)) continue;
    items.push_back({kind, transport.endpoint, recorded->second.failure});
  }
  return items;
}

Result<std::uint64_t> parse_lan_lease(std::string_view lease) {
  if (!lease.empty() && lease.front() == '+') lease.remove_prefix(1);
  if (lease.empty()) return err("invalid LAN lease");
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (char c : lease) {
    if (c < '0' || c > '9') return err("invalid LAN lease");
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. For 18446744073709551616 the value so far is
    // 1844674407370955161 and the digit 6 gives a limit of 1844674407370955160, so it is refused;
    // a final 5 gives a limit equal to the value and passes.
    if (value > (max - digit) / 10) return err("invalid LAN lease");
    value = value * 10 + digit;
  }
  return value;
}

Status deliver_queue_failure(const NativeGroupState& group, const FailureDelivery& delivery) {
  if (delivery.kind == "lan") {
    GW_TRY(const std::uint64_t lease, parse_lan_lease(delivery.endpoint));
    if (!group.env().lan) return err("Подключение LAN закрыто");
    return group.env().lan->deliver_queue_failure(lease, delivery.failure);
  }
  if (delivery.kind == "ws") {
    if (!group.env().live) return err("Подключение WS закрыто");
    return group.env().live->enqueue_outgoing(delivery.endpoint,
                                              group_queue_failure::serialize_queue_failure(delivery.failure));
  }
  // Other kinds have no route here and end without an error, so the cycle logs nothing for them.
  return {};
}

bool run_group_worker_cycle(NativeGroupState& group) {
  {
    auto data = group.lock();
    if (data->transports.empty() && data->confirmation_windows.empty()) {
      // Cleared under the same lock as the check for emptiness, so code that adds a transport
      // under this lock cannot come between the two and find a flag of a worker that is about to
      // end.
      group.worker_running.store(false);
      return false;
    }
  }
  // Does not wait: while another job holds the operations lock, the engine checks are left to a
  // later cycle and the deliveries below still go out.
  if (auto operations = group.try_lock_operations()) {
    CycleStatus status(group);
    fail_expired_starts(group, status);
    watch_binding(group, status);
  }
  std::vector<FailureDelivery> items;
  {
    auto data = group.lock();
    items = undelivered_queue_failures(*data);
  }
  for (const FailureDelivery& item : items) {
    // One transport's failure is logged and the loop goes on, so it does not hold up the others.
    if (auto sent = deliver_queue_failure(group, item); !sent) {
      log::debug(kWorkerLogTarget, "native queue failure delivery: {}", sent.error_text());
    }
  }
  return true;
}

// The shared pointer keeps the group alive for as long as the loop runs. The first cycle comes
// before any sleep.
void run_group_worker(std::shared_ptr<NativeGroupState> group) {
  while (run_group_worker_cycle(*group)) group->sleep_for(group->env().timings.worker_cycle);
}

}  // namespace gw::native_group
