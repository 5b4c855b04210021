/*
 * Decides what becomes of a received group command and, for a new one, drives the audio engine
 * into the state it asks for. apply_group_command settles the case under the state lock and calls
 * back only after releasing it; a new command becomes a job that prepare_group_command runs under
 * the operation lock. The shared command_sequence ties them together: each new command raises it,
 * and a job whose number no longer matches stops without publishing anything. The job's result
 * goes into the pending entry, where repeats of the command find it.
 */
#include "native_group/group_command.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "base/log.h"
#include "native_group/catalog/catalog_check.h"
#include "native_group/group_json.h"
#include "native_group/plan/group_fields.h"
#include "native_group/plan/plan_checks.h"
#include "native_group/plan/start_preparation.h"
#include "native_group/queue_failures.h"

namespace gw::native_group {

namespace {

// Beyond this the oldest command is forgotten, and a repeat of it then counts as new.
constexpr std::size_t kMaxPendingCommands = 128;
// Includes whoever delivered the command first, so three repeats can join it.
constexpr std::size_t kMaxReporters = 4;
constexpr std::size_t kMaxCommandIdBytes = 128;
constexpr std::string_view kCommandLogTarget = "app_lib::native_group";
// Also serves as a marker: prepare_group_command compares the failure text with it to tell whether
// the engine may be touched.
constexpr std::string_view kRegistrationExpired = "native resource registration expired";

using detail::member_or_null;
using native_group_plan::member;
using native_group_plan::number_member;
using native_group_plan::unsigned_member;

// JSON has no form for infinity or NaN, so such a value is sent as null.
json::Value finite_or_null(double v) { return std::isfinite(v) ? json::Value(v) : json::Value(nullptr); }

bool nonempty_text(const json::Value& v, std::string_view key) {
  const auto text = detail::text_member(v, key);
  return text && !text->empty();
}

// What the engine was last given as its set list, with the generation it answered.
struct PreparedSet {
  std::vector<json::Value> resources;
  json::Value queue;
  std::uint64_t generation = 0;
};

// An absent set: the binding no longer claims to match the engine.
void set_prepared_generation(NativeGroupState& group, std::optional<PreparedSet> set) {
  auto data = group.lock();
  // The binding may have been dropped while the engine was working; then there is nothing to
  // update.
  if (!data->binding) return;
  if (!set) {
    data->binding->prepared_generation.reset();
    return;
  }
  // Generation, songs and queue change under one lock, so a reader never sees the new generation
  // beside the old queue.
  data->binding->prepared_generation = set->generation;
  data->binding->resources = std::move(set->resources);
  data->binding->queue = std::move(set->queue);
}

// `generation` ends up in the relayed message as native_applied, `ready_for` in the readiness
// reply.
struct Prepared {
  std::uint64_t generation = 0;
  json::Value ready_for;
};

// One run of the engine steps for one job. It holds references, so job and binding must outlive
// it. The binding is the caller's copy: clearing the group's prepared generation during the run
// does not change what `binding_` says.
class Preparation {
 public:
  Preparation(NativeGroupState& group, const GroupCommandPreparation& job, const GroupBinding& binding)
      : group_(group), job_(job), binding_(binding) {}

