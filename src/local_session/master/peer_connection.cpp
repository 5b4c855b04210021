/*
 * Runs the master's end of one peer connection from its first line to the clean-up.
 * handle_peer_connection() builds a Connection and awaits run(), which takes it through admit(),
 * welcome() and serve(), then calls depart() whenever admission had succeeded. The transport and
 * participant records are shared with the rest of the session through MasterLink and changed under
 * their own locks; where both are held, the transport lock is taken first. Results meant for the
 * master's own side are collected under the locks and delivered after they are released.
 */
#include "local_session/master/peer_connection.h"

#include <algorithm>
#include <array>
#include <deque>
#include <random>
#include <utility>

#include "local_session/commands/queue_abort.h"
#include "local_session/commands/start_confirmation.h"
#include "local_session/commands/transport_commands.h"
#include "local_session/wire/client_message.h"
#include "local_session/wire/clock_translation.h"
#include "local_session/wire/line_framing.h"
#include "native_group/plan/group_fields.h"

namespace gw::local_session {
namespace {

using native_group_plan::member;

// The result points into `transport` or at one shared null value, so it must not outlive the
// record; when the record is the shared last command, the transport lock has to stay held while
// the result is used.
const json::Value& action_of(const std::optional<json::Value>& transport) {
  static const json::Value none;
  const json::Value* action = transport ? member(*transport, "action") : nullptr;
  return action ? *action : none;
}

// One connection's side of the master: what it knows of its peer and how it writes to it.
class Connection {
 public:
  Connection(std::shared_ptr<LocalSessionState> state, net::LineStream conn, MasterLink link,
             rt::CancellationToken token)
      : state_(std::move(state)),
        conn_(std::move(conn)),
        link_(std::move(link)),
        token_(std::move(token)),
        random_(std::random_device{}()) {}

  // depart() is tied to admit() alone: a refused peer was never entered and has nothing to take
  // back, while a peer whose welcome could not be written is already in the participant map and
  // must be removed.
  rt::Task<void> run() {
    configure_session_socket(conn_);
    if (co_await admit()) {
      if (co_await welcome()) co_await serve();
      depart();
    }
    receiver_.reset();
    conn_.shutdown_send();
    conn_.close();
  }

 private:
  const LanEnvironment& env() const { return state_->env(); }
  double now_ms() const { return state_->native_now(); }

  rt::Task<bool> write(std::string_view text) {
    co_return co_await write_line(conn_, text, token_, env().timings.write_limit);
  }
  // Messages that may hold group times go through here, so that they are put in the clock the peer
  // understands. Pings, pongs and clock answers use write() directly.
  rt::Task<bool> write_for_peer(json::Value message) {
    co_return co_await write(encode_line_for_peer(std::move(message), native_, env().wall_now_ms, now_ms()));
  }

  // Reads the hello and registers the peer. False when the connection ends here (closed or refused).
  rt::Task<bool> admit() {
    // Three things end the wait: cancellation leaves `first` empty, the time limit makes it not
    // ok, and a closed or broken stream gives something other than a line. All of them close the
    // connection without an answer.
    auto [cancelled, first] = co_await rt::select(
        token_.cancelled(),
        rt::timeout(*env().clock, env().timings.hello_limit, read_session_line(conn_, kFirstLineMaxBytes)));
    if (cancelled || !first || !first->ok() || !first->value().is_line()) co_return false;
    last_heard_ = env().clock->now();
    auto message = ClientMessage::deserialize(first->value().text);
    if (!message) co_return false;
    const auto* hello = std::get_if<ClientMessage::Hello>(&message->value);
    if (!hello) co_return false;
    name_ = participant_name(hello->name);
    start_protocol_ = hello->start_protocol;
    failure_protocol_ = hello->queue_failure_protocol;
    native_ = hello->lan_protocol == kLanProtocol;
    // A wrong code or an empty name gets no error line, only the close. join_handshake() reads
    // that bare end of stream as a group that did not accept the code.
    if (hello->code != link_.code || name_.empty()) co_return false;
    // The number is drawn before the checks below, so a refused peer uses one up and the ids of
    // admitted peers can have gaps.
    id_ = "lan-" + std::to_string(state_->next_connection_number());

    // The text is carried out of the locked scope, because sending it suspends the coroutine and
    // no lock may be held across that.
    std::optional<std::string_view> refusal;
    {
      // Held from the checks to the insertion, so that a command applied under this lock cannot
      // start a set between the decision to admit and the entry in the map.
      auto transport = link_.transport->lock_or("transport state poisoned");
      if (!transport) co_return false;
      const auto& last = (*transport)->last_command;
      // Checked first, so that a peer that is both outdated and late is told to update. The choice
      // matters to a reconnecting peer: run_client_session() gives up on this text but keeps
      // retrying after the other two.
      if (requires_newer_protocol(last, start_protocol_, failure_protocol_, native_)) {
        refusal = kRefusedForProtocol;
      } else if (automatic_set_running(last)) {
        refusal = kRefusedForRunningSet;
      } else if ((*transport)->agreement.expire_if_due(now_ms())) {
        refusal = kRefusedForStart;
      } else {
        // Taken inside the transport lock, the same nesting as in on_ready(); the opposite order
        // in one place could deadlock the two.
        auto participants = link_.participants->lock_or("participant state poisoned");
        if (!participants || (*participants)->size() >= kMaxParticipants) co_return false;
        const net::Address4 from = conn_.remote().address;
        // Only the address is compared, not the port, so several connections from one device add
        // up. The new peer is not in the map yet: with a limit of n, the one that finds n entries
        // is turned away.
        const auto places = std::count_if((*participants)->begin(), (*participants)->end(),
                                          [&](const auto& entry) { return entry.second.address == from; });
        if (static_cast<std::size_t>(places) >= kMaxPlacesPerAddress) co_return false;
        LanParticipant p;
        p.id = id_;
        p.name = name_;
        p.startProtocol = start_protocol_;
        p.queueFailureProtocol = failure_protocol_;
        p.address = from;
        (*participants)->insert_or_assign(id_, std::move(p));
      }
    }
    // Both locks are released by now. Whether the line got through makes no difference, since the
    // connection ends either way.
    if (refusal) {
      (void)co_await write(json::write(json::Value{{"message", *refusal}, {"type", "error"}}));
      co_return false;
    }
    co_return true;
  }

