#pragma once
// The open live sockets by the id the front end chose for each, and what a socket shares between its
// task, the commands, the start negotiation and group coordination.
//
// Lock order: the registry lock, then a socket's record lock, then its stop signal; the pending-replies
// lock is never held with another of these.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/cancel.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/events.h"
#include "base/json.h"
#include "base/result.h"
#include "native_group/transport_links.h"
#include "native_live_socket/hooks.h"
#include "native_live_socket/outgoing_queue.h"
#include "native_live_socket/timings.h"
#include "net/websocket.h"

namespace gw::native_live_socket {

// Texts other code relies on.
inline constexpr std::string_view kSocketClosed = "Подключение WS закрыто";
inline constexpr std::string_view kClosedOrFull = "Подключение WS закрыто или переполнено";
inline constexpr std::string_view kSessionInterrupted = "Подключение WS прервано";

// A message to or from the room is at most this long.
inline constexpr std::size_t kMaxMessageBytes = 524'288;

// The room as this socket knows it in the current session; reset when a session ends.
struct LiveSessionRecord {
  std::optional<double> clock_offset;  // ms; server time = native time + offset
  std::string code;
  json::Value participants;  // null until a "participants" message
  bool open = true;
  bool master = false;
  bool native_start_capable = false;
  bool queue_failure_capable = false;
};

struct SessionCell {
  std::mutex mu;
  LiveSessionRecord record;
};

// Start negotiations waiting for the room's reply, by "type:command_id"; at most 4.
struct PendingStartReplies {
  struct Waiter {
    std::uint64_t serial = 0;  // tells a negotiation's own entry from a later one under the same key
    rt::OneshotSender<Status> reply;
  };
  std::mutex mu;
  std::uint64_t next_serial = 0;
  std::map<std::string, Waiter, std::less<>> waiting;
};

// One socket as the registry holds it; copies share everything.
struct SocketHandle {
  rt::CancellationToken stop;  // fired once to end the socket's task
  OutgoingSender outgoing;
  std::shared_ptr<SessionCell> session = std::make_shared<SessionCell>();
  std::shared_ptr<PendingStartReplies> pending = std::make_shared<PendingStartReplies>();
};

// What the sockets work with, given from outside so that tests decide it.
struct LiveSocketEnvironment {
  std::shared_ptr<net::WebSocketConnector> connector;
  std::shared_ptr<const clock::Clock> clock = clock::system_clock();
  std::shared_ptr<const EventEmitter> events;  // none: events are dropped
  std::shared_ptr<LiveSocketHooks> hooks;      // none: the group is not told
  LiveSocketTimings timings;
  rt::Runtime* runtime = nullptr;  // the sockets' tasks; null: the current runtime
};

// The registry of open sockets. It is also the group's way to the sockets (LiveGroupLink, by socket id).
class NativeSocketState final : public native_group::LiveGroupLink,
                                public std::enable_shared_from_this<NativeSocketState> {
 public:
  explicit NativeSocketState(LiveSocketEnvironment environment = {});
  NativeSocketState(const NativeSocketState&) = delete;
  NativeSocketState& operator=(const NativeSocketState&) = delete;

  const std::shared_ptr<const LiveSocketEnvironment>& env() const { return env_; }

  // A copy of the socket's handle; "Подключение WS закрыто" for an unknown id.
  Result<SocketHandle> socket_handle(std::string_view id) const;
  // Registers the socket; false when the id is taken (the registered socket stays untouched).
  bool insert(std::string_view id, SocketHandle handle);
  // Removes the socket and fires its stop signal; nothing for an unknown id.
  std::optional<SocketHandle> remove(std::string_view id);
  // Runs `fn(handle or nullptr)` under the registry lock.
  template <class F>
  auto with_socket(std::string_view id, F fn) const {
    std::lock_guard lock(mu_);
    auto it = sockets_.find(std::string(id));
    return fn(it == sockets_.end() ? nullptr : &it->second);
  }

  // The group's calls, by socket id.
  Status enqueue_outgoing(std::string_view socket_id, const json::Value& message) override;
  bool leads(std::string_view socket_id) const override;
  Result<native_group::LiveReadiness> check_native_readiness(std::string_view socket_id) override;
  rt::Task<Result<json::Value>> negotiate_ws_start(std::string socket_id, json::Value message,
                                                   std::string expected_kind, std::string command_id,
                                                   rt::CancellationToken cancel) override;

 private:
  std::shared_ptr<const LiveSocketEnvironment> env_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, SocketHandle> sockets_;
};

// Queues `message` as compact JSON with sorted keys while the socket is open; never waits. Texts:
// "Подключение WS закрыто" (not open, or stopped), "Подключение WS закрыто или переполнено" (64 texts
// waiting, or the queue's receiver is gone).
Status enqueue_outgoing(const SocketHandle& handle, const json::Value& message);

// Sets the session's clock offset.
void store_clock_offset(SessionCell& session, double offset_ms);

}  // namespace gw::native_live_socket
