/*
 * Keeps this device in a master's group. join_session() finds the master, shakes hands and starts
 * run_client_session() as a task, which runs one PeerConnection after another and reconnects
 * within the limits of a RetryWindow. Lines from the master pass through PeerConnection to the
 * event filter and on to the handler; lines to the master come from one queue that outlives the
 * single connections. Each join or leave begins a new operation, and its number shows an older
 * join that it has been overtaken.
 */
#include "local_session/peer/peer_session.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <deque>
#include <random>
#include <utility>

#include "local_session/discovery/discovery_client.h"
#include "local_session/peer/peer_events.h"
#include "local_session/wire/client_message.h"
#include "local_session/wire/line_framing.h"
#include "native_group/clock/clock_probes.h"
#include "native_group/plan/group_fields.h"

namespace gw::local_session {
namespace {

using native_group_plan::member;
using native_group_plan::number_member;
using native_group_plan::unsigned_member;

// Gives a plain wait the same type as a timer tick, so that either can fill one place in the
// select.
rt::Task<clock::Instant> as_instant(rt::Task<void> t) {
  co_await std::move(t);
  co_return clock::Instant{};
}

// One connection to the master, from the handshake until it ends.
class PeerConnection {
 public:
  // `outgoing` is held by reference because the session owns it: the same queue serves the
  // connection that follows this one.
  PeerConnection(std::shared_ptr<LocalSessionState> state, MasterConnection connection, EventSink events,
                 rt::Receiver<std::string>& outgoing, rt::CancellationToken token)
      : state_(std::move(state)),
        conn_(std::move(connection.conn)),
        answer_(std::move(connection.answer)),
        events_(std::move(events)),
        outgoing_(outgoing),
        token_(std::move(token)),
        random_(std::random_device{}()) {}

  rt::Task<void> run() {
    native_ = speaks_native_time(answer_);
    offset_ = answer_clock_offset(answer_);
    if (native_) {
      // The handshake's round trip is the first probe.
      auto sent = number_member(answer_, "clock_sent");
      auto received = number_member(answer_, "clock_received");
      auto server = number_member(answer_, "server_ms");
      // Later probes then refine an estimate that already exists. The sample needs all three
      // values and is left out if one is null.
      if (sent && received && server) (void)probes_.add_sample(*sent, *received, *server);
    }
    co_await serve();
    // Sent however the connection ended, cancellation included; filter_peer_event() keeps it from
    // the handler when the session is being left.
    emit(json::Value{{"type", "disconnected"}});
    conn_.shutdown_send();
    conn_.close();
  }

 private:
  const LanEnvironment& env() const { return state_->env(); }
  const clock::Clock& clock() const { return *env().clock; }

  void emit(json::Value event) {
    if (events_) events_(std::move(event));
  }
  rt::Task<bool> write(std::string_view text) {
    co_return co_await write_line(conn_, text, token_, env().timings.write_limit);
  }

  rt::Task<void> serve() {
    last_ack_ = clock().now();
    // Due at once, so the first probe leaves as soon as the loop starts.
    probe_due_ = last_ack_;
    rt::Interval ping(env().clock, env().timings.ping_period);
    const rt::CancellationToken never;  // stands in for what a master without native time does not get
    for (;;) {
      // Applies to a native master only. With an older one there is no silence limit, and the
      // connection lasts until cancellation, a failed write, the end of the stream or the loss of
      // all senders.
      const clock::Instant silence = rt::deadline_after(last_ack_, env().timings.silence_limit);
      auto [cancelled, silent, tick, probe, line_out, line_in] =
          co_await rt::select(token_.cancelled(), native_ ? rt::sleep_until(clock(), silence) : never.cancelled(),
                              native_ ? ping.tick() : as_instant(never.cancelled()),
                              native_ ? rt::sleep_until(clock(), probe_due_) : never.cancelled(), outgoing_.recv(),
                              read_session_line(conn_, kLineMaxBytes));
      // Whatever ended together is handled in a random order, so that no source starves the others.
      std::array<int, 6> order{0, 1, 2, 3, 4, 5};
      std::shuffle(order.begin(), order.end(), random_);
      // A handler that returns false ends the connection at once, and results later in the order
      // are dropped.
      for (int source : order) {
        bool go_on = true;
        switch (source) {
          case 0:
            go_on = !cancelled;
            break;
          case 1:
            go_on = !silent;
            break;
          case 2:
            go_on = !tick || co_await on_tick();
            break;
          case 3:
            go_on = !probe || co_await on_probe();
            break;
          case 4:
            go_on = !line_out || co_await on_outgoing(std::move(*line_out));
            break;
          case 5:
            go_on = !line_in || co_await on_line(std::move(*line_in));
            break;
        }
        if (!go_on) co_return;
      }
    }
  }

