/*
 * Routes the events of one LAN session into the group start and the native group state, or on to
 * the event emitter. An event is dropped first if it is not an object or its operation is no
 * longer current; connection and participant changes then update the running starts and the
 * transport. Confirmations, queue failures, queue aborts and natively clocked commands go to their
 * own handlers and end there, while the rest is emitted as a local session event.
 */
#include "native_start/session_handler.h"

#include <utility>

#include "base/log.h"
#include "native_group/confirmation.h"
#include "native_group/plan/group_fields.h"
#include "native_group/queue_failures.h"
#include "native_group/transports.h"
#include "native_start/start_attempts.h"

namespace gw::native_start {

namespace {

constexpr std::string_view kHandlerLogTarget = "app_lib::native_start";

bool type_is(const json::Value& event, std::string_view type) {
  const json::Value* t = native_group_plan::member(event, "type");
  return t && t->is_string() && t->get_ref<const std::string&>() == type;
}

}  // namespace

void handle_session_message(const SessionHandler& h, json::Value event) {
  auto group = h.group.lock();
  auto start = h.start.lock();
  if (!group || !start) return;
  if (!event.is_object()) {
    log::warn(kHandlerLogTarget, "local session event dropped: not an object");
    return;
  }
  if (!group->env().lan || group->env().lan->current_operation() != h.operation) return;

  event["operation"] = h.operation;
  event.erase("native_applied");
  // Both marks are taken out on arrival, so no later branch or listener reads a value that came
  // with the event.
  if (auto action = event.find("action"); action != event.end() && action->is_object()) {
    action->erase("nativeApplied");
  }

  const bool lost = type_is(event, "disconnected") || type_is(event, "reconnecting");
  // Starts are cancelled before the transport is unregistered below. Status events do not return
  // early, so they are also relayed at the end.
  if (lost) cancel_lan_starts(*start, h.operation);
  if (type_is(event, "participants")) {
    const json::Value* participants = native_group_plan::member(event, "participants");
    recheck_lan_starts(*start, h.operation, participants ? *participants : json::Value());
  }
  if (type_is(event, "reconnected")) native_group::attach_transport(*group, "lan", h.lease, h.code);
  if (lost) native_group::unregister_transport(*group, "lan", h.lease);

  native_group::JsonCallback relay = [events = h.events](json::Value value) {
    if (events) events->emit_json(events::kLocalSession, value);
  };
  if (type_is(event, "start_confirmed")) {
    native_group::handle_confirmation(*group, "lan", h.lease, std::move(event));
    return;
  }
  if (type_is(event, "queue_aborted")) {
    native_group::handle_queue_failure(*group, "lan", h.lease, std::move(event), std::move(relay));
    return;
  }
  if (type_is(event, "command")) {
    const json::Value* abort = native_group_plan::member(event, "queue_abort");
    if (abort && abort->is_object()) {
      native_group::handle_queue_abort(*group, "lan", h.lease, event, std::move(relay));
      return;
    }
    const json::Value* native_clock = native_group_plan::member(event, "native_clock");
    // Only a boolean true counts: a command carrying 1 or a text here is relayed like a plain one.
    if (native_clock && native_clock->is_boolean() && native_clock->get<bool>()) {
      // Holds the group weakly, so a late ready report does not keep it alive and does nothing
      // once it is gone.
      native_group::JsonCallback ready = [weak = h.group, operation = h.operation](json::Value value) {
        auto g = weak.lock();
        if (g && g->env().lan) (void)g->env().lan->report_ready(operation, value);
      };
      const json::Value* action = native_group_plan::member(event, "action");
      // Copied before the event is moved into the call, since `action` points inside it.
      json::Value action_copy = action ? *action : json::Value();
      run_or_defer_group_command(
          *start, *group,
          {"lan", h.lease, std::move(event), std::move(action_copy), std::move(ready), std::move(relay)});
      return;
    }
  }
  relay(std::move(event));
}

std::function<void(json::Value)> session_message_handler(std::weak_ptr<NativeStartState> start,
                                                         std::weak_ptr<native_group::NativeGroupState> group,
                                                         std::shared_ptr<const EventEmitter> events,
                                                         std::uint64_t operation, std::string code) {
  // The lease is the operation number as text, so operation 5 gets lease "5". Copies of the
  // returned function share this one handler, which holds both states weakly.
  auto handler = std::make_shared<const SessionHandler>(SessionHandler{
      std::move(start), std::move(group), std::move(events), operation, std::to_string(operation), std::move(code)});
  return [handler](json::Value event) { handle_session_message(*handler, std::move(event)); };
}

}  // namespace gw::native_start