  Result<Prepared> run() {
    GW_TRY(const json::Value status, group_.audio("status"));
    // A binding that claims a generation must still match the engine in both generation and plan.
    // If it was bound at generation 4 and the engine reports 5, something else has loaded a set
    // list since. A binding without a claim skips the comparison.
    if (binding_.prepared_generation && (unsigned_member(status, "generation") != binding_.prepared_generation ||
                                         member_or_null(status, "planId") != member_or_null(binding_.queue, "id"))) {
      return err(std::string(kRegistrationExpired));
    }
    GW_TRY_STATUS(check());
    // Withdrawn before the first step that changes the engine, so a run that breaks off halfway
    // leaves no claim that the old set list is still in place.
    set_prepared_generation(group_, std::nullopt);
    GW_TRY_STATUS(step("pause", json::Value::object()));

    const double before = group_.native_now();
    GW_TRY(const json::Value clock, group_.audio("clock"));
    const double after = group_.native_now();
    GW_TRY_STATUS(check());
    const auto now_ms = number_member(clock, "nowMs");
    if (!now_ms) return err("missing native clock");

    // From here on the songs and queue of `match` are used, not those of the binding.
    GW_TRY(auto match, native_group_catalog::validate_against_catalog(binding_.resources, binding_.queue,
                                                                      *binding_.catalog, job_.action));
    // The engine clock minus the native clock, taking the reading to lie midway between the two
    // native times. With 1000 before, 1004 after and an engine reading of 51002, the offset is
    // 51002 - 1002 = 50000.
    const double offset = *now_ms - 0.5 * (before + after);
    GW_TRY(const auto start,
           native_group_plan::prepare_group_plan(match.queue, match.songs, job_.action, after, offset));

    GW_TRY_STATUS(step("cancel", json::Value::object()));
    // Needs at least one prepared song from a successful prepare_group_plan.
    const json::Value first = start.prepared_songs.front();
    // The load is skipped only if the engine already holds this very song of the same queue.
    // `status` dates from the start of the run and `binding_` still has the generation withdrawn
    // above, so both describe the engine as it was found.
    const bool loaded = binding_.prepared_generation &&
                        native_group_plan::queue_plan_matches(match.queue, binding_.queue) &&
                        unsigned_member(status, "entryIndex") == start.current_entry &&
                        member_or_null(status, "trackId") == member_or_null(first, "trackId");
    if (!loaded) GW_TRY_STATUS(step("load", {{"song", first}}));
    GW_TRY_STATUS(step("plan", {{"plan", member_or_null(first, "plan")}}));
    GW_TRY_STATUS(step("rate", {{"value", member_or_null(first, "playbackRate")}}));
    GW_TRY_STATUS(step("seek", {{"seconds", finite_or_null(start.position_seconds)}}));

    GW_TRY(const json::Value registered,
           group_.audio("setlist", {{"songs", start.prepared_songs}, {"applyCurrent", true}}));
    const auto generation = unsigned_member(registered, "generation");
    if (!generation) return err("missing native registration");
    const json::Value plan_id = member_or_null(match.queue, "id");
    // Recorded before the next check, so that a run superseded at this point still leaves the
    // binding in step with the engine's new set list.
    set_prepared_generation(group_, PreparedSet{match.songs, match.queue, *generation});
    GW_TRY_STATUS(check());
    GW_TRY_STATUS(wait_until_ready(*generation, plan_id));

    GW_TRY_STATUS(check());
    // A stop ends here: the engine is in position and nothing is scheduled.
    if (!start.is_playing) return Prepared{*generation, start.ready_for};
    GW_TRY_STATUS(start_not_passed("native group start deadline expired during preparation"));
    // Only the generation of this second reading is used, for playAt. The offset stays that of the
    // first reading, on which start_at_ms was computed.
    GW_TRY(const json::Value second_clock, group_.audio("clock"));
    GW_TRY_STATUS(check());
    // Asked again because the clock call itself may have used up the remaining time.
    GW_TRY_STATUS(start_not_passed("native group start deadline expired before scheduling"));
    if (const auto late = group_.env().timings.late_start; late.count() > 0) {
      // start_at_ms is on the engine clock, so taking off the offset gives native time. With a
      // start at 53000, an offset of 50000, late_start 200 and native time 1000, the wait is 53000
      // - 50000 + 200 - 1000 = 2200 ms.
      const double wait_ms = start.start_at_ms - offset + static_cast<double>(late.count()) - group_.native_now();
      if (wait_ms > 0)
        group_.sleep_for(std::chrono::duration_cast<rt::Duration>(std::chrono::duration<double, std::milli>(wait_ms)));
    }
    GW_TRY_STATUS(step("playAt", {{"deadlineMs", finite_or_null(start.start_at_ms)},
                                  {"generation", member_or_null(second_clock, "generation")},
                                  {"seconds", finite_or_null(start.position_seconds)},
                                  {"outputLatencyMs", member_or_null(first, "outputLatencyMs")}}));
    return Prepared{*generation, start.ready_for};
  }