  rt::Task<bool> on_tick() {
    // The tick may come up before a silence deadline that passed in the same turn, so the silence
    // is measured again before another ping is sent.
    if (clock().now() - last_ack_ >= env().timings.silence_limit) co_return false;
    pending_.push_back(++pings_);
    // Only the latest kPendingPings ids can still be acknowledged.
    if (pending_.size() > kPendingPings) pending_.pop_front();
    co_return co_await write(ClientMessage{ClientMessage::Ping{pings_}}.to_line());
  }

  rt::Task<bool> on_probe() {
    // The send time is noted before the write, so time spent writing counts as part of the round
    // trip.
    const std::uint64_t id = probes_.start_probe(state_->native_now());
    if (!co_await write(ClientMessage{ClientMessage::Clock{id}}.to_line())) co_return false;
    ++probes_sent_;
    // The count has already been raised: after probes 1 and 2 the next follows at the short
    // spacing, from the third on at the regular period. The offset thus settles early without
    // steady traffic.
    probe_due_ =
        rt::deadline_after(clock().now(), probes_sent_ < 3 ? env().timings.probe_spacing : env().timings.probe_period);
    co_return true;
  }

  rt::Task<bool> on_outgoing(rt::Received<std::string> received) {
    if (!received.ok()) co_return false;  // every sender is gone
    // These lines are queued ready to send and go out unchanged.
    co_return co_await write(received.value());
  }

  rt::Task<bool> on_line(SessionLine line) {
    if (!line.is_line()) co_return false;
    auto parsed = json::parse(line.text);
    // Lines that are not JSON objects, or whose type is not a string, are skipped and do not end
    // the connection.
    if (!parsed || !parsed->is_object()) co_return true;
    json::Value message = std::move(*parsed);
    const json::Value* type_value = member(message, "type");
    if (!type_value || !type_value->is_string()) co_return true;
    const std::string type = type_value->get<std::string>();
    if (type == "ping") {
      if (!native_) co_return true;
      if (auto id = unsigned_member(message, "id"))
        co_return co_await write(ClientMessage{ClientMessage::Pong{*id}}.to_line());
    } else if (type == "pong") {
      if (!native_) co_return true;
      // The id must still be pending. Other lines from the master do not count as an
      // acknowledgement.
      if (auto id = unsigned_member(message, "id"); id && native_group::take_pending_ping(pending_, *id)) {
        last_ack_ = clock().now();
      }
    } else if (type == "clock") {
      if (!native_) co_return true;
      auto server = number_member(message, "server_ms");
      auto id = unsigned_member(message, "id");
      if (server && id) {
        // If no offset results from the answer, the old one stays. A new offset affects only
        // messages handled from now on.
        if (auto offset = probes_.take_probe(*id, state_->native_now(), *server)) offset_ = *offset;
      }
    } else if (type == "command") {
      // Only a native master's times need moving; an older master's command is passed on as it
      // came.
      emit(native_ ? rebase_master_message(std::move(message), offset_) : std::move(message));
    } else if (type == "participants") {
      if (const json::Value* transport = member(message, "transport"); transport && transport->is_object()) {
        // A copy is marked as a snapshot, to tell it from a live command, and goes out ahead of
        // the participant list. Only this copy is rebased; the transport inside the list keeps the
        // master's times.
        json::Value snapshot = *transport;
        snapshot["snapshot"] = true;
        emit(native_ ? rebase_master_message(std::move(snapshot), offset_) : std::move(snapshot));
      }
      emit(std::move(message));
    } else if (type == "queue_aborted") {
      emit(std::move(message));
    } else if (type == "start_confirmed") {
      // Dropped when the master does not keep native time.
      if (native_) emit(rebase_master_message(std::move(message), offset_));
    }
    co_return true;
  }

