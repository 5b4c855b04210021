/*
 * Moves sessions in and out of the one slot: begin_operation empties it under a new number, and
 * ensure_operation_current fills it only if that number still stands. Both hand a session that
 * must go to stop_session.
 */
#include "local_session/state/local_session_state.h"

#include <chrono>
#include <utility>

namespace gw::local_session {

LocalSessionState::LocalSessionState(LanEnvironment environment) : env_(std::move(environment)) {
  if (!env_.clock) env_.clock = clock::system_clock();
  if (!env_.wall_now_ms) env_.wall_now_ms = [] { return clock::epoch_ms(std::chrono::system_clock::now()); };
}

std::uint64_t LocalSessionState::next_cancel_number() {
  return cancels_.next(clock::NativeClock(env_.clock->native_now_ms(), clock::now()));
}

rt::Task<void> stop_session(ActiveSession session) {
  session.token.cancel();
  for (auto& task : session.tasks) {
    // A join's failure is discarded, so one failed task does not keep the later ones from being
    // awaited.
    if (task.valid()) (void)co_await task.join();
  }
}

rt::Task<std::uint64_t> begin_operation(LocalSessionState& state) {
  std::optional<ActiveSession> old;
  std::uint64_t number = 0;
  {
    auto slot = state.slot.lock_ignoring_poison();
    number = state.operation.fetch_add(1) + 1;
    old = std::exchange(*slot, std::nullopt);
  }
  // Waiting happens after the lock is released, so a task that needs the slot can still end.
  if (old) co_await stop_session(std::move(*old));
  co_return number;
}

rt::Task<Status> ensure_operation_current(LocalSessionState& state, ActiveSession session, std::uint64_t operation) {
  {
    auto slot = state.slot.lock_ignoring_poison();
    // Checked under the lock that guards the increment, so no newer operation can come between
    // check and store.
    if (state.operation.load() == operation) {
      *slot = std::move(session);
      co_return Status();
    }
  }
  co_await stop_session(std::move(session));
  co_return err("Подключение группы отменено");
}

MasterLink* master_link(std::optional<ActiveSession>& slot) {
  return slot ? std::get_if<MasterLink>(&slot->role) : nullptr;
}

PeerLink* peer_link(std::optional<ActiveSession>& slot) { return slot ? std::get_if<PeerLink>(&slot->role) : nullptr; }

}  // namespace gw::local_session