 private:
  Status check() { return check_command_current(group_, job_.sequence, job_.action, binding_, job_.command_id); }

  // One engine operation whose answer is not used, then the currency check.
  Status step(std::string_view name, json::Value argument) {
    GW_TRY_STATUS(group_.audio(name, std::move(argument)));
    return check();
  }

  // Polls the engine until it no longer reports `preparing`. The registration is compared before
  // the errors are read, so an error of another set list is not taken for this one's.
  Status wait_until_ready(std::uint64_t generation, const json::Value& plan_id) {
    const auto& timings = group_.env().timings;
    const clock::Instant began = group_.env().clock->now();
    for (;;) {
      GW_TRY_STATUS(check());
      GW_TRY(const json::Value status, group_.audio("status"));
      if (unsigned_member(status, "generation") != generation || member_or_null(status, "planId") != plan_id) {
        return err("native registration changed during preparation");
      }
      if (nonempty_text(status, "error") || nonempty_text(status, "setlistError")) {
        return err("native audio preparation failed");
      }
      if (!native_group_plan::true_member(status, "preparing")) return {};
      // Strictly greater: a poll at exactly the limit still waits one more interval.
      if (group_.env().clock->now() - began > timings.preparation_limit) {
        return err("native preset preparation timed out");
      }
      group_.sleep_for(timings.preparation_poll);
    }
  }

  // An action without a numeric startNotAfter has no limit, and a start due exactly now still
  // passes.
  Status start_not_passed(std::string_view text) {
    const auto not_after = number_member(job_.action, "startNotAfter");
    if (not_after && *not_after < group_.native_now()) return err(std::string(text));
    return {};
  }