  // Tells everybody of the new participant and sends the peer its welcome as its first line.
  rt::Task<bool> welcome() {
    // Published before send_welcome() subscribes this peer; the other way round, the list would
    // also queue up behind the peer's own welcome.
    publish_participants(link_, now_ms());
    co_return co_await send_welcome();
  }

  rt::Task<bool> send_welcome() {
    // Snapshot and subscription come from one call, and the receiver is stored before the write
    // suspends, so lines broadcast meanwhile wait in it and follow the welcome.
    Welcome w = welcome_peer(link_, now_ms());
    receiver_.emplace(std::move(w.receiver));
    co_return co_await write_for_peer(std::move(w.message));
  }

  rt::Task<void> serve() {
    // Counts as a first acknowledgement, giving a native-clock peer the full silence limit before
    // its first pong is due.
    last_ack_ = env().clock->now();
    rt::Interval ping(env().clock, env().timings.ping_period);
    const rt::CancellationToken never;  // stands in for the pings an older peer does not answer
    // The deadline is worked out anew each turn, so a pong or a line handled in one turn postpones
    // it in the next.
    for (;;) {
      // A native-clock peer answers pings, so it falls silent long before it says nothing at all; an older
      // one is never pinged, and only a peer that keeps quiet that long loses its place.
      const clock::Instant silence = native_ ? rt::deadline_after(last_ack_, env().timings.silence_limit)
                                             : rt::deadline_after(last_heard_, env().timings.idle_limit);
      auto [cancelled, silent, tick, line_out, line_in] =
          co_await rt::select(token_.cancelled(), rt::sleep_until(*env().clock, silence),
                              native_ ? ping.tick() : as_instant(never.cancelled()), receiver_->recv(),
                              read_session_line(conn_, kLineMaxBytes));
      // Whatever ended together is handled in a random order; any of it may end the connection.
      std::array<int, 5> order{0, 1, 2, 3, 4};
      std::shuffle(order.begin(), order.end(), random_);
      // The first handler to return false ends the connection and drops what is left. If a line
      // and the cancellation arrive together, the order 4, 0 still handles the line, while 0, 4
      // discards it.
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
            go_on = !line_out || co_await on_broadcast(std::move(*line_out));
            break;
          case 4:
            go_on = !line_in || co_await on_line(std::move(*line_in));
            break;
        }
        if (!go_on) co_return;
      }
    }
  }

  // Gives a plain wait the type of ping.tick(), so that both can stand in one conditional
  // expression. The instant itself carries no meaning.
  static rt::Task<clock::Instant> as_instant(rt::Task<void> t) {
    co_await std::move(t);
    co_return clock::Instant{};
  }

  rt::Task<bool> on_tick() {
    // Measured again because the tick may be handled ahead of a silence deadline that ended in the
    // same turn; one more ping would otherwise go to a peer already given up.
    if (env().clock->now() - last_ack_ >= env().timings.silence_limit) co_return false;
    // Ids count up from 1. Beyond kPendingPings the oldest is forgotten, and a pong for it no
    // longer counts as a sign of life.
    pending_.push_back(++pings_);
    if (pending_.size() > kPendingPings) pending_.pop_front();
    co_return co_await write(ClientMessage{ClientMessage::Ping{pings_}}.to_line());
  }

