/*
 * Guards the shared group data and the engine jobs with two poisonable locks, and passes waits,
 * engine calls and tasks on to the environment given at construction.
 */
#include "native_group/native_group_state.h"

#include <stdexcept>
#include <utility>

namespace gw::native_group {

NativeGroupState::NativeGroupState(GroupEnvironment environment) : env_(std::move(environment)) {
  // A clock given as null replaces the member's default, and native_now and sleep_for dereference
  // it unchecked.
  if (!env_.clock) env_.clock = clock::system_clock();
}

PoisonMutex<GroupData>::Guard NativeGroupState::lock() {
  auto guard = state_.lock();
  // A holder failed half way through an update: every later reader would act on a broken group.
  if (guard.poisoned()) throw std::logic_error("native group state poisoned");
  return guard;
}

PoisonMutex<std::monostate>::Guard NativeGroupState::lock_operations() {
  auto guard = operation_lock.lock();
  if (guard.poisoned()) throw std::logic_error("native group operation lock poisoned");
  return guard;
}

std::optional<PoisonMutex<std::monostate>::Guard> NativeGroupState::try_lock_operations() {
  auto guard = operation_lock.try_lock_for(std::chrono::nanoseconds(0));
  if (!guard || guard->poisoned()) return std::nullopt;
  return guard;
}

void NativeGroupState::sleep_for(rt::Duration d) const { rt::run_on_current_thread(rt::sleep(*env_.clock, d)); }

Result<json::Value> NativeGroupState::audio(std::string_view name, json::Value argument) const {
  if (!env_.audio) return err("audio engine unavailable");
  return env_.audio(name, std::move(argument));
}

void NativeGroupState::spawn_task(rt::Task<void> task) {
  // The count sits in the closure and shares ownership of the counter, so it falls when the
  // closure is destroyed, even if the task did not run.
  runtime().spawn(
      [guard = JobCount(jobs_), task = std::move(task)]() mutable -> rt::Task<void> { co_await std::move(task); });
}

// The temporary guard lives until the copy is made, so the copy is taken whole under the state
// lock.
GroupData NativeGroupState::snapshot() { return *lock(); }

std::string participant_id(std::string_view kind, std::string_view endpoint) {
  std::string id(kind);
  id += ':';
  id += endpoint;
  return id;
}

}  // namespace gw::native_group