  NativeGroupState& group_;
  const GroupCommandPreparation& job_;
  const GroupBinding& binding_;
};

// True means that the command is only relayed and the engine is left to the page.
bool applied_by_own_page(NativeGroupState& group, std::string_view kind, std::string_view endpoint,
                         const json::Value& action) {
  // A queued play comes back to the page from the channel, and a stop that withdraws a start comes from the
  // session or the group itself (the engine must stop at once): both are prepared here. Anything else the
  // master's page has applied as it sent it.
  const json::Value* playing = member(action, "playing");
  const json::Value* queue = member(action, "queue");
  if (playing && playing->is_boolean() && playing->get<bool>() && queue && queue->is_object()) return false;
  if (member(action, "cancelledStart")) return false;
  const GroupEnvironment& env = group.env();
  if (kind == "ws") return env.live && env.live->leads(endpoint);
  if (kind != "lan" || !env.lan) return false;
  std::uint64_t operation = 0;
  const auto [end, error] = std::from_chars(endpoint.data(), endpoint.data() + endpoint.size(), operation);
  // The whole endpoint must be a number: "7" gives 7, while "7x" stops short of the end and an
  // empty text is an error.
  return error == std::errc() && end == endpoint.data() + endpoint.size() && env.lan->hosts(operation);
}

}  // namespace

json::Value not_ready_reply() { return {{"type", "ready"}, {"ready", false}, {"readyFor", nullptr}}; }

Status check_command_current(NativeGroupState& group, std::uint64_t sequence, const json::Value& action,
                             const GroupBinding& binding, const std::string& command_id) {
  const Error superseded("native group command superseded");
  if (!reset_count_matches(group, sequence)) return superseded;
  // Other commands need only the matching sequence; what follows concerns automatic transitions.
  if (!native_group_plan::transport_auto_advance(action)) return {};
  auto data = group.lock();
  auto window = data->confirmation_windows.find(binding.code);
  // The window must exist, belong to this very run and not have expired. apply_group_command
  // therefore removes only windows of other runs.
  if (window == data->confirmation_windows.end() || window->second.run_id != command_id ||
      window->second.is_expired(group.native_now())) {
    return superseded;
  }
  return {};
}

void apply_group_command(NativeGroupState& group, std::string kind, std::string endpoint, json::Value message,
                         json::Value action, JsonCallback ready, JsonCallback relay) {
  if (message.is_object()) {
    // These marks are for this side to set: prepare_group_command writes native_applied after its
    // own success, and a received one would claim a preparation that has not taken place here.
    message.erase("native_applied");
    if (auto a = message.find("action"); a != message.end() && a->is_object()) a->erase("nativeApplied");
  }
  const auto command_id = detail::command_id_of(message);
  const auto type = detail::text_member(message, "type");
  // Anything else is relayed without touching the group's state. An id of exactly 128 bytes still
  // counts as a command.
  if (!type || *type != "command" || !command_id || command_id->empty() || command_id->size() > kMaxCommandIdBytes) {
    if (relay) relay(std::move(message));
    return;
  }

  // The master's page prepares its own commands itself: a second preparation here would work the same
  // engine at the same time (a song reloaded under the page's set-list hand-over fails the hand-over).
  const bool page_prepares = applied_by_own_page(group, kind, endpoint, action);
  // The outcome is gathered in these variables under the lock and acted on after it, so no
  // callback runs while the state is locked.
  std::optional<json::Value> reply_now;
  std::optional<json::Value> abort_message;
  bool unbound = false;
  GroupCommandPreparation job;
  {
    auto data = group.lock();
    auto transport = data->transports.find(kind);
    // The connection has been replaced or was never registered: neither a reply nor a relay.
    if (transport == data->transports.end() || transport->second.endpoint != endpoint) return;
    const std::string code = transport->second.code;
    // The run has already failed in this room, so it is answered at once and changes nothing.
    if (auto failed = data->queue_failures.find(code);
        failed != data->queue_failures.end() && failed->second.failure.runId == *command_id) {
      reply_now = not_ready_reply();
    } else if (data->cancelled_starts[code].admit(*command_id, action)) {
      // A window of another run is outdated by the admitted command. The command's own window
      // stays, because check_command_current looks for it during the preparation.
      if (auto window = data->confirmation_windows.find(code);
          window != data->confirmation_windows.end() && window->second.run_id != *command_id) {
        data->confirmation_windows.erase(window);
      }
      // Stored before the binding is looked at, so the room's latest command is known even when
      // nothing here can prepare it.
      data->stored_messages.insert_or_assign(code, json::Value{{"command_id", *command_id}, {"action", action}});
      data->queue_failures.erase(code);
      adopt_bluetooth_binding(*data, kind, code, action);

      if (!data->binding || data->binding->code != code) {
        unbound = true;
        // Has a value when a queue run has to be aborted; otherwise the message is relayed
        // unchanged, as for a plain stop.
        abort_message = queue_failure_message(*data, code, message);
      } else if (page_prepares) {
        // The sequence stays: the group's own stop of a start it withdrew still runs under it.
        data->scheduled_command.reset();
        // Takes the path of an unbound command. With no abort message set, that path relays the
        // command and sends no readiness reply.
        unbound = true;
      } else if (auto pending = data->pending_commands.find(*command_id); pending != data->pending_commands.end()) {
        // Newer work has begun since, so the repeat is dropped without an answer.
        if (pending->second.sequence != data->command_sequence) return;
        // A stored reply means the preparation has ended and answers the repeat at once. Without
        // one the repeat waits with the others, or is dropped when four are waiting.
        if (pending->second.reply) {
          reply_now = *pending->second.reply;
        } else if (pending->second.reporters.size() < kMaxReporters) {
          pending->second.reporters.push_back(std::move(ready));
        }
        // A repeat is never shown to the front end again.
        if (!reply_now) return;
      } else {
        const auto execute_at = number_member(action, "executeAt");
        const json::Value* playing = member(action, "playing");
        // Only a playing command whose instant lies strictly ahead is remembered as scheduled; a
        // stop or a past instant clears what was there.
        if (playing && playing->is_boolean() && playing->get<bool>() && execute_at &&
            *execute_at > group.native_now()) {
          data->scheduled_command = ScheduledCommand{code, *command_id, action};
        } else {
          data->scheduled_command.reset();
        }
        // Raising the number is what supersedes a running preparation: it notices at its next
        // check.
        const std::uint64_t sequence = ++data->command_sequence;
        // `ready` is copied in as the first reporter. The reply stays empty until the preparation
        // ends.
        data->pending_commands.insert_or_assign(*command_id, PendingCommand{std::nullopt, {ready}, sequence});
        data->pending_command_order.push_back(*command_id);
        while (data->pending_command_order.size() > kMaxPendingCommands) {
          data->pending_commands.erase(data->pending_command_order.front());
          data->pending_command_order.pop_front();
        }
        job = GroupCommandPreparation{*command_id, std::move(action), std::move(message), std::move(relay), sequence};
      }
    } else {
      return;
    }
  }

  if (unbound) {
    if (!abort_message) {
      if (relay) relay(std::move(message));
      return;
    }
    if (ready) ready(not_ready_reply());
    if (relay) relay(std::move(*abort_message));
    return;
  }
  if (reply_now) {
    if (ready) ready(std::move(*reply_now));
    return;
  }
  spawn_prepare_group_command(group, std::move(job));
}

void spawn_prepare_group_command(NativeGroupState& group, GroupCommandPreparation job) {
  // The job holds its own reference to the group, which therefore lives at least until the job has
  // run. `mutable` lets the job be moved out.
  group.spawn_job([state = group.shared_from_this(), job = std::move(job)]() mutable {
    prepare_group_command(*state, std::move(job));
  });
}

void prepare_group_command(NativeGroupState& group, GroupCommandPreparation job) {
  // Taken before the sequence is compared: a job may have waited long behind another one, and if
  // it was overtaken meanwhile it ends without an engine call.
  auto operations = group.lock_operations();
  if (!reset_count_matches(group, job.sequence)) return;
  std::optional<GroupBinding> binding;
  {
    auto data = group.lock();
    if (!data->binding) return;
    // A copy, so that the engine steps can run without holding the state lock.
    binding = data->binding;
  }
  Result<Prepared> outcome = Preparation(group, job, *binding).run();

  // Overtaken during the run, whether it succeeded or failed: the engine, the binding and the
  // reply are left to the newer work.
  if (!reset_count_matches(group, job.sequence)) return;
  json::Value reply;
  if (outcome) {
    auto data = group.lock();
    if (data->binding) data->binding->prepared_command_id = job.command_id;
    reply = {{"type", "ready"}, {"ready", true}, {"readyFor", outcome->ready_for}};
  } else {
    // After any other failure the engine is halted, and the answers to these two calls do not
    // matter. With an expired registration it holds a set list that is not this binding's, so it
    // is left alone.
    if (outcome.error_text() != kRegistrationExpired) {
      (void)group.audio("pause");
      (void)group.audio("cancel");
    }
    // Commands that follow are treated as unbound until the group is bound again.
    group.lock()->binding.reset();
    log::warn(kCommandLogTarget, "native group command requires UI preparation: {}", outcome.error_text());
    reply = not_ready_reply();
  }

  std::vector<JsonCallback> reporters;
  std::optional<json::Value> abort_message;
  {
    auto data = group.lock();
    // Compared once more under the lock that publishes the reply, so no newer command can slip in
    // between the two.
    if (data->command_sequence != job.sequence) return;
    if (auto pending = data->pending_commands.find(job.command_id); pending != data->pending_commands.end()) {
      // Storing the reply and taking the reporters is one step: a repeat either joined before it
      // and is called below, or comes after it and reads the stored reply.
      pending->second.reply = reply;
      std::swap(reporters, pending->second.reporters);
    }
    // Uses the local copy for the room's code, since the group's own binding has just been reset.
    if (!outcome) abort_message = queue_failure_message(*data, binding->code, job.message);
  }
  for (auto& reporter : reporters) {
    if (reporter) reporter(reply);
  }
  if (outcome && job.message.is_object()) job.message["native_applied"] = outcome->generation;
  if (job.forward) job.forward(abort_message ? std::move(*abort_message) : std::move(job.message));
}

}  // namespace gw::native_group