  rt::Task<bool> on_broadcast(rt::Received<std::string> received) {
    if (received.closed()) co_return false;
    if (received.lagged()) {
      // Lines were lost: a fresh subscription and welcome take their place.
      Welcome w = welcome_peer(link_, now_ms());
      receiver_.emplace(std::move(w.receiver));
      // Copied now because the message is moved into the write below.
      json::Value transport = w.message["transport"];
      if (!co_await write_for_peer(std::move(w.message))) co_return false;
      // A peer without the native clock also gets the transport as a line of its own after the
      // welcome; if there is none, that line is null.
      if (!native_) {
        if (!transport.is_object()) transport = nullptr;
        if (!co_await write(encode_line_for_peer(std::move(transport), false, env().wall_now_ms, now_ms()))) {
          co_return false;
        }
      }
      co_return true;
    }
    if (!received.ok()) co_return true;
    // The broadcast text is shared by all peers, so it is parsed here and written again in this
    // peer's clock. Text that does not parse is skipped without ending the connection.
    auto value = json::parse(received.value());
    if (!value) co_return true;
    co_return co_await write_for_peer(std::move(*value));
  }

  rt::Task<bool> on_line(SessionLine line) {
    if (!line.is_line()) co_return false;
    // Set before parsing, so even a line that cannot be understood keeps an older peer's place.
    last_heard_ = env().clock->now();
    auto message = ClientMessage::deserialize(line.text);
    if (!message) co_return true;
    if (auto* m = std::get_if<ClientMessage::Ready>(&message->value)) {
      on_ready(m->ready, m->readyFor);
    } else if (auto* p = std::get_if<ClientMessage::Ping>(&message->value); p && native_) {
      // The peer's own id goes back so that it can match the answer to its ping. The same line
      // from an older peer matches no branch and is ignored.
      co_return co_await write(ClientMessage{ClientMessage::Pong{p->id}}.to_line());
    } else if (auto* q = std::get_if<ClientMessage::Pong>(&message->value); q && native_) {
      // Only an outstanding ping counts, and only once: with 4, 5 and 6 pending, a pong for 5
      // leaves 4 and 6, and a second pong for 5 changes nothing.
      if (auto it = std::find(pending_.begin(), pending_.end(), q->id); it != pending_.end()) {
        pending_.erase(it);
        last_ack_ = env().clock->now();
      }
    } else if (auto* c = std::get_if<ClientMessage::Clock>(&message->value); c && native_) {
      // Sends the native time at the moment of answering; the peer pairs it by id with its own
      // send and receive times to work out the offset.
      json::Value answer = {{"id", c->id}, {"type", "clock"}};
      answer["server_ms"] = json::number_or_null(now_ms());
      co_return co_await write(json::write(answer));
    } else if (auto* t = std::get_if<ClientMessage::TransitionReady>(&message->value)) {
      // Filed under the id this connection was given, so a peer can report only for itself.
      record_transition_ready(link_, id_, t->report, now_ms());
    } else if (auto* f = std::get_if<ClientMessage::QueueFailure>(&message->value)) {
      broadcast_queue_failure(link_, id_, f->failure, now_ms());
    }
    co_return true;
  }

  // A start that was agreed is cancelled for the group under a command id of its own; the applied cancel
  // command is given back for the master's own side.
  std::optional<json::Value> apply_cancellation(LanTransport& transport, std::optional<json::Value> cancelling,
                                                double now) {
    if (!cancelling) return std::nullopt;
    auto action = TransportAction::deserialize(*cancelling);
    if (!action) return std::nullopt;
    // A number is used only once the state has proved to be a valid action. The result reads, for
    // example, "lan-cancel-lan-3".
    const std::string id = "lan-cancel-lan-" + std::to_string(state_->next_cancel_number());
    auto applied = apply_transport_command(link_, transport, *action, id, now);
    if (!applied) return std::nullopt;
    return std::move(applied->message);
  }

  // The cancelling state of an agreed start still ahead; the start being agreed is dropped as well.
  static std::optional<json::Value> take_agreed_start(LanTransport& transport, double now) {
    // Must come before clear(), which drops the agreement this reads from.
    auto cancellation = transport.agreement.take_cancellation(std::nullopt, now);
    transport.agreement.clear();
    if (!cancellation) return std::nullopt;
    return std::move(cancellation->second);
  }

  // What the master's own side hears after a readiness change or a departure, outside the transport lock.
  void tell_master(std::optional<json::Value> notice, std::optional<json::Value> cancel) {
    // Both callers rely on this order: the abort notice, then the cancel command, then the
    // participant list with the change already in it.
    if (notice && link_.sink) link_.sink(std::move(*notice));
    if (cancel) emit_native_clock_command(link_.sink, std::move(*cancel));
    publish_participants(link_, now_ms());
  }

