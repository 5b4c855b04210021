/*
 * Turns a failed preparation into one recorded failure per code and stops the automatic queue it
 * concerns. A failure found here goes through queue_failure_message; one from another member goes
 * through handle_queue_failure, directly or after handle_queue_abort has settled the stored
 * message, and then to abort_queue_blocking on the pool. These paths meet in record_queue_failure,
 * which checks the failure against the stored message again. The abort takes the operations lock
 * before the state lock and lets go of the state lock while it calls the audio engine, so what it
 * read earlier must be checked anew.
 */
#include "native_group/queue_failures.h"

#include <algorithm>
#include <utility>

#include "base/log.h"
#include "native_group/group_json.h"
#include "native_group/plan/group_fields.h"
#include "native_group/plan/plan_checks.h"
#include "native_group/queue_failure/queue_reports.h"

namespace gw::native_group {

const std::string_view kQueueAbortedText =
    "Автоматические переходы группы отменены из-за потери связи или отказа подготовки.";

namespace {

constexpr std::size_t kMaxAbandonedStarts = 128;
constexpr std::string_view kLogTarget = "app_lib::native_group";

using detail::member_or_null;
using native_group_plan::member;
using native_group_plan::unsigned_member;

// The binding is of `code` and its queue's "id" is the text `plan_id`.
bool binding_of(const GroupBinding& b, std::string_view code, std::string_view plan_id) {
  // A queue without a text "id" belongs to no plan, so such a binding is not matched even by an
  // empty plan id.
  const auto id = detail::text_member(b.queue, "id");
  return b.code == code && id && *id == plan_id;
}

}  // namespace

std::optional<QueueFailure> command_queue_failure(const json::Value& command, const json::Value* override_index_of) {
  const json::Value& action = member_or_null(command, "action");
  std::optional<std::uint64_t> index;
  // A status index that is missing, negative or fractional leaves this empty and the command's own
  // index is used: with the command at 2, a status of -1 or 2.5 gives entry 2.
  if (override_index_of) index = unsigned_member(*override_index_of, "entryIndex");
  if (!index) index = unsigned_member(action, "entryIndex");
  if (!index) return std::nullopt;
  auto run_id = detail::command_id_of(command);
  const json::Value& queue = member_or_null(action, "queue");
  auto plan_id = detail::text_member(queue, "id");
  const json::Value* entries = member(queue, "entries");
  // The index is compared with the size before it is used: index 4 of four entries gives no
  // failure.
  if (!run_id || !plan_id || !entries || !entries->is_array() || *index >= entries->size()) return std::nullopt;
  auto entry_id = detail::text_member((*entries)[*index], "entryId");
  if (!entry_id) return std::nullopt;
  QueueFailure failure{std::move(*run_id), std::move(*plan_id), std::move(*entry_id)};
  // Applies the length limits, the automatic queue condition and the position rule. A status at
  // entry 1 under a command at entry 2 ends here, since entry 1 is no longer ahead.
  if (!group_queue_failure::failure_matches_command(failure, command)) return std::nullopt;
  return failure;
}

void remember_recent_registration(GroupData& data, std::string_view code, std::string_view command_id) {
  auto& starts = data.abandoned_starts;
  const bool known = std::any_of(starts.begin(), starts.end(),
                                 [&](const auto& p) { return p.first == code && p.second == command_id; });
  // A known pair keeps its place and is not moved to the back, so a repeat does not make it newer.
  if (known) return;
  starts.emplace_back(std::string(code), std::string(command_id));
  while (starts.size() > kMaxAbandonedStarts) starts.pop_front();
}

void record_queue_failure(GroupData& data, const std::string& code, QueueFailure failure,
                          std::optional<std::string_view> kind) {
  auto message = data.stored_messages.find(code);
  // Returning before any change means a failure of another run or plan cannot stop the present
  // start or raise the sequence.
  if (message == data.stored_messages.end() ||
      !group_queue_failure::failure_matches_command(failure, message->second)) {
    return;
  }
  // Copied first because the next statement moves from the failure even when the code already has
  // a record, and the plan id is needed for the bindings below.
  const std::string plan_id = failure.planId;
  // try_emplace leaves an existing record as it is, so a second failure of the code adds only its
  // kind, not its entry.
  auto [record, added] = data.queue_failures.try_emplace(code, RecordedQueueFailure{std::move(failure), {}});
  if (kind) record->second.reported_by.emplace(*kind);
  // Dropped whatever code it was scheduled for.
  data.scheduled_command.reset();
  if (auto window = data.confirmation_windows.find(code); window != data.confirmation_windows.end()) {
    // The run id is copied before the erase, which destroys the window it lives in.
    const std::string run_id = window->second.run_id;
    data.confirmation_windows.erase(window);
    remember_recent_registration(data, code, run_id);
  }
  // Raised for repeated failures too. Work that noted the earlier value then gets false from
  // reset_count_matches and can tell it has been overtaken.
  ++data.command_sequence;
  // The current binding stays and loses only its generation, so check_start_binding refuses it
  // from now on. The previous binding of the same code and plan is dropped whole, whichever run it
  // was prepared for.
  if (data.binding && binding_of(*data.binding, code, plan_id)) data.binding->prepared_generation.reset();
  if (data.previous_binding && binding_of(*data.previous_binding, code, plan_id)) data.previous_binding.reset();
}

std::optional<GroupBinding> binding_for_failure(const GroupData& data, std::string_view code,
                                                const QueueFailure& failure) {
  // The run is not compared for the current binding; code and plan are enough. The previous one
  // must also name the failure's run, and one without a command id is passed over.
  if (data.binding && binding_of(*data.binding, code, failure.planId)) return data.binding;
  const auto& previous = data.previous_binding;
  if (previous && binding_of(*previous, code, failure.planId) && previous->prepared_command_id &&
      *previous->prepared_command_id == failure.runId) {
    return previous;
  }
  return std::nullopt;
}

bool reset_count_matches(NativeGroupState& group, std::uint64_t sequence) {
  // The lock lasts for this expression only, so the answer describes that moment; work may start
  // right after it.
  return group.lock()->command_sequence == sequence;
}

bool check_start_binding(NativeGroupState& group, std::string_view code, const json::Value& queue) {
  auto data = group.lock();
  const auto& b = data->binding;
  const bool bound = b.has_value();
  // Each condition is kept in its own variable so the warning can show which one failed. Testing
  // `bound` first keeps the empty optional from being dereferenced.
  const bool room_match = bound && b->code == code;
  const bool plan_match = bound && native_group_plan::queue_plan_matches(b->queue, queue);
  const bool registered = bound && b->prepared_generation.has_value();
  if (bound && room_match && plan_match && registered) return true;
  log::warn(kLogTarget, "native group start not ready: binding={}, room_match={}, plan_match={}, registered={}", bound,
            room_match, plan_match, registered);
  return false;
}

void adopt_bluetooth_binding(GroupData& data, std::string_view kind, std::string_view code, const json::Value& action) {
  if (kind != "bluetooth" || data.binding || !data.pending_binding) return;
  const auto type = detail::text_member(action, "type");
  const json::Value* playing = member(action, "playing");
  // "playing" must be a real boolean false; a missing or other value is not read as a stop.
  if (!type || *type != "transport" || !playing || !playing->is_boolean() || playing->get<bool>()) return;
  if (native_group_plan::true_member(member_or_null(action, "queue"), "autoAdvance")) return;
  const auto& [key, pending] = *data.pending_binding;
  // The pending binding has to belong to the registration in force as well as to the code, so one
  // left from another registration is not promoted.
  if (!data.registration_key || *data.registration_key != key || pending.code != code) return;
  GroupBinding promoted = std::move(data.pending_binding->second);
  // Without a command id the promoted binding is no longer tied to the run it was prepared for.
  promoted.prepared_command_id.reset();
  // Moving out of the binding does not empty the optional, so it is reset explicitly. `key` and
  // `pending` refer into it and must not be used after this.
  data.pending_binding.reset();
  data.binding = std::move(promoted);
}

std::optional<json::Value> queue_failure_message(GroupData& data, const std::string& code, const json::Value& command) {
  if (!native_group_plan::transport_auto_advance(member_or_null(command, "action"))) return std::nullopt;
  auto failure = command_queue_failure(command);
  if (!failure) return std::nullopt;
  auto stored = data.stored_messages.find(code);
  // The command at hand may differ from the stored one, so the failure must match both before a
  // message is given.
  if (stored == data.stored_messages.end() || !group_queue_failure::failure_matches_command(*failure, stored->second)) {
    return std::nullopt;
  }
  // Recorded without a kind, so the same failure coming in later over a transport still counts as
  // the first from that kind and is relayed.
  record_queue_failure(data, code, *failure, std::nullopt);
  json::Value message = group_queue_failure::serialize_queue_failure(*failure);
  // Replaces the "queue_failure" that the serializer wrote; the three ids stay.
  message["type"] = "queue_aborted";
  message["message"] = std::string(kQueueAbortedText);
  return message;
}

void handle_queue_failure(NativeGroupState& group, std::string kind, std::string endpoint, json::Value message,
                          JsonCallback relay) {
  // Must be read before the message is moved into the job below. A message that does not read as a
  // failure is dropped without a job.
  auto failure = QueueFailure::from_value(message);
  if (!failure) return;
  QueueAbortJob job{std::move(kind), std::move(endpoint), std::move(relay), std::move(message),
                    std::move(failure).value()};
  // The shared pointer keeps the group alive until the job has run. The lambda is mutable so the
  // job can be moved on instead of copied.
  group.spawn_job([state = group.shared_from_this(), job = std::move(job)]() mutable {
    abort_queue_blocking(*state, std::move(job));
  });
}

void handle_queue_abort(NativeGroupState& group, std::string kind, std::string endpoint, const json::Value& command,
                        JsonCallback relay) {
  json::Value notice = member_or_null(command, "queue_abort");
  auto failure = QueueFailure::from_value(notice);
  if (!failure || !group_queue_failure::failure_matches_command(*failure, command)) return;
  {
    // Checking the endpoint and storing the command under one lock keeps another thread from
    // changing the transport in between. The block ends before the job is spawned.
    auto data = group.lock();
    auto transport = data->transports.find(kind);
    if (transport == data->transports.end() || transport->second.endpoint != endpoint) return;
    const std::string code = transport->second.code;
    auto& log = data->cancelled_starts[code];
    // A run that is not admitted does not replace the stored message, but its abort goes on if the
    // failure fits what is stored already.
    if (log.admit(failure->runId, member_or_null(command, "action"))) {
      data->stored_messages[code] = command;
    } else {
      auto stored = data->stored_messages.find(code);
      if (stored == data->stored_messages.end() ||
          !group_queue_failure::failure_matches_command(*failure, stored->second)) {
        return;
      }
    }
  }
  handle_queue_failure(group, std::move(kind), std::move(endpoint), std::move(notice), std::move(relay));
}

namespace {

// The transport still carries the job's kind and endpoint and the failure still belongs to the stored
// message of its code; gives that code.
std::optional<std::string> abort_source(const GroupData& data, const QueueAbortJob& job) {
  auto transport = data.transports.find(job.kind);
  if (transport == data.transports.end() || transport->second.endpoint != job.endpoint) return std::nullopt;
  auto stored = data.stored_messages.find(transport->second.code);
  if (stored == data.stored_messages.end() ||
      !group_queue_failure::failure_matches_command(job.failure, stored->second)) {
    return std::nullopt;
  }
  return transport->second.code;
}

}  // namespace

void abort_queue_blocking(NativeGroupState& group, QueueAbortJob job) {
  // Held to the end, across the engine call and the relay, so work that takes the same lock waits
  // for the whole abort.
  auto operations = group.lock_operations();
  std::optional<GroupBinding> binding;
  {
    auto data = group.lock();
    auto code = abort_source(*data, job);
    if (!code) return;
    binding = binding_for_failure(*data, *code, job.failure);
  }
  // Without a prepared generation there is nothing to name to the engine, and the failure is
  // recorded without calling it.
  if (binding && binding->prepared_generation) {
    auto answer =
        group.audio("failFuture", {{"generation", *binding->prepared_generation}, {"planId", job.failure.planId}});
    // Whatever it says about acceptance, the engine was reached: the failure counts.
    if (!answer) {
      log::warn(kLogTarget, "native queue abort could not reach the audio engine: {}", answer.error_text());
      return;
    }
  }
  bool relay = false;
  {
    auto data = group.lock();
    // The state lock was free during the engine call, so the transport or the stored message may
    // have changed. The code is looked up again instead of being reused.
    auto code = abort_source(*data, job);
    if (!code) return;
    auto recorded = data->queue_failures.find(*code);
    // Must be worked out before recording, which adds the kind and would make this false each
    // time.
    relay = recorded == data->queue_failures.end() || !recorded->second.reported_by.contains(job.kind);
    record_queue_failure(*data, *code, job.failure, job.kind);
  }
  // Called after the state lock is released, so the callback may take that lock itself.
  if (relay && job.relay) job.relay(std::move(job.message));
}

}  // namespace gw::native_group
