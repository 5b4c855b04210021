/*
 * Attaching or removing a transport changes the group's shared state under its lock, and what has
 * to reach the engine is collected there and started as a job or task once the lock is released. A
 * change that invalidates the current command also raises command_sequence, so that work begun
 * earlier can notice it is out of date. Jobs that drive the engine take the operations lock first
 * and the group lock inside it; that order must be kept to avoid a deadlock. Each attach also
 * makes sure the worker thread is running.
 */
#include "native_group/transports.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "base/log.h"
#include "base/thread.h"
#include "native_group/group_json.h"
#include "native_group/group_worker.h"
#include "native_group/plan/group_fields.h"
#include "native_group/queue_failures.h"

namespace gw::native_group {

namespace {

using detail::member_or_null;

// Two bindings are the same here when their prepared generations agree (both absent counts).
bool same_binding(const GroupBinding& a, const GroupBinding& b) {
  // Queue, room and command id are not compared.
  return a.prepared_generation == b.prepared_generation;
}

void start_worker(NativeGroupState& group) {
  // The exchange lets one caller through; the others see the flag already set and leave.
  if (group.worker_running.exchange(true)) return;
  auto thread = spawn_thread({}, [state = group.shared_from_this()] { run_group_worker(state); });
  if (!thread) {
    // The flag is already set here, so simply returning would leave the group without a worker
    // while later calls believe there is one. The process is ended instead.
    log::error("app_lib::native_group", "{}", thread.error_text());
    std::abort();
  }
  thread->detach();
}

}  // namespace

// Registers the transport, or replaces the one of the same kind. A change that breaks the current
// binding clears the state tied to it, and a binding that had a confirmation window is then failed
// in the engine.
void attach_transport(NativeGroupState& group, std::string_view kind, std::string_view endpoint,
                      std::string_view code) {
  std::optional<GroupBinding> to_fail;
  {
    auto data = group.lock();
    if (kind != "bluetooth") data->pending_binding.reset();

    // Set only when the current binding has a confirmation window. The copy takes the window's run
    // id, which fail_prepared_future later compares with the stored command.
    std::optional<GroupBinding> candidate;
    if (data->binding) {
      if (auto window = data->confirmation_windows.find(data->binding->code);
          window != data->confirmation_windows.end()) {
        candidate = data->binding;
        candidate->prepared_command_id = window->second.run_id;
      }
    }

    // This has to be asked before the insertion below, which would make the code carried in every
    // case. A room that no transport carried starts with an empty log of cancelled starts.
    const bool code_carried = std::any_of(data->transports.begin(), data->transports.end(),
                                          [&](const auto& t) { return t.second.code == code; });
    if (!code_carried) data->cancelled_starts.insert_or_assign(std::string(code), CancelledStartLog{});

    auto existing = data->transports.find(kind);
    bool reset = false;
    if (candidate) {
      // With a window open, only an exact repeat of the registration leaves things alone. Adding a
      // second kind of transport for the same room therefore resets, since there is no existing
      // entry to match.
      const bool unchanged = existing != data->transports.end() && existing->second.endpoint == endpoint &&
                             existing->second.code == code && data->binding->code == code;
      if (!unchanged) {
        remember_recent_registration(*data, data->binding->code, *candidate->prepared_command_id);
        reset = true;
      }
    } else {
      // Without a window a new kind for the same room is harmless. Only a changed endpoint of the
      // same kind or a binding to another room resets.
      reset = (existing != data->transports.end() && existing->second.endpoint != endpoint) ||
              (data->binding && data->binding->code != code);
    }

    if (reset) {
      if (data->binding) data->previous_binding = std::move(data->binding);
      // Moving from an optional leaves it engaged, so it has to be emptied explicitly.
      data->binding.reset();
      data->stored_messages.erase(std::string(code));
      data->queue_failures.erase(std::string(code));
      data->scheduled_command.reset();
      data->confirmation_windows.clear();
      data->received_confirmations.clear();
      ++data->command_sequence;
    }

    // Placed after the comparisons above, which still need the old endpoint and code.
    data->transports.insert_or_assign(std::string(kind), RegisteredTransport{std::string(endpoint), std::string(code)});

    // Counted with the new registration in place. If the only transport of room A moves to room B,
    // A's entries go; if another transport still carries A, they stay.
    std::set<std::string> carried;
    for (const auto& [k, t] : data->transports) carried.insert(t.code);
    std::erase_if(data->cancelled_starts, [&](const auto& e) { return !carried.contains(e.first); });
    std::erase_if(data->stored_messages, [&](const auto& e) { return !carried.contains(e.first); });
    std::erase_if(data->queue_failures, [&](const auto& e) { return !carried.contains(e.first); });

    // After a reset the binding is empty and the candidate is failed; after an exact repeat the
    // generations agree and nothing happens.
    if (candidate && (!data->binding || !same_binding(*data->binding, *candidate))) to_fail = std::move(candidate);
  }
  if (to_fail) spawn_accept_command(group, std::move(*to_fail));
  start_worker(group);
}

// The operation number in decimal serves as the endpoint, so a new operation looks like a changed
// endpoint to attach_transport.
void attach_lan_transport(NativeGroupState& group, std::uint64_t operation, std::string_view code) {
  attach_transport(group, "lan", std::to_string(operation), code);
}

void unregister_transport(NativeGroupState& group, std::string_view kind, std::string_view endpoint) {
  std::optional<GroupBinding> binding_copy;
  std::optional<ScheduledCommand> stop;
  std::string code;
  {
    auto data = group.lock();
    auto transport = data->transports.find(kind);
    // The endpoint must match, so a late removal cannot hit a successor: once "s2" has replaced
    // "s1", unregistering "s1" does nothing.
    if (transport == data->transports.end() || transport->second.endpoint != endpoint) return;
    // Copied now, because the erase below destroys the registration it is read from.
    code = transport->second.code;
    auto window = data->confirmation_windows.find(code);
    if (window != data->confirmation_windows.end() && data->binding && data->binding->code == code) {
      binding_copy = data->binding;
      binding_copy->prepared_command_id = window->second.run_id;
    }
    const double now = group.native_now();
    const std::string participant = participant_id(kind, endpoint);
    data->transports.erase(transport);
    data->received_confirmations.erase(participant);
    if (window != data->confirmation_windows.end()) {
      const auto& required = window->second.required;
      // The window expires only if the leaving participant was required. Its run is remembered
      // either way.
      if (std::find(required.begin(), required.end(), participant) != required.end()) window->second.expired = true;
      remember_recent_registration(*data, code, window->second.run_id);
    }
    if (data->scheduled_command && data->scheduled_command->code == code) {
      ScheduledCommand taken = std::move(*data->scheduled_command);
      data->scheduled_command.reset();
      const auto execute_at = native_group_plan::number_member(taken.action, "executeAt");
      // Only a start still in the future needs a stop. At 10000, one planned for 10500 is handed
      // on, while one for 9900 is just dropped from the schedule.
      if (execute_at && *execute_at > now) stop = std::move(taken);
    }
    ++data->command_sequence;
  }
  if (binding_copy) spawn_accept_command(group, std::move(*binding_copy));
  if (stop) {
    // The withdrawn start is turned into a stop: the same action with playing off, naming the
    // command it cancels.
    json::Value action = std::move(stop->action);
    if (action.is_object()) {
      action["playing"] = false;
      action["cancelledStart"] = stop->command_id;
    }
    disconnect_stop_task(group, std::move(code), std::move(action));
  }
}

// The job owns a reference to the group and its own copy of the binding, so later changes to the
// shared state do not alter what it fails.
void spawn_accept_command(NativeGroupState& group, GroupBinding binding) {
  group.spawn_job(
      [state = group.shared_from_this(), binding = std::move(binding)] { fail_prepared_future(*state, binding); });
}

// Asks the engine to fail the prepared generation and records a queue failure only if it accepts.
// The operations lock is held throughout, the group lock only after the engine has answered.
void fail_prepared_future(NativeGroupState& group, const GroupBinding& binding) {
  auto operations = group.lock_operations();
  if (!binding.prepared_generation) return;
  auto answer = group.audio(
      "failFuture", {{"generation", *binding.prepared_generation}, {"planId", member_or_null(binding.queue, "id")}});
  if (!answer || !native_group_plan::true_member(*answer, "accepted")) return;
  auto data = group.lock();
  auto stored = data->stored_messages.find(binding.code);
  if (stored == data->stored_messages.end()) return;
  const auto command_id = detail::command_id_of(stored->second);
  // The room's stored command may have been replaced since the copy was made, and a failure must
  // not be charged to the newer one.
  if (command_id != binding.prepared_command_id) return;
  if (auto failure = command_queue_failure(stored->second)) {
    record_queue_failure(*data, binding.code, std::move(*failure), std::nullopt);
  }
}

// A status that could not be read, or a binding without a generation, counts as held, so that in
// doubt the stop goes ahead.
bool engine_holds_binding(const GroupBinding& binding, const Result<json::Value>& status) {
  if (!status || !binding.prepared_generation) return true;
  return member_or_null(*status, "planId") == member_or_null(binding.queue, "id") &&
         native_group_plan::unsigned_member(*status, "generation") == binding.prepared_generation;
}

void stop_engine_after_disconnect(NativeGroupState& group, const GroupBinding& binding, std::uint64_t sequence) {
  auto operations = group.lock_operations();
  // Checked under the operations lock, right before the engine is touched: if the sequence no
  // longer fits, the engine is left alone.
  if (!reset_count_matches(group, sequence)) return;
  if (!engine_holds_binding(binding, group.audio("status"))) return;
  // The cancel follows only a successful pause.
  if (group.audio("pause")) (void)group.audio("cancel");
}

// The parameters are taken by value, since the coroutine can outlive its caller's arguments.
rt::Task<void> stop_after_disconnect(std::shared_ptr<NativeGroupState> group, std::string code, std::string command_id,
                                     json::Value transport) {
  std::optional<GroupBinding> copy;
  std::uint64_t sequence = 0;
  {
    auto data = group->lock();
    if (!data->cancelled_starts[code].admit(command_id, transport)) co_return;
    const auto& b = data->binding;
    // The stop applies only while the group is still bound to the same room and the same plan as
    // the withdrawn action.
    if (!b || b->code != code ||
        member_or_null(b->queue, "id") != member_or_null(member_or_null(transport, "queue"), "id")) {
      co_return;
    }
    // Copied before the generation is cleared below: engine_holds_binding needs it, and without
    // one it would answer true for whatever the engine is playing.
    copy = b;
    sequence = ++data->command_sequence;
    data->scheduled_command.reset();
    data->confirmation_windows.erase(code);
    data->binding->prepared_generation.reset();
  }
  // What the job answers, and its failure, change nothing here.
  (void)co_await group->runtime().run_blocking(
      [group, copy = std::move(*copy), sequence] { stop_engine_after_disconnect(*group, copy, sequence); });
}

void disconnect_stop_task(NativeGroupState& group, std::string code, json::Value transport) {
  const double now = group.native_now();
  // The range is tested before the cast, because converting NaN, a negative value or one beyond 64
  // bits is undefined. A time of 10000.7 gives the command id "disconnect-10000"; an unusable one
  // gives "disconnect-0".
  const std::uint64_t whole_ms = std::isfinite(now) && now > 0 && now < 1.8e19 ? static_cast<std::uint64_t>(now) : 0;
  group.spawn_task(stop_after_disconnect(group.shared_from_this(), std::move(code),
                                         "disconnect-" + std::to_string(whole_ms), std::move(transport)));
}

}  // namespace gw::native_group
