#pragma once
// A peer of a LAN session: the loop that serves one connection to the master (pings, clock probes, the
// lines queued for the master, the master's lines turned into events), the peer task that reconnects
// after a loss within its budget, and the join and leave operations.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/cancel.h"
#include "base/channel.h"
#include "base/result.h"
#include "base/runtime.h"
#include "local_session/peer/join_handshake.h"
#include "local_session/records/session_status.h"
#include "local_session/state/local_session_state.h"
#include "net/address.h"

namespace gw::local_session {

inline constexpr std::string_view kGaveUpMessage = "Не удалось восстановить LAN-связь. Повторите вход по коду.";

// The budget of reconnection attempts: a window opened at a loss, its attempts counted across
// connections that each lasted less than the stable time.
class RetryWindow {
 public:
  explicit RetryWindow(const LanTimings& timings) : timings_(timings) {}

  // A connection established at `since` was lost at `now`: a long one opens a fresh window, a short one
  // keeps the current window (or opens the first).
  void connection_lost(clock::Instant since, clock::Instant now);
  // Whether the window's attempts or time are spent.
  bool exhausted(clock::Instant now) const;
  // The wait before the next attempt (0.5 s doubling up to 10 s), counting that attempt.
  rt::Duration next_delay();

  std::uint32_t attempts() const { return attempts_; }

 private:
  const LanTimings& timings_;
  std::optional<clock::Instant> start_;
  std::uint32_t attempts_ = 0;
};

// Serves one connection until it ends (cancellation, silence, a failed write, a closed queue, the
// master's end of stream or a read error), then emits {"type": "disconnected"} through `events` and
// closes the connection. `outgoing` is lent: lines waiting in it stay for the next connection.
rt::Task<void> run_peer_connection(std::shared_ptr<LocalSessionState> state, MasterConnection connection,
                                   EventSink events, rt::Receiver<std::string>& outgoing, rt::CancellationToken token);

// What the peer task starts with.
struct PeerStart {
  MasterConnection connection;  // the first, handshaken connection
  std::string code;
  std::string name;  // as sent in the hello
  net::Endpoint master;
  bool rediscover = false;  // the master was found by discovery: find it again when it moved
  std::shared_ptr<PoisonMutex<bool>> link_up;
  EventSink handler;  // the session listener
  rt::Receiver<std::string> outgoing;
};

// The peer task: serves the first connection, then reconnects after each loss until the session is
// cancelled, the budget is spent ({"type": "disconnected", "message": kGaveUpMessage}) or the master asks
// for an update (its text as the "disconnected" message).
rt::Task<void> run_client_session(std::shared_ptr<LocalSessionState> state, PeerStart start,
                                  rt::CancellationToken token);

// The body of `local_session_join`: ends the running session, finds or parses the master's address,
// connects, hands-shakes, attaches the group and starts the peer task. No master found: a status that is
// not connected. Texts: "Введите адрес в формате 192.168.1.10:12345", the discovery's system text,
// "локальное подключение не ответило", the connect's system text, the handshake's texts, "Подключение
// группы отменено".
rt::Task<Result<LocalSessionStatus>> join_session(std::shared_ptr<LocalSessionState> state, std::string code,
                                                  std::string name, std::optional<std::string> address);

// The body of `local_session_leave`: cancels the starts of the current operation, detaches the group from
// its LAN transport, then ends the session.
rt::Task<void> leave_session(std::shared_ptr<LocalSessionState> state);

// "a.b.c.d:port" after trimming; none otherwise.
std::optional<net::Endpoint> parse_master_address(std::string_view text);

}  // namespace gw::local_session
