#pragma once
// The LAN session state: one slot for the running session (hosted or joined) and the operation counter
// that tells which host, join or leave is the current one. Every host, join and leave is an operation
// with a number; a newer one stops the running session and waits for its tasks.
//
//   std::uint64_t n = co_await begin_operation(state);        // the old session has stopped
//   ActiveSession session = ...;                              // sockets, tasks, token
//   GW_TRY_STATUS(co_await ensure_operation_current(state, std::move(session), n));
//
// Lock order: the session lock (`slot`), then a master's transport lock, then its participants lock; a
// peer's `link_up` lock is taken inside the session lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/cancel.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/poison_mutex.h"
#include "base/result.h"
#include "base/runtime.h"
#include "local_session/records/master_records.h"
#include "native_group/start_log/stop_command_counter.h"
#include "net/interfaces.h"
#include "net/tcp.h"
#include "net/udp.h"

namespace gw::local_session {

// The fixed port and times of the LAN session; tests may set others.
struct LanTimings {
  std::uint16_t discovery_port = 47821;
  rt::Duration write_limit = std::chrono::seconds(2);    // one line write
  rt::Duration hello_limit = std::chrono::seconds(5);    // a peer's first line
  rt::Duration ping_period = std::chrono::seconds(2);    // master pings to a native-clock peer
  rt::Duration silence_limit = std::chrono::seconds(6);  // since the peer's last acknowledged pong
  rt::Duration idle_limit = std::chrono::seconds(35);    // since the peer's last line of any kind
  rt::Duration accept_error_pause = std::chrono::milliseconds(50);

  // The peer's side.
  rt::Duration discovery_total = std::chrono::milliseconds(950);   // the whole search for a master
  rt::Duration discovery_window = std::chrono::milliseconds(300);  // listening after each pass
  rt::Duration connect_limit = std::chrono::seconds(2);
  rt::Duration answer_limit = std::chrono::seconds(3);              // the master's answer to the hello
  rt::Duration probe_spacing = std::chrono::milliseconds(100);      // between the first three clock probes
  rt::Duration probe_period = std::chrono::seconds(2);              // between later ones
  rt::Duration retry_first_delay = std::chrono::milliseconds(500);  // doubles per attempt
  rt::Duration retry_max_delay = std::chrono::seconds(10);
  std::uint32_t retry_attempts = 12;  // per retry window
  rt::Duration retry_window = std::chrono::seconds(120);
  rt::Duration stable_connection = std::chrono::seconds(30);  // a loss after this opens a new window
};

// The group below the session: attaching the "lan" transport of an operation and withdrawing a transport.
struct GroupHooks {
  std::function<void(std::uint64_t operation, std::string_view code)> attach_lan;
  // Cancels every group start agreed over the LAN session of `operation` (a leave, before the detach).
  std::function<void(std::uint64_t operation)> cancel_lan_starts;
  std::function<void(std::string_view kind, std::string_view endpoint)> unregister;
};

// What the session works with, given from outside so that tests decide it.
struct LanEnvironment {
  std::shared_ptr<net::TcpNetwork> tcp;
  std::shared_ptr<net::UdpNetwork> udp;
  std::shared_ptr<const net::InterfaceLister> interfaces;
  std::shared_ptr<const clock::Clock> clock = clock::system_clock();
  // Unix milliseconds of the system clock, 0 before 1970: the time base of peers without native time.
  std::function<double()> wall_now_ms;
  rt::Runtime* runtime = nullptr;  // the session's tasks; null: the global runtime
  LanTimings timings;
  GroupHooks group;
  // The session listener of an operation for its group code: group coordination's handler, which acts on
  // group messages and passes them to the front end. Null: events are dropped.
  std::function<EventSink(std::uint64_t operation, std::string_view code)> session_listener;
};

// A peer's link to its master.
struct PeerLink {
  rt::Sender<std::string> outgoing;            // lines for the master
  std::shared_ptr<PoisonMutex<bool>> link_up;  // false while the peer reconnects
};

using SessionRole = std::variant<MasterLink, PeerLink>;

// The running session: its tasks in the order they are waited for, its role and its cancel-all signal.
struct ActiveSession {
  std::vector<rt::TaskHandle<void>> tasks;
  SessionRole role;
  rt::CancellationToken token;
};

class LocalSessionState {
 public:
  explicit LocalSessionState(LanEnvironment environment = {});
  LocalSessionState(const LocalSessionState&) = delete;
  LocalSessionState& operator=(const LocalSessionState&) = delete;

  PoisonMutex<std::optional<ActiveSession>> slot;
  // Advanced only while `slot` is held; read without it.
  std::atomic<std::uint64_t> operation{0};

  const LanEnvironment& env() const { return env_; }
  // The group below the session and the listener of its events, for a program that builds the group
  // after this state. Start-up only: set before any command runs.
  void set_group(GroupHooks hooks) { env_.group = std::move(hooks); }
  void set_session_listener(std::function<EventSink(std::uint64_t, std::string_view)> make) {
    env_.session_listener = std::move(make);
  }
  rt::Runtime& runtime() const { return env_.runtime ? *env_.runtime : rt::current_runtime(); }
  double native_now() const { return env_.clock->native_now_ms(); }
  double wall_now() const { return env_.wall_now_ms(); }

  // The next number for a peer id ("lan-" and the number), from 1 on.
  std::uint64_t next_connection_number() { return ++connections_; }
  // The next number for a cancel command of the master ("lan-cancel-lan-" and the number). Counted from
  // the native time at first use, so that a restarted master's cancels are not taken by peers that
  // remember earlier ones as stale.
  std::uint64_t next_cancel_number();

 private:
  LanEnvironment env_;
  std::atomic<std::uint64_t> connections_{0};
  native_group::StopCommandCounter cancels_;
};

// Starts an operation: takes its number, empties the slot and stops the session it held (fires its token
// and waits for each of its tasks in order). Never fails; a poisoned lock is used all the same.
rt::Task<std::uint64_t> begin_operation(LocalSessionState& state);

// Installs `session` when `operation` is still the current one; otherwise stops it completely and fails
// with "Подключение группы отменено".
rt::Task<Status> ensure_operation_current(LocalSessionState& state, ActiveSession session, std::uint64_t operation);

// Fires the session's token and waits for its tasks, one after another; failures are dropped.
rt::Task<void> stop_session(ActiveSession session);

// The master link of the current session, when this device hosts one. Call with the session lock held.
MasterLink* master_link(std::optional<ActiveSession>& slot);
PeerLink* peer_link(std::optional<ActiveSession>& slot);

}  // namespace gw::local_session
