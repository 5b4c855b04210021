/*
 * Forwards the live socket's events to the group and start states, naming the transport by `kWs`
 * and the socket id. Each hook first turns a weak pointer into a strong one through `group()` or
 * `start()`, and does nothing when that state is unset or already destroyed. `set_group` supplies
 * both pointers, and one mutex guards them.
 */
#include "app/live_group_hooks.h"

#include "native_group/confirmation.h"
#include "native_group/queue_failures.h"
#include "native_group/transports.h"
#include "native_start/start_attempts.h"

namespace gw::app {

namespace {
constexpr std::string_view kWs = "ws";
}  // namespace

void LiveGroupHooks::set_group(std::weak_ptr<native_group::NativeGroupState> group,
                               std::weak_ptr<native_start::NativeStartState> start) {
  std::lock_guard lock(mu_);
  group_ = std::move(group);
  start_ = std::move(start);
}

// The returned strong pointer keeps the state alive for the whole forwarded call, while the mutex
// is released on return. A hook therefore never holds `mu_` while it runs group or start code,
// which may call back into these hooks.
std::shared_ptr<native_start::NativeStartState> LiveGroupHooks::start() const {
  std::lock_guard lock(mu_);
  return start_.lock();
}

std::shared_ptr<native_group::NativeGroupState> LiveGroupHooks::group() const {
  std::lock_guard lock(mu_);
  return group_.lock();
}

void LiveGroupHooks::start_group_worker(std::string_view socket_id, std::string_view code) {
  if (auto g = group()) native_group::attach_transport(*g, kWs, socket_id, code);
}

// Detaches the socket: it undoes the registration made by `start_group_worker` under the same name
// and id.
void LiveGroupHooks::apply_group_state(std::string_view socket_id) {
  if (auto g = group()) native_group::unregister_transport(*g, kWs, socket_id);
}

void LiveGroupHooks::handle_confirmation(std::string_view socket_id, json::Value message) {
  if (auto g = group()) native_group::handle_confirmation(*g, kWs, socket_id, std::move(message));
}

void LiveGroupHooks::handle_queue_failure(std::string_view socket_id, json::Value message,
                                          native_live_socket::JsonCallback forward) {
  // Without a group, `forward` is dropped uncalled.
  if (auto g = group()) {
    native_group::handle_queue_failure(*g, std::string(kWs), std::string(socket_id), std::move(message),
                                       std::move(forward));
  }
}

void LiveGroupHooks::handle_queue_abort(std::string_view socket_id, json::Value message,
                                        native_live_socket::JsonCallback forward) {
  if (auto g = group()) {
    native_group::handle_queue_abort(*g, std::string(kWs), std::string(socket_id), message, std::move(forward));
  }
}

// Needs only the start state, so it works even when the group is gone.
void LiveGroupHooks::cancel_socket_starts(std::string_view socket_id) {
  if (auto st = start()) native_start::cancel_socket_starts(*st, socket_id);
}

void LiveGroupHooks::peer_start_readiness(std::string_view socket_id, json::Value participants) {
  if (auto st = start()) native_start::recheck_socket_starts(*st, socket_id, participants);
}

// A command of the start being agreed over this socket waits until that start is confirmed.
void LiveGroupHooks::prepare_scheduled_start(std::string_view socket_id, json::Value message, json::Value action,
                                             native_live_socket::JsonCallback queue,
                                             native_live_socket::JsonCallback forward) {
  auto g = group();
  auto st = start();
  // Both states are needed to decide between running and deferring. If either is missing, the
  // command is dropped and neither `queue` nor `forward` is called.
  if (!g || !st) return;
  native_start::run_or_defer_group_command(*st, *g,
                                           {.kind = std::string(kWs),
                                            .endpoint = std::string(socket_id),
                                            .message = std::move(message),
                                            .action = std::move(action),
                                            .ready = std::move(queue),
                                            .relay = std::move(forward)});
}

}  // namespace gw::app
