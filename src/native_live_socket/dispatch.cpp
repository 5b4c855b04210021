/*
 * Handles the room's messages along two paths. dispatch_server_message settles waiting replies,
 * updates the session record and shows the message, while dispatch_timed_message passes commands
 * through the log before dispatch_start_message shifts their times and picks one group hook. Both
 * paths show messages through forward_server_message under the shared event lock, so their events
 * do not interleave.
 */
#include "native_live_socket/dispatch.h"

#include <cmath>

#include "native_group/plan/group_fields.h"
#include "native_live_socket/events.h"
#include "native_live_socket/message_fields.h"
#include "native_live_socket/negotiation.h"

namespace gw::native_live_socket {

namespace {

// A missing member and an explicit null give the same result, so callers need no pointer test.
json::Value member_or_null(const json::Value& object, std::string_view key) {
  const json::Value* v = member_of(object, key);
  return v ? *v : json::Value();
}

}  // namespace

void dispatch_server_message(ServerDispatchContext& context, json::Value message) {
  // Runs ahead of the checks on kind, so a reply can complete a negotiation whatever its type, and
  // it is still shown below.
  resolve_start_reply(context.handle, message);
  const std::string kind = kind_of(message);
  const bool resumed = context.resumed && *context.resumed;
  if (kind == "welcome") {
    std::lock_guard lock(context.handle.session->mu);
    LiveSessionRecord& r = context.handle.session->record;
    const json::Value* code = member_of(message, "code");
    // A missing or wrongly typed value resets the field instead of keeping the last one: a code of
    // 1 becomes an empty string.
    r.code = code && code->is_string() ? code->get<std::string>() : std::string();
    const json::Value* master = member_of(message, "master");
    r.master = master && master->is_boolean() && master->get<bool>();
    // The kinds are exact: a `coordinated_start` of 1, or a protocol of "4" or 4.0, does not
    // count.
    r.native_start_capable = is_true(member_of(message, "coordinated_start")) &&
                             integer_of(member_of(message, "native_start_protocol")) == 4;
    r.queue_failure_capable = integer_of(member_of(message, "queue_failure_protocol")) == 1;
    if (resumed) {
      // The room forgets this device's readiness and re-sends its state.
      (void)context.handle.outgoing.offer(json::write(json::Value{{"ready", false}, {"type", "ready"}}));
      (void)context.handle.outgoing.offer(json::write(json::Value{{"type", "resume"}}));
    }
  } else if (kind == "participants") {
    std::lock_guard lock(context.handle.session->mu);
    context.handle.session->record.participants = member_or_null(message, "participants");
  }
  // Replaces any `resumed` the room sent with the connection task's own flag.
  if (kind == "welcome") message["resumed"] = resumed;
  std::lock_guard events(*context.event_lock);
  forward_server_message(context.env, context.socket_id, std::move(message));
}

void forward_server_message(const std::shared_ptr<const LiveSocketEnvironment>& env, std::string_view socket_id,
                            json::Value message) {
  if (kind_of(message) == "participants") {
    env->hooks->peer_start_readiness(socket_id, member_or_null(message, "participants"));
  }
  emit_socket_event(*env, socket_id, words::kMessage, std::move(message));
}

void dispatch_timed_message(TimedDispatchContext& context, json::Value message, double clock_offset_ms) {
  const std::string kind = kind_of(message);
  if (kind == "command") {
    // Nothing here clears `waiting`; the filter does so when it accepts a suitable command, and
    // later confirmations then pass. A command refused outside recovery, such as a repeat, is
    // dropped without an event.
    if (!context.log->accept(message)) {
      if (context.log->waiting) {
        json::Value snapshot{
            {"type", "recovery_snapshot"}, {"transport", std::move(message)}, {"message", std::string(kRecoveredText)}};
        std::lock_guard events(*context.event_lock);
        forward_server_message(context.env, context.socket_id, std::move(snapshot));
      }
      return;
    }
  } else if (kind == "start_confirmed" && context.log->waiting) {
    return;
  }
  dispatch_start_message(context.env, context.socket_id, std::move(message), clock_offset_ms, context.sender);
}

void dispatch_start_message(const std::shared_ptr<const LiveSocketEnvironment>& env, std::string_view socket_id,
                            json::Value message, double clock_offset_ms, const OutgoingSender& sender) {
  // With an offset of 250, a server time of 10000 becomes 9750.
  const double to_native = -clock_offset_ms;
  if (message.is_object()) {
    // Shifted before the hook is chosen, so each hook gets a nested confirmation already in native
    // time.
    auto confirmation = message.find("confirmation");
    if (confirmation != message.end() && confirmation->is_object()) {
      native_group_plan::shift_confirmation_times(*confirmation, to_native);
    }
  }
  LiveSocketHooks& hooks = *env->hooks;
  const std::string kind = kind_of(message);
  if (kind == "start_confirmed") {
    native_group_plan::shift_confirmation_times(message, to_native);
    hooks.handle_confirmation(socket_id, std::move(message));
    return;
  }
  if (kind == "queue_aborted") {
    hooks.handle_queue_failure(socket_id, std::move(message), forward_message_closure(env, std::string(socket_id)));
    return;
  }
  // Tested ahead of the action, so a command that carries an abort is never prepared as a start.
  const json::Value* abort = member_of(message, "queue_abort");
  if (abort && abort->is_object()) {
    hooks.handle_queue_abort(socket_id, std::move(message), forward_message_closure(env, std::string(socket_id)));
    return;
  }
  // This is a copy: only its `executeAt` is shifted below, and the action inside `message` keeps
  // the server time.
  json::Value action = member_or_null(message, "action");
  if (action.is_object()) {
    auto at = action.find("executeAt");
    if (at != action.end() && at->is_number()) {
      // The subtraction can overflow: 1e308 with an offset of -1e308 gives infinity, which is
      // passed on as null.
      const double native = at->get<double>() - clock_offset_ms;
      *at = std::isfinite(native) ? json::Value(native) : json::Value();
    }
  }
  hooks.prepare_scheduled_start(socket_id, std::move(message), std::move(action), queue_message_closure(sender),
                                forward_message_closure(env, std::string(socket_id)));
}

}  // namespace gw::native_live_socket
