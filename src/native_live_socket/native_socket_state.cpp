/*
 * Holds the open sockets in a map behind one mutex and answers the group's calls by socket id.
 * Each of those calls first copies the socket's handle out of the map, then works on the copy with
 * the registry lock released. Copies share session, queue and stop signal, so a copy still refers
 * to the same socket if that is removed meanwhile. The free functions at the end work on such a
 * handle and take the session's own lock.
 */
#include "native_live_socket/native_socket_state.h"

#include <utility>

#include "native_live_socket/negotiation.h"

namespace gw::native_live_socket {

namespace {

// Without hooks nothing is told; this keeps every call site free of checks.
class NoHooks final : public LiveSocketHooks {
 public:
  void start_group_worker(std::string_view, std::string_view) override {}
  void apply_group_state(std::string_view) override {}
  void handle_confirmation(std::string_view, json::Value) override {}
  void handle_queue_failure(std::string_view, json::Value, JsonCallback) override {}
  void handle_queue_abort(std::string_view, json::Value, JsonCallback) override {}
  void cancel_socket_starts(std::string_view) override {}
  void peer_start_readiness(std::string_view, json::Value) override {}
  void prepare_scheduled_start(std::string_view, json::Value, json::Value, JsonCallback, JsonCallback) override {}
};

// Fills in just the hooks and the clock; connector, emitter and runtime pass through as given,
// null included.
std::shared_ptr<const LiveSocketEnvironment> completed(LiveSocketEnvironment env) {
  if (!env.hooks) env.hooks = std::make_shared<NoHooks>();
  if (!env.clock) env.clock = clock::system_clock();
  return std::make_shared<const LiveSocketEnvironment>(std::move(env));
}

}  // namespace

NativeSocketState::NativeSocketState(LiveSocketEnvironment environment) : env_(completed(std::move(environment))) {}

Result<SocketHandle> NativeSocketState::socket_handle(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = sockets_.find(std::string(id));
  if (it == sockets_.end()) return err(std::string(kSocketClosed));
  return it->second;
}

bool NativeSocketState::insert(std::string_view id, SocketHandle handle) {
  std::lock_guard lock(mu_);
  // try_emplace does nothing when the id exists, so a second insert can't replace a registered
  // socket's stop signal or queue.
  return sockets_.try_emplace(std::string(id), std::move(handle)).second;
}

std::optional<SocketHandle> NativeSocketState::remove(std::string_view id) {
  std::optional<SocketHandle> removed;  // released after the lock
  std::lock_guard lock(mu_);
  auto it = sockets_.find(std::string(id));
  if (it == sockets_.end()) return removed;
  // Comes before the move below, which would leave the map's token moved-from. The registry lock
  // is still held, so no other thread finds the id gone before its stop signal has fired.
  it->second.stop.cancel();
  removed.emplace(std::move(it->second));
  sockets_.erase(it);
  return removed;
}

Status NativeSocketState::enqueue_outgoing(std::string_view socket_id, const json::Value& message) {
  GW_TRY(SocketHandle handle, socket_handle(socket_id));
  return native_live_socket::enqueue_outgoing(handle, message);
}

bool NativeSocketState::leads(std::string_view socket_id) const {
  auto handle = socket_handle(socket_id);
  // An unknown id reads as a socket that doesn't lead.
  if (!handle) return false;
  std::lock_guard lock(handle->session->mu);
  return handle->session->record.open && handle->session->record.master;
}

Result<native_group::LiveReadiness> NativeSocketState::check_native_readiness(std::string_view socket_id) {
  GW_TRY(SocketHandle handle, socket_handle(socket_id));
  return native_live_socket::check_native_readiness(handle);
}

rt::Task<Result<json::Value>> NativeSocketState::negotiate_ws_start(std::string socket_id, json::Value message,
                                                                    std::string expected_kind, std::string command_id,
                                                                    rt::CancellationToken cancel) {
  auto handle = socket_handle(socket_id);
  if (!handle) co_return std::move(handle).error();
  // The coroutine's own reference: the state object isn't touched again once the negotiation is
  // awaited.
  const auto env = env_;
  Status agreed = co_await native_live_socket::negotiate_ws_start(env->clock, env->timings, std::move(*handle),
                                                                  std::move(message), std::move(expected_kind),
                                                                  std::move(command_id), std::move(cancel));
  if (!agreed) co_return std::move(agreed).error();
  // The interface answers with a JSON value, and an accepted step has none to give, so success is
  // null.
  co_return json::Value();
}

Status enqueue_outgoing(const SocketHandle& handle, const json::Value& message) {
  // Held across the check and the offer, so the record can't turn closed between them.
  std::lock_guard lock(handle.session->mu);
  if (!handle.session->record.open || handle.stop.is_cancelled()) return err(std::string(kSocketClosed));
  if (handle.outgoing.offer(json::write(message)) != Offer::Queued) return err(std::string(kClosedOrFull));
  return {};
}

void store_clock_offset(SessionCell& session, double offset_ms) {
  std::lock_guard lock(session.mu);
  session.record.clock_offset = offset_ms;
}

}  // namespace gw::native_live_socket
