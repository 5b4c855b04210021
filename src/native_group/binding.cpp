/*
 * Binds a set list running in the audio engine to a group connection, and stops it again when the
 * group is left. Both directions have an async part and a blocking part, because engine operations
 * may not run in tasks of the async runtime. Binding checks the plan first, then confirms under
 * the operations lock that the engine still plays that set list before storing the binding.
 * Unbinding takes the binding out first and then stops the engine if it still holds it. Where both
 * locks are taken, operations comes before data.
 */
#include "native_group/binding.h"

#include <algorithm>
#include <utility>

#include "native_group/catalog/local_catalog.h"
#include "native_group/group_json.h"
#include "native_group/plan/group_fields.h"
#include "native_group/plan/plan_checks.h"
#include "native_group/transports.h"

namespace gw::native_group {

namespace {

using detail::member_or_null;

// Folds two kinds of failure into one status: the job not completing, and the job completing with
// an error of its own.
template <class T>
Status job_outcome(rt::TaskResult<T> outcome) {
  if (!outcome.ok()) return err(outcome.error_text());
  return std::move(outcome).value();
}

}  // namespace

// Gives back the whole message only if its action names this queue. A missing message, a
// non-object, or one without action or queue gives nothing.
std::optional<json::Value> message_for_queue(const std::optional<json::Value>& message, const json::Value& queue) {
  if (!message || !message->is_object()) return std::nullopt;
  const json::Value* action = native_group_plan::member(*message, "action");
  const json::Value* message_queue = action ? native_group_plan::member(*action, "queue") : nullptr;
  if (!message_queue || !native_group_plan::queue_plan_matches(*message_queue, queue)) return std::nullopt;
  return message;
}

// Parameters are taken by value because the coroutine can outlive its caller's variables while
// suspended.
rt::Task<Status> bind_group(std::shared_ptr<NativeGroupState> group, std::string code, json::Value queue,
                            std::vector<json::Value> songs, std::uint64_t generation,
                            std::optional<std::vector<Resource>> catalog) {
  if (auto checked = native_group_plan::validate_group_resource_plan(queue, songs); !checked) co_return checked;
  auto merged = native_group_plan::register_catalog_resources(catalog ? std::move(*catalog) : std::vector<Resource>{},
                                                              queue, songs);
  if (!merged) co_return std::move(merged).error();
  // Capturing the shared pointer keeps the group alive until the job ends.
  co_return job_outcome(co_await group->runtime().run_blocking([group, code = std::move(code), songs = std::move(songs),
                                                                catalog = std::move(merged).value(),
                                                                queue = std::move(queue), generation]() mutable {
    return bind_group_blocking(*group, std::move(code), std::move(songs), std::move(catalog), std::move(queue),
                               generation);
  }));
}

Status bind_group_blocking(NativeGroupState& group, std::string code, std::vector<json::Value> songs,
                           std::vector<Resource> catalog, json::Value queue, std::uint64_t generation) {
  auto operations = group.lock_operations();
  GW_TRY(const json::Value status, group.audio("status"));
  // The engine may have moved to another set list while this job waited, so generation and plan id
  // are both compared.
  if (native_group_plan::unsigned_member(status, "generation") != generation ||
      member_or_null(status, "planId") != member_or_null(queue, "id")) {
    return err("native group registration changed");
  }
  auto data = group.lock();
  // The connection can also have closed meanwhile.
  const bool carried = std::any_of(data->transports.begin(), data->transports.end(),
                                   [&](const auto& t) { return t.second.code == code; });
  if (!carried) return err("native group connection is no longer active");
  std::optional<json::Value> stored;
  if (auto it = data->stored_messages.find(code); it != data->stored_messages.end()) stored = it->second;
  std::optional<std::string> command_id;
  // A stored message for another queue leaves the command id empty.
  if (auto message = message_for_queue(stored, queue)) command_id = detail::command_id_of(*message);
  data->previous_binding.reset();
  data->pending_binding.reset();
  data->binding = GroupBinding{generation,       std::move(code),
                               std::move(songs), std::move(command_id),
                               std::move(queue), std::make_shared<const std::vector<Resource>>(std::move(catalog))};
  return {};
}

rt::Task<Status> unbind_group(std::shared_ptr<NativeGroupState> group) {
  std::optional<GroupBinding> taken;
  {
    auto data = group->lock();
    ++data->command_sequence;
    data->scheduled_command.reset();
    data->confirmation_windows.clear();
    data->received_confirmations.clear();
    data->previous_binding.reset();
    data->pending_binding.reset();
    taken = std::move(data->binding);
    // Moving from an optional leaves it engaged with an emptied value, so it is reset explicitly.
    data->binding.reset();
  }
  // With nothing bound the engine is left alone.
  if (!taken) co_return Status{};
  co_return job_outcome(co_await group->runtime().run_blocking(
      [group, binding = std::move(*taken)] { return unbind_group_blocking(*group, binding); }));
}

Status unbind_group_blocking(NativeGroupState& group, const GroupBinding& binding) {
  auto operations = group.lock_operations();
  // Playback that no longer belongs to this binding must not be stopped.
  if (!engine_holds_binding(binding, group.audio("status"))) return {};
  GW_TRY_STATUS(group.audio("pause"));
  GW_TRY_STATUS(group.audio("cancel"));
  return {};
}

}  // namespace gw::native_group
