/*
 * Starts playback at one agreed instant on a group reached over two channels, a live socket and
 * the LAN. run_group_start validates the request, registers an attempt, waits for its turn on the
 * start lock and lets negotiate take both channels through prepare, commit, release and confirm. A
 * failed negotiation ends in abort_start, which withdraws the start and sends a stop. After a
 * confirmed start, run_authority_renewal keeps repeating the confirmation until the attempt is
 * cancelled or a renewal fails. The attempt's cancel token links these coroutines, and the pending
 * and confirmed slots let cancel_group_start or a newer start reach it.
 */
#include "native_start/group_start.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/log.h"
#include "native_group/plan/group_fields.h"
#include "native_group/queue_failures.h"
#include "native_group/transports.h"
#include "native_start/start_attempts.h"

namespace gw::native_start {

namespace {

using native_group::LiveReadiness;
using native_group::NativeGroupState;
using native_group::SessionParticipants;

constexpr std::string_view kLogTarget = "app_lib::native_start";
constexpr std::size_t kMaxCancelledCommands = 128;

// Ids run from 1 to 64 bytes. Starting and cancelling share this check, so an id that could never
// start is not remembered as cancelled either.
bool valid_command_id(std::string_view id) { return !id.empty() && id.size() <= 64; }

// A participant list in which someone speaks an older start or queue-failure protocol.
bool lan_outdated(const json::Value& participants) {
  if (!participants.is_array()) return false;
  // A missing member or a non-integer number fails the match, so a participant that does not state
  // its protocol counts as outdated.
  auto exactly = [](const json::Value& p, std::string_view key, std::int64_t want) {
    const json::Value* v = native_group_plan::member(p, key);
    return v && v->is_number_integer() && v->get<std::int64_t>() == want;
  };
  for (const json::Value& p : participants) {
    if (!exactly(p, "startProtocol", 4) || !exactly(p, "queueFailureProtocol", 1)) return true;
  }
  return false;
}

Result<LiveReadiness> live_readiness(NativeGroupState& group, std::string_view socket_id) {
  if (!group.env().live) return err("Подключение WS закрыто");
  return group.env().live->check_native_readiness(socket_id);
}

// Also the null check for the LAN link: code that runs after this succeeded calls the link
// directly.
Result<SessionParticipants> lan_participants(NativeGroupState& group, std::uint64_t operation) {
  if (!group.env().lan) return err("Подключение LAN закрыто");
  return group.env().lan->session_participants(operation);
}

// GW_TRY_STATUS for coroutines.
#define CO_TRY_STATUS(expr)        \
  do {                             \
    if (Status s_ = (expr); !s_) { \
      co_return s_;                \
    }                              \
  } while (false)

// What one run of the command shares between its steps.
struct Run {
  std::shared_ptr<NativeStartState> start;
  std::shared_ptr<NativeGroupState> group;
  std::shared_ptr<GroupStartAttempt> attempt;
  json::Value action;  // with "confirmationRequired"
  // Returns a reference into action, or to a shared null value when there is no queue, so the
  // result must not outlive the Run or a change to action.
  const json::Value& queue() const {
    static const json::Value null;
    const json::Value* q = native_group_plan::member(action, "queue");
    return q ? *q : null;
  }
  native_group::LanGroupLink* lan() const { return group->env().lan.get(); }
};

// Compares the present state with what the attempt recorded at registration: the queue binding,
// the room code on both channels, and both rosters. It runs before the first step and again after
// each negotiated one, because people can leave or the queue can change while replies are awaited.
Status check_group_start_ready(const Run& run) {
  const GroupStartAttempt& a = *run.attempt;
  if (a.cancel.is_cancelled()) return err("Запуск группы отменён");
  if (!native_group::check_start_binding(*run.group, a.room_code, run.queue())) {
    return err("Подготовка нативной очереди изменилась");
  }
  GW_TRY(LiveReadiness live, live_readiness(*run.group, a.socket_id));
  GW_TRY(SessionParticipants lan, lan_participants(*run.group, a.lan_operation));
  if (live.room_code != a.room_code || lan.code != live.room_code) return err("Состав группы изменился");
  // Each channel is compared with its own snapshot, and the warning names the channel that
  // differed, since the returned text is the same for both.
  for (auto [channel, snapshot, current] : {std::tuple{"room", &a.socket_participants, &live.participants},
                                            std::tuple{"LAN", &a.lan_participants, &lan.participants}}) {
    if (!roster_ready_for_same_queue(*snapshot, *current, a.ready_target)) {
      log::warn(kLogTarget, "native group start {}: {} roster changed: {}", a.command_id, channel,
                describe_roster_change(*snapshot, *current, a.ready_target));
      return err("Состав группы изменился");
    }
  }
  return {};
}

// The token is read once more because a cancellation may arrive while the check above is reading
// the channels.
Status after_step(const Run& run) {
  GW_TRY_STATUS(check_group_start_ready(run));
  if (run.attempt->cancel.is_cancelled()) return err("Запуск группы отменён");
  return {};
}

// Both legs of one step: the socket's text wins, then the LAN's.
rt::Task<Status> both_legs(rt::Task<Status> socket_leg, Status lan_leg) {
  Status socket = co_await std::move(socket_leg);
  if (!socket) co_return socket;
  co_return lan_leg;
}

// Sends one message over both channels. The socket leg gets its own copy, whose times it shifts,
// while the LAN leg sees the message in this device's time. The LAN leg has already run by the
// time the socket's reply is awaited, so a socket failure does not mean the LAN was left
// untouched.
rt::Task<Status> step(const Run& run, json::Value message, std::string reply_kind,
                      std::function<Status(const json::Value&)> lan_leg) {
  const GroupStartAttempt& a = *run.attempt;
  auto socket_leg =
      live_socket_start_leg(run.group->env().live, a.socket_id, message, std::move(reply_kind), a.command_id, a.cancel);
  Status lan = run.lan() ? lan_leg(message) : Status(err("Подключение LAN закрыто"));
  co_return co_await both_legs(std::move(socket_leg), std::move(lan));
}

rt::Task<Status> negotiate(Run& run) {
  GroupStartAttempt& a = *run.attempt;
  const std::uint64_t op = a.lan_operation;
  CO_TRY_STATUS(check_group_start_ready(run));

  json::Value prepare = {{"type", "prepare_start"}, {"command_id", a.command_id}, {"action", run.action}};
  // The lambda borrows op, a and run by reference; that holds only because step is awaited here,
  // while this frame is alive.
  CO_TRY_STATUS(co_await step(run, std::move(prepare), "start_prepared", [&](const json::Value& m) {
    return run.lan()->prepare_start_for_group(op, m["action"], a.command_id);
  }));
  CO_TRY_STATUS(after_step(run));

  // The deadline is picked after preparation has succeeded, so slow preparation does not use up
  // the lead time.
  const double execute_at = run.group->native_now() + kStartLeadMs;
  json::Value commit = {{"type", "commit_start"},
                        {"command_id", a.command_id},
                        {"execute_at", json::number_or_null(execute_at)},
                        {"deferred", true}};
  CO_TRY_STATUS(co_await step(run, std::move(commit), "start_committed", [&](const json::Value& m) -> Status {
    const json::Value& at = m["execute_at"];
    // number_or_null can leave a null here, and a commit without a numeric deadline is refused
    // before it reaches the LAN.
    if (!at.is_number()) return err("missing deadline");
    return run.lan()->commit_agreed_start(op, a.command_id, at.get<double>());
  }));
  CO_TRY_STATUS(after_step(run));

  json::Value release = {{"type", "release_start"}, {"command_id", a.command_id}};
  CO_TRY_STATUS(co_await step(run, std::move(release), "start_released",
                              [&](const json::Value&) { return run.lan()->release_agreed_start(op, a.command_id); }));
  CO_TRY_STATUS(after_step(run));

  if (a.cancel.is_cancelled()) co_return err("Подтверждение группы отменено");
  {
    // Both links are read again right before confirming. This also establishes that the LAN link
    // exists, which the direct call to confirm_start below relies on.
    auto live = live_readiness(*run.group, a.socket_id);
    if (!live) co_return std::move(live).error();
    auto lan = lan_participants(*run.group, op);
    if (!lan) co_return std::move(lan).error();
    if (live->room_code != a.room_code || lan->code != live->room_code) co_return err("Комната группы изменилась");
  }
  json::Value confirm = {{"type", "confirm_start"}, {"command_id", a.command_id}};
  // The lambda takes its values as parameters, not captures: parameters are copied into the
  // coroutine frame, while captures would vanish with the temporary closure. The message carries
  // no times, so the clock shift of live_socket_start_leg is not needed.
  auto socket_confirm = [](std::shared_ptr<native_group::LiveGroupLink> live, std::string socket_id,
                           json::Value message, std::string command_id,
                           rt::CancellationToken cancel) -> rt::Task<Status> {
    auto reply = co_await live->negotiate_ws_start(std::move(socket_id), std::move(message), "start_confirmation",
                                                   std::move(command_id), std::move(cancel));
    if (!reply) co_return std::move(reply).error();
    co_return Status{};
  };
  CO_TRY_STATUS(
      co_await both_legs(socket_confirm(run.group->env().live, a.socket_id, std::move(confirm), a.command_id, a.cancel),
                         run.lan()->confirm_start(op, a.command_id)));

  *run.start->confirmed.lock() = run.attempt;
  // The attempt is put in the confirmed slot first, so a cancel or a newer start can still find it
  // after run_group_start has emptied the pending slot.
  fire_start_attempt(a);
  run.group->spawn_task(run_authority_renewal(run.start, run.group, run.attempt));

  // The clamp covers a deadline that has already passed: with execute_at 5000, a current time of
  // 3800 waits 1200 ms and 5100 waits 0.
  const double wait_ms = std::max(execute_at - run.group->native_now(), 0.0);
  const auto wait = std::chrono::duration_cast<rt::Duration>(std::chrono::duration<double, std::milli>(wait_ms));
  if (co_await rt::until_cancelled(a.cancel, rt::sleep(*run.group->env().clock, wait))) co_return Status{};
  // A cancellation seen at or after the deadline still reports success, as the common start moment
  // has been reached; only an earlier one leads to abort_start.
  if (run.group->native_now() >= execute_at) co_return Status{};
  co_return err("Запуск отменён до общего срока");
}

// Runs for any failure of negotiate, including one before a message was sent. It cancels first, so
// that anything still waiting on the token stops before the stop command goes out.
rt::Task<void> abort_start(Run& run) {
  GroupStartAttempt& a = *run.attempt;
  a.cancel.cancel();
  {
    // Declared before the lock so that it is destroyed after it: the callbacks, and whatever they
    // own, are released with the hooks unlocked.
    std::vector<std::function<void()>> dropped;
    auto hooks = a.confirm_hooks.lock();
    dropped.swap(hooks->callbacks);
  }
  NativeGroupState& group = *run.group;
  // The stop is the original action turned off, dated now and tagged with the start it cancels.
  json::Value stop = run.action;
  stop["playing"] = false;
  stop["executeAt"] = json::number_or_null(group.native_now());
  stop["cancelledStart"] = a.command_id;
  const std::string stop_id =
      std::string(kStopPrefix) + std::to_string(run.start->stop_commands.next(group.native_now()));

  if (auto live = group.env().live) {
    (void)live->enqueue_outgoing(a.socket_id, {{"type", "cancel_start"}, {"command_id", a.command_id}});
    // The socket's copy is dated in the room's clock: a local time of 1000 with an offset of 250
    // becomes 1250. If readiness cannot be read, the local time is kept and the stop is still
    // queued.
    json::Value remote = stop;
    if (auto ready = live->check_native_readiness(a.socket_id)) {
      remote["executeAt"] = json::number_or_null(group.native_now() + ready->clock_offset_ms);
    }
    (void)live->enqueue_outgoing(a.socket_id, {{"type", "command"}, {"command_id", stop_id}, {"action", remote}});
  }
  if (auto* lan = run.lan()) lan->apply_start_transport(a.lan_operation, a.command_id, stop, stop_id);
  // Awaited while run_group_start holds the start lock, so the next start does not begin
  // negotiating until this stop has been handled.
  co_await native_group::stop_after_disconnect(run.group, a.room_code, stop_id, std::move(stop));
}

}  // namespace

// Parameters are taken by value because the coroutine keeps using them after it suspends.
rt::Task<Status> live_socket_start_leg(std::shared_ptr<native_group::LiveGroupLink> live, std::string socket_id,
                                       json::Value message, std::string expected_kind, std::string command_id,
                                       rt::CancellationToken cancel) {
  if (!live) co_return err("Подключение WS закрыто");
  auto ready = live->check_native_readiness(socket_id);
  if (!ready) co_return std::move(ready).error();
  const double offset = ready->clock_offset_ms;
  // Moves a local instant to the room's clock, so 10000 with an offset of -250 is sent as 9750.
  // Values that are not numbers, such as null, pass unchanged.
  auto shift = [offset](json::Value& at) {
    if (at.is_number()) at = json::number_or_null(at.get<double>() + offset);
  };
  if (message.is_object()) {
    if (auto action = message.find("action"); action != message.end() && action->is_object()) {
      if (auto at = action->find("executeAt"); at != action->end()) shift(*at);
    }
    if (auto at = message.find("execute_at"); at != message.end()) shift(*at);
  }
  auto reply = co_await live->negotiate_ws_start(std::move(socket_id), std::move(message), std::move(expected_kind),
                                                 std::move(command_id), std::move(cancel));
  if (!reply) co_return std::move(reply).error();
  co_return Status{};
}

rt::Task<Status> run_group_start(std::shared_ptr<NativeStartState> start, std::shared_ptr<NativeGroupState> group,
                                 GroupStartRequest request) {
  // Registration: a refusal here leaves nothing to withdraw.
  const std::string_view invalid = "Некорректный нативный запуск группы";
  // The action must be playing and carry a queue object with autoAdvance set. Setting
  // confirmationRequired before the queue pointer is taken matters, because adding a member could
  // invalidate that pointer.
  json::Value action = std::move(request.action);
  if (!action.is_object()) co_return err(std::string(invalid));
  action["confirmationRequired"] = true;
  const json::Value* queue = native_group_plan::member(action, "queue");
  if (!valid_command_id(request.command_id) || !native_group_plan::true_member(action, "playing") || !queue ||
      !queue->is_object() || !native_group_plan::true_member(*queue, "autoAdvance")) {
    co_return err(std::string(invalid));
  }
  auto live = live_readiness(*group, request.socket_id);
  if (!live) co_return std::move(live).error();
  auto lan = lan_participants(*group, request.lan_operation);
  if (!lan) co_return std::move(lan).error();
  if (lan_outdated(lan->participants)) co_return err("Обновите все устройства LAN-группы");
  if (lan->code != live->room_code) co_return err("Каналы подключены к разным комнатам");
  if (!native_group::check_start_binding(*group, live->room_code, *queue)) {
    co_return err("Нативная очередь ещё не подготовлена");
  }

  // The rosters are moved out of the readiness results only after their last use above. These
  // snapshots are what later checks compare against.
  auto attempt = std::make_shared<GroupStartAttempt>();
  attempt->command_id = request.command_id;
  attempt->socket_id = request.socket_id;
  attempt->room_code = live->room_code;
  attempt->lan_participants = std::move(lan->participants);
  attempt->socket_participants = std::move(live->participants);
  attempt->lan_operation = request.lan_operation;
  attempt->ready_target = native_group_plan::transport_ready_target(action);
  {
    // The pending lock is held across the whole registration. cancel_group_start takes it too, so
    // a cancel either records its id before this check or finds the new attempt in the slot; it
    // cannot fall between the two.
    auto pending = start->pending.lock();
    if (auto confirmed = start->confirmed.lock(); *confirmed) {
      (*confirmed)->superseded = true;
      (*confirmed)->cancel.cancel();
      confirmed->reset();
    }
    {
      auto cancelled = start->cancelled_commands.lock();
      if (std::find(cancelled->begin(), cancelled->end(), request.command_id) != cancelled->end()) {
        co_return err("Запуск группы уже отменён");
      }
    }
    // The replaced attempt is only told to stop; it still holds the start lock until its own abort
    // has finished.
    if (*pending) (*pending)->cancel.cancel();
    *pending = attempt;
  }

  // The attempt is already registered while it waits here, so it can be cancelled in the queue;
  // the first check in negotiate then notices.
  StartLock::Guard turn = co_await start->start_lock->acquire();
  Run run{start, group, attempt, std::move(action)};
  Status result = co_await negotiate(run);
  if (!result) co_await abort_start(run);
  {
    auto pending = start->pending.lock();
    // A newer start may have taken the slot meanwhile, and its attempt must stay there.
    if (*pending == attempt) pending->reset();
  }
  turn.release();
  co_return result;
}

void cancel_group_start(NativeStartState& start, std::string_view command_id) {
  if (!valid_command_id(command_id)) return;
  auto same = [command_id](const std::shared_ptr<GroupStartAttempt>& a) { return a && a->command_id == command_id; };
  // The confirmed lock ends with this statement. Registration takes pending before confirmed, so
  // holding confirmed while waiting for pending could deadlock.
  if (auto confirmed = start.confirmed.lock(); same(*confirmed)) (*confirmed)->cancel.cancel();
  auto pending = start.pending.lock();
  {
    auto cancelled = start.cancelled_commands.lock();
    // The id is remembered even when no attempt matches, so a cancel that overtakes its start
    // still refuses it. Repeats are not added, and the 129th id pushes out the oldest.
    if (std::find(cancelled->begin(), cancelled->end(), command_id) == cancelled->end()) {
      cancelled->emplace_back(command_id);
      if (cancelled->size() > kMaxCancelledCommands) cancelled->pop_front();
    }
  }
  if (same(*pending)) (*pending)->cancel.cancel();
}

// True only while the room's window belongs to this very command and has not expired; a window
// taken over by another run does not count.
bool start_confirmation_valid(NativeGroupState& group, std::string_view code, std::string_view command_id) {
  auto data = group.lock();
  const double now = group.native_now();
  auto window = data->confirmation_windows.find(code);
  return window != data->confirmation_windows.end() && window->second.run_id == command_id &&
         !window->second.is_expired(now);
}

// Withdraws the queued continuation of a start that lost its confirmation. It does nothing if the
// room's stored message now belongs to another command, or if no prepared generation is bound to
// it.
void fail_start_future(NativeGroupState& group, const std::string& code, const std::string& command_id) {
  // Held to the end, while the data lock is dropped around the audio call and taken again to
  // record the result.
  auto operations = group.lock_operations();
  std::optional<native_group::GroupBinding> binding;
  std::optional<native_group::QueueFailure> failure;
  {
    auto data = group.lock();
    auto stored = data->stored_messages.find(code);
    if (stored == data->stored_messages.end() || !stored->second.is_object()) return;
    const json::Value* id = native_group_plan::member(stored->second, "command_id");
    if (!id || !id->is_string() || id->get_ref<const std::string&>() != command_id) return;
    failure = native_group::command_queue_failure(stored->second);
    if (!failure) return;
    binding = native_group::binding_for_failure(*data, code, *failure);
    if (!binding || !binding->prepared_generation) return;
  }
  auto answer = group.audio("failFuture", {{"generation", *binding->prepared_generation}, {"planId", failure->planId}});
  // The failure is recorded only after the audio side has accepted it, so a refusal leaves the
  // group data as it was.
  if (!answer || !native_group_plan::true_member(*answer, "accepted")) return;
  auto data = group.lock();
  native_group::record_queue_failure(*data, code, std::move(*failure), std::nullopt);
}

rt::Task<void> run_authority_renewal(std::shared_ptr<NativeStartState> start, std::shared_ptr<NativeGroupState> group,
                                     std::shared_ptr<GroupStartAttempt> attempt) {
  const GroupStartAttempt& a = *attempt;
  // Renewal needs a live confirmation window and both channels in the attempt's room. Unlike the
  // first confirmation, the socket message is only queued, with no reply awaited.
  auto renew = [&]() -> Status {
    if (!start_confirmation_valid(*group, a.room_code, a.command_id)) return err("Истекло подтверждение группы");
    GW_TRY(LiveReadiness live, live_readiness(*group, a.socket_id));
    GW_TRY(SessionParticipants lan, lan_participants(*group, a.lan_operation));
    if (live.room_code != a.room_code || lan.code != live.room_code) return err("Комната группы изменилась");
    GW_TRY_STATUS(
        group->env().live->enqueue_outgoing(a.socket_id, {{"type", "confirm_start"}, {"command_id", a.command_id}}));
    return group->env().lan->confirm_start(a.lan_operation, a.command_id);
  };
  // Sleeps before the first renewal, since negotiate has just confirmed. Cancelling the token ends
  // the loop without waiting out the period.
  while (co_await rt::until_cancelled(a.cancel, rt::sleep(*group->env().clock, kRenewalPeriod))) {
    if (Status renewed = renew(); !renewed) {
      log::warn(kLogTarget, "native group authority renewal failed: {}", renewed.error_text());
      a.cancel.cancel();
      break;
    }
  }
  // Failing the superseded queue's future would withdraw the registration the newer start needs.
  if (!a.superseded) {
    // The job copies the code and id because it may run after this coroutine has ended.
    group->spawn_job([group, code = a.room_code, id = a.command_id] { fail_start_future(*group, code, id); });
  }
  auto confirmed = start->confirmed.lock();
  // Clears the slot only if it still holds this attempt, so a newer confirmed start is not
  // dropped.
  if (*confirmed == attempt) confirmed->reset();
}

}  // namespace gw::native_start