  std::shared_ptr<LocalSessionState> state_;
  net::LineStream conn_;
  json::Value answer_;
  EventSink events_;
  rt::Receiver<std::string>& outgoing_;
  rt::CancellationToken token_;
  std::minstd_rand random_;

  bool native_ = false;
  double offset_ = 0;
  // Holds the handshake's sample and the probes still waiting for an answer.
  native_group::ClockProbeSet probes_;
  std::deque<std::uint64_t> pending_;
  std::uint64_t pings_ = 0;
  clock::Instant last_ack_{};
  clock::Instant probe_due_{};
  int probes_sent_ = 0;
};

// A new connection and handshake to the master; found again by its code when the old address no
// longer answers and it was found that way. Texts: "LAN недоступна" and the handshake's.
rt::Task<Result<MasterConnection>> reconnect(std::shared_ptr<LocalSessionState> state, net::Endpoint& master,
                                             bool rediscover, std::string code, std::string name) {
  const LanEnvironment& env = state->env();
  if (!env.tcp) co_return err("LAN недоступна");
  auto conn = co_await env.tcp->connect(master, env.timings.connect_limit);
  // Discovery is a second resort, and only for a master first found by its code: an address the
  // user typed in is never exchanged for another.
  if (!conn && rediscover) {
    auto found = co_await discover_host(*state, code);
    if (found && *found) {
      // `master` belongs to the session, so the next reconnection starts from the new address.
      master = **found;
      conn = co_await env.tcp->connect(master, env.timings.connect_limit);
    }
  }
  if (!conn) co_return err("LAN недоступна");
  configure_session_socket(*conn);
  co_return co_await join_handshake(*state, std::move(*conn), std::move(code), std::move(name));
}

json::Value disconnected(std::string_view message) {
  return json::Value{{"message", message}, {"type", "disconnected"}};
}

}  // namespace

void RetryWindow::connection_lost(clock::Instant since, clock::Instant now) {
  // The window starts afresh only after a connection that lasted long enough. One that drops again
  // sooner goes on using up the old window, so a link that keeps flapping runs out of attempts in
  // the end.
  if (!start_ || now - since >= timings_.stable_connection) {
    start_ = now;
    attempts_ = 0;
  }
}

bool RetryWindow::exhausted(clock::Instant now) const {
  // Either limit is enough: the number of attempts, or the time since the loss that opened the
  // window.
  return attempts_ >= timings_.retry_attempts || (start_ && now - *start_ >= timings_.retry_window);
}

rt::Duration RetryWindow::next_delay() {
  // Doubles with each attempt: 1, 2, 4, 8, 16 and 32 times the first delay, then no further
  // growth, with the maximum delay as a cap throughout. Bounding the exponent at 5 also keeps the
  // shift in range.
  const rt::Duration delay =
      std::min<rt::Duration>(timings_.retry_first_delay * (std::int64_t{1} << std::min<std::uint32_t>(attempts_, 5)),
                             timings_.retry_max_delay);
  ++attempts_;
  return delay;
}

rt::Task<void> run_peer_connection(std::shared_ptr<LocalSessionState> state, MasterConnection connection,
                                   EventSink events, rt::Receiver<std::string>& outgoing, rt::CancellationToken token) {
  PeerConnection peer(std::move(state), std::move(connection), std::move(events), outgoing, std::move(token));
  co_await peer.run();
}

rt::Task<void> run_client_session(std::shared_ptr<LocalSessionState> state, PeerStart start,
                                  rt::CancellationToken token) {
  const LanEnvironment& env = state->env();
  const clock::Clock& clock = *env.clock;
  // Made once for the whole session, so cancelled starts and a pending recovery are remembered
  // across connections.
  auto recovery = std::make_shared<PoisonMutex<native_group::TransportCommandFilter>>();
  RetryWindow window(env.timings);
  net::Endpoint master = start.master;
  auto handle = [&start](json::Value event) {
    if (start.handler) start.handler(std::move(event));
  };

  clock::Instant since = clock.now();
  EventSink filter = filter_peer_event(start.link_up, recovery, token, start.handler);
  std::optional<MasterConnection> connection = std::move(start.connection);
  for (;;) {
    co_await run_peer_connection(state, std::move(*connection), filter, start.outgoing, token);
    // The value has been moved from; an empty `connection` is what keeps the loop below trying.
    connection.reset();
    // A cancelled session was left on purpose, so there is neither a retry nor a closing event.
    if (token.is_cancelled()) co_return;
    window.connection_lost(since, clock.now());
    while (!connection) {
      // Checked before each attempt, including the first after a loss.
      if (window.exhausted(clock.now())) {
        handle(disconnected(kGaveUpMessage));
        co_return;
      }
      // The attempt is counted when its delay is drawn, before the connection is tried.
      // Cancellation cuts the wait short.
      if (!co_await rt::until_cancelled(token, rt::sleep(clock, window.next_delay()))) co_return;
      // What was queued while the link was down is stale by now.
      while (start.outgoing.try_recv().ok()) {}
      auto attempt =
          co_await rt::until_cancelled(token, reconnect(state, master, start.rediscover, start.code, start.name));
      if (!attempt) co_return;
      if (!*attempt) {
        const std::string& text = attempt->error_text();
        // A refusal that asks for an update would only be repeated, so the session ends with the
        // master's text. The match is on this one word, which kRefusedForProtocol contains;
        // rewording that text would turn the refusal into retries.
        if (text.find("Обновите") != std::string::npos) {
          handle(disconnected(text));
          co_return;
        }
        continue;
      }
      connection.emplace(std::move(**attempt));
    }
    since = clock.now();
    // Built on the same recovery state, so a recovery marked by the lost connection is still
    // pending here.
    filter = filter_peer_event(start.link_up, recovery, token, start.handler);
    *start.link_up->lock() = true;
    // The handler hears of the new link first, then gets the full answer, then the transport; the
    // first two go past the filter.
    handle(
        json::Value{{"code", start.code}, {"master", false}, {"message", kRecoveredMessage}, {"type", "reconnected"}});
    // Refers into `connection`, which is moved away at the top of the next turn, so all use of it
    // has to end before that.
    const json::Value& answer = connection->answer;
    handle(answer);
    if (const json::Value* transport = member(answer, "transport"); transport && transport->is_object()) {
      json::Value snapshot = *transport;
      snapshot["snapshot"] = true;
      if (speaks_native_time(answer))
        snapshot = rebase_master_message(std::move(snapshot), answer_clock_offset(answer));
      // Goes through the filter like a live command: one that is not admitted while a recovery is
      // pending arrives as a notice to prepare the group again.
      filter(std::move(snapshot));
    }
  }
}

std::optional<net::Endpoint> parse_master_address(std::string_view text) {
  text = trim_white_space(text);
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto address = net::Address4::parse(text.substr(0, colon));
  const std::string_view port = text.substr(colon + 1);
  if (!address || port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  std::from_chars(port.data(), port.data() + port.size(), value);
  // Five digits give at most 99999, which fits the 32-bit value, so the range can be checked
  // afterwards: 65535 passes and 70000 is refused.
  if (value > 65535) return std::nullopt;
  return net::Endpoint{*address, static_cast<std::uint16_t>(value)};
}

rt::Task<Result<LocalSessionStatus>> join_session(std::shared_ptr<LocalSessionState> state, std::string code,
                                                  std::string name, std::optional<std::string> address) {
  // The number identifies this join. A later join or leave begins another operation, and the
  // checks below notice the difference.
  const std::uint64_t operation = co_await begin_operation(*state);
  const LanEnvironment& env = state->env();

  net::Endpoint master;
  bool discovered = false;
  // An address of nothing but white space counts as none and leads to discovery.
  const std::string_view given = address ? trim_white_space(*address) : std::string_view();
  if (!given.empty()) {
    auto parsed = parse_master_address(given);
    if (!parsed) co_return err("Введите адрес в формате 192.168.1.10:12345");
    master = *parsed;
  } else {
    auto found = co_await discover_host(*state, code);
    if (!found) co_return std::move(found).error();
    // Finding no group is not an error: the caller gets a status with the operation and the code,
    // in which `connected` is not set.
    if (!*found) {
      LocalSessionStatus none;
      none.operation = operation;
      none.code = code;
      none.nativeTime = true;
      none.transport = nullptr;
      co_return none;
    }
    master = **found;
    discovered = true;
  }

  if (!env.tcp) co_return err("no TCP network");
  auto conn = co_await env.tcp->connect(master, env.timings.connect_limit);
  if (!conn) {
    if (conn.error().kind == ErrorKind::TimedOut) co_return err("локальное подключение не ответило");
    co_return std::move(conn).error();
  }
  configure_session_socket(*conn);
  const std::string sent_name = participant_name(name);
  auto joined = co_await join_handshake(*state, std::move(*conn), code, sent_name);
  if (!joined) co_return std::move(joined).error();
  // Connecting and shaking hands take time in which the user may have left or joined elsewhere;
  // the fresh connection is then closed and nothing is registered.
  if (state->operation.load() != operation) {
    joined->conn.close();
    co_return err("Подключение группы отменено");
  }

  const json::Value& answer = joined->answer;
  const double offset = answer_clock_offset(answer);
  const bool native = speaks_native_time(answer);
  // Stays null when the master has no command yet, and goes into the returned status in this
  // device's time.
  json::Value snapshot = nullptr;
  if (const json::Value* transport = member(answer, "transport"); transport && !transport->is_null()) {
    snapshot = native ? rebase_master_message(*transport, offset) : *transport;
  }

  // Done before the session task is spawned, so the group is attached before that task can deliver
  // an event.
  if (env.group.attach_lan) env.group.attach_lan(operation, code);
  EventSink handler = env.session_listener ? env.session_listener(operation, code) : EventSink();
  if (handler) handler(answer);

  rt::CancellationToken token;
  auto [outgoing, incoming] = rt::unbounded_channel<std::string>();
  auto link_up = std::make_shared<PoisonMutex<bool>>(true);
  // Takes the connection and its answer away, so `answer` must not be used below; the offset,
  // clock kind and snapshot were copied out of it first. `discovered` becomes the permission to
  // search for the master again.
  PeerStart start{std::move(*joined), code, sent_name, master, discovered, link_up, handler, std::move(incoming)};
  ActiveSession session{{}, PeerLink{outgoing, link_up}, token};
  // The task runs on a child of the session's token, so cancelling the stored session also stops
  // its reconnecting.
  session.tasks.push_back(state->runtime().spawn(run_client_session(state, std::move(start), token.child())));
  // The operation may have been overtaken since the check above. The group registration made under
  // this number is then taken back.
  if (Status stored = co_await ensure_operation_current(*state, std::move(session), operation); !stored) {
    if (env.group.unregister) env.group.unregister("lan", std::to_string(operation));
    co_return std::move(stored).error();
  }
  // An automatic set that was already aborted is reported at once, since no live command will
  // announce it to a newcomer.
  if (const json::Value* abort = member(snapshot, "queue_abort"); abort && abort->is_object() && handler)
    handler(snapshot);

  LocalSessionStatus status;
  status.operation = operation;
  status.connected = true;
  status.code = std::move(code);
  status.clockOffset = offset;
  status.nativeTime = native;
  status.transport = std::move(snapshot);
  co_return status;
}

rt::Task<void> leave_session(std::shared_ptr<LocalSessionState> state) {
  const LanEnvironment& env = state->env();
  // Read before begin_operation() moves on: the starts and the registration to be removed belong
  // to the old number.
  const std::uint64_t operation = state->operation.load();
  if (env.group.cancel_lan_starts) env.group.cancel_lan_starts(operation);
  if (env.group.unregister) env.group.unregister("lan", std::to_string(operation));
  (void)co_await begin_operation(*state);
}

}  // namespace gw::local_session
