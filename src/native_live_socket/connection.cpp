/*
 * Keeps one socket connected for as long as its retry budget allows. socket_task looks up the
 * handle and runs run_connect_loop, which connects, runs a session, clears up after it and decides
 * whether to try again; finish_socket follows however the loop returns. `window_start` and
 * `attempts` form the budget, while `resumed` and `log` outlive a single connection and are lent
 * by pointer to the dispatch context of each one.
 */
#include "native_live_socket/connection.h"

#include <algorithm>
#include <map>
#include <optional>

#include "native_group/start_log/cancelled_start_log.h"
#include "native_live_socket/dispatch.h"
#include "native_live_socket/events.h"
#include "native_live_socket/session.h"

namespace gw::native_live_socket {

rt::Duration reconnect_delay(const LiveSocketTimings& timings, std::uint32_t attempts) {
  // The shift stops at 5, so the factor never passes 32. With a first delay of 500 ms, attempt 3
  // waits 500 * 8 = 4 s and attempt 5 would wait 16 s, which a maximum of 10 s cuts down.
  return std::min<rt::Duration>(timings.reconnect_first_delay * (std::int64_t{1} << std::min(attempts, 5u)),
                                timings.reconnect_max_delay);
}

void interrupt_session(const SocketHandle& handle) {
  {
    std::lock_guard lock(handle.session->mu);
    handle.session->record = LiveSessionRecord{};
    handle.session->record.open = false;
  }
  std::map<std::string, PendingStartReplies::Waiter, std::less<>> waiting;  // released after the lock
  std::lock_guard lock(handle.pending->mu);
  // The swap empties the shared map in one step, so no waiter of the lost connection is left to be
  // matched by a reply on the next one.
  waiting.swap(handle.pending->waiting);
  for (auto& [key, waiter] : waiting) (void)waiter.reply.send(err(std::string(kSessionInterrupted)));
}

void finish_socket(NativeSocketState& sockets, std::string_view id) {
  const auto& env = *sockets.env();
  env.hooks->cancel_socket_starts(id);
  (void)sockets.remove(id);
  env.hooks->apply_group_state(id);
  emit_socket_event(env, id, words::kClose, nullptr);
}

rt::Task<void> run_connect_loop(std::shared_ptr<NativeSocketState> sockets, SocketInputs& in, SocketHandle handle) {
  const std::shared_ptr<const LiveSocketEnvironment> env = sockets->env();
  const clock::Clock& clock = *env->clock;
  const LiveSocketTimings& t = env->timings;
  LiveSocketHooks& hooks = *env->hooks;

  std::uint32_t attempts = 0;
  // Empty until the first retry is decided, so the first connection is made without a delay or a
  // budget check.
  std::optional<clock::Instant> window_start;
  bool resumed = false;
  clock::Instant connected_at{};
  native_group::TransportCommandFilter log;  // its `waiting` is the recovery flag

  for (;;) {
    if (window_start) {
      if (attempts >= t.reconnect_attempts) break;
      const clock::Instant now = clock.now();
      // A clock that reads before the window's start leaves the window open.
      if (now >= *window_start && now - *window_start >= t.retry_window) break;
      const rt::Duration delay = reconnect_delay(t, attempts);
      ++attempts;
      if (!co_await rt::until_cancelled(in.stop, rt::sleep(clock, delay))) co_return;
      // What was queued for the lost connection is never sent on the next one.
      in.receiver.discard();
    }

    auto attempt = co_await rt::until_cancelled(in.stop, env->connector->connect(in.target, t.connect_limit));
    if (!attempt) co_return;
    if (!attempt->ok()) {
      // The window and its count stay as they are, so the next pass waits longer or finds the
      // budget spent.
      if (resumed) continue;
      break;
    }
    std::unique_ptr<net::WebSocket> ws = std::move(*attempt).value();
    if (in.stop.is_cancelled()) {
      ws->close();
      co_return;
    }
    {
      std::lock_guard lock(handle.session->mu);
      handle.session->record.open = true;
    }
    connected_at = clock.now();
    hooks.start_group_worker(in.id, in.code);
    emit_socket_event(*env, in.id, words::kOpen, nullptr);

    const auto event_lock = std::make_shared<std::mutex>();
    DispatchContext context{
        .server = {.handle = handle, .env = env, .socket_id = in.id, .resumed = &resumed, .event_lock = event_lock},
        .timed = {.log = &log, .event_lock = event_lock, .env = env, .socket_id = in.id, .sender = in.sender}};
    const SessionOutcome outcome = co_await run_session(*ws, in.stop, in.receiver, handle.session, context, env);

    // Done before the exits below, so waiting negotiations fail at once whatever ended the
    // session.
    interrupt_session(handle);
    // A socket never welcomed on its first connection is not retried.
    if (in.stop.is_cancelled() || outcome.server_error || (!outcome.welcomed && !resumed)) {
      ws->close();
      co_return;
    }
    resumed = true;
    const clock::Instant ended = clock.now();
    // Clearing the window makes the next test open a new one at `ended` with no attempts counted.
    if (outcome.welcomed && ended - connected_at >= t.budget_renewal) window_start.reset();
    if (!window_start) {
      window_start = ended;
      attempts = 0;
    }
    log.waiting = true;
    hooks.cancel_socket_starts(in.id);
    hooks.apply_group_state(in.id);
    emit_socket_event(*env, in.id, words::kReconnecting, nullptr);
    (void)co_await ws->send_close(std::nullopt, t.close_frame_limit);
    ws->close();
  }
  // Reached only by a failed first connection or a spent budget; the early returns emit no error.
  emit_socket_event(*env, in.id, words::kError, nullptr);
}

rt::Task<void> socket_task(std::shared_ptr<NativeSocketState> sockets, SocketInputs inputs) {
  auto handle = sockets->socket_handle(inputs.id);
  // Closed before the task first ran: nothing to undo and nothing to tell.
  if (!handle) co_return;
  // `inputs` lives in this coroutine's frame, so the loop may hold it by reference until it
  // returns.
  co_await run_connect_loop(sockets, inputs, std::move(*handle));
  finish_socket(*sockets, inputs.id);
}

}  // namespace gw::native_live_socket