  // Changes the records under the transport lock and keeps what the master's side must hear in
  // `cancel` and `notice` until the lock is gone.
  void on_ready(bool ready, const std::optional<native_group::QueueReadyFor>& ready_for) {
    std::optional<json::Value> cancel;
    std::optional<json::Value> notice;
    {
      auto transport = link_.transport->lock_ignoring_poison();
      if (ready_for) {
        // Readiness that names a target counts only while the last command still has that target.
        // A late report about an earlier command is dropped whole, withdrawals included; a report
        // without a target is not checked.
        const auto expected = native_group_plan::transport_ready_target(action_of(transport->last_command));
        if (!expected || *expected != *ready_for) return;
      }
      const double now = now_ms();
      // A peer that is ready again cancels nothing; one that withdraws takes the agreed start with it.
      std::optional<json::Value> cancelling = ready ? std::nullopt : take_agreed_start(*transport, now);
      {
        auto participants = link_.participants->lock_ignoring_poison();
        if (auto it = participants->find(id_); it != participants->end()) {
          it->second.ready = ready;
          // A withdrawal clears the target even if the message named one.
          it->second.readyFor = ready ? ready_for : std::optional<native_group::QueueReadyFor>();
        }
      }
      // Applied once the readiness is up to date but still under the transport lock, so that no
      // other command comes in between.
      cancel = apply_cancellation(*transport, std::move(cancelling), now);
      if (!ready) notice = abort_queue_for_peer(*transport, link_.broadcast, id_);
    }
    tell_master(std::move(notice), std::move(cancel));
  }

  // Does what a withdrawn readiness does, but also takes away the peer's entry and its transition
  // reports.
  void depart() {
    std::optional<json::Value> cancel;
    std::optional<json::Value> notice;
    {
      // admit() turns a peer away when a lock is poisoned; here the lock is taken regardless,
      // since the entry has to go in any case.
      auto transport = link_.transport->lock_ignoring_poison();
      const double now = now_ms();
      std::optional<json::Value> cancelling = take_agreed_start(*transport, now);
      transport->transition_reports.erase(id_);
      // The guard is a temporary, so the participant lock is released at the end of this
      // statement.
      link_.participants->lock_ignoring_poison()->erase(id_);
      cancel = apply_cancellation(*transport, std::move(cancelling), now);
      notice = abort_queue_for_peer(*transport, link_.broadcast, id_);
    }
    tell_master(std::move(notice), std::move(cancel));
  }

  std::shared_ptr<LocalSessionState> state_;
  net::LineStream conn_;
  MasterLink link_;
  rt::CancellationToken token_;
  std::minstd_rand random_;

  // Empty until admit(); the key of this peer in the participant map and in the transition
  // reports.
  std::string id_;
  std::string name_;
  std::uint8_t start_protocol_ = 0;
  std::uint8_t failure_protocol_ = 0;
  bool native_ = false;
  // Empty until send_welcome(), and replaced as a whole after a lag.
  std::optional<rt::BroadcastReceiver<std::string>> receiver_;
  std::deque<std::uint64_t> pending_;
  // When a pending ping was last answered, or when serve() began.
  clock::Instant last_ack_{};
  clock::Instant last_heard_{};  // the peer's last line
  std::uint64_t pings_ = 0;
};

}  // namespace

bool requires_newer_protocol(const std::optional<json::Value>& transport, std::uint8_t start_protocol,
                             std::uint8_t queue_failure_protocol, bool native_clock) {
  if (!transport) return false;
  if (!native_group_plan::action_auto_advance_playing(*transport)) return false;
  // Compared for equality, so a newer failure protocol is turned away just as an older one is.
  if (queue_failure_protocol != kQueueFailureProtocol) return true;
  if (!native_group_plan::transport_auto_advance(action_of(transport))) return false;
  // An automatic advance needs both the native clock and the exact start protocol. A native peer
  // with the right failure protocol but start protocol 0 is refused here, yet passes above when
  // the action does not advance automatically.
  return native_clock ? start_protocol != kStartProtocol : true;
}

bool automatic_set_running(const std::optional<json::Value>& transport) {
  if (!transport || !native_group_plan::transport_auto_advance(action_of(transport))) return false;
  // Only an object marks the set as aborted; a missing or null "queue_abort" leaves it running.
  const json::Value* abort = member(*transport, "queue_abort");
  return !(abort && abort->is_object());
}

rt::Task<void> handle_peer_connection(std::shared_ptr<LocalSessionState> state, net::LineStream conn, MasterLink link,
                                      rt::CancellationToken token) {
  // Lives in this coroutine's frame, so run() has to be awaited here; started separately, it would
  // outlive the object it works on.
  Connection connection(std::move(state), std::move(conn), std::move(link), std::move(token));
  co_await connection.run();
}

}  // namespace gw::local_session
