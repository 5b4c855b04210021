/*
 * Runs one room connection as a single task that serves one source per pass. Each pass looks at
 * stop, idle limit, queued text, due probe and received frame in that order, and sleeps on all of
 * them together when none is ready. What a sleep brings is parked in the pending members and
 * served by later passes. Frames lead to replies or dispatch; timed messages are held until a
 * clock reply gives the offset, then released in order. A step that returns false ends the loop,
 * and the outcome gathered so far is returned.
 */
#include "native_live_socket/session.h"

#include <cmath>
#include <deque>
#include <limits>
#include <optional>
#include <string>

#include "native_group/clock/clock_probes.h"
#include "native_live_socket/message_fields.h"

namespace gw::native_live_socket {

namespace {

// Timed messages kept while the offset is unknown; one more ends the session.
constexpr std::size_t kMaxHeld = 8;

// The probe a negative "sent_at" answers: its magnitude truncated, saturating; none for any other value.
std::optional<std::uint64_t> probe_answered(const json::Value& sent_at) {
  // Unsigned values cannot be negative; leaving here keeps large ones away from the signed read
  // below.
  if (sent_at.is_number_unsigned()) return std::nullopt;
  if (sent_at.is_number_integer()) {
    const auto v = sent_at.get<std::int64_t>();
    if (v >= 0) return std::nullopt;
    // Negating the lowest int64 directly would overflow. Adding 1 first avoids it:
    // -9223372036854775808 becomes -9223372036854775807, is negated, and the 1 is added back in
    // uint64 as 9223372036854775808. Likewise -3 gives 2, then 3.
    return static_cast<std::uint64_t>(-(v + 1)) + 1;
  }
  if (sent_at.is_number_float()) {
    const double v = sent_at.get<double>();
    // Written as a negation so that NaN gives no probe either.
    if (!(v < 0)) return std::nullopt;
    const double magnitude = -v;
    // 2^64 does not fit in uint64, and converting such a double would be undefined, so it
    // saturates first. Below that the cast truncates: -2.9 answers probe 2.
    if (magnitude >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(magnitude);
  }
  return std::nullopt;
}

// Lives for one run(). It keeps references to the socket, the queue's receiver and the dispatch
// context, so these must outlive the run; the session cell and the environment are shared.
class SessionLoop {
 public:
  SessionLoop(net::WebSocket& ws, rt::CancellationToken stop, OutgoingReceiver& outgoing,
              std::shared_ptr<SessionCell> session, DispatchContext& context,
              std::shared_ptr<const LiveSocketEnvironment> env)
      : ws_(ws),
        stop_(std::move(stop)),
        outgoing_(outgoing),
        session_(std::move(session)),
        context_(context),
        env_(std::move(env)),
        clock_(*env_->clock),
        timings_(env_->timings),
        last_frame_(clock_.now()),
        probe_timer_(env_->clock, timings_.probe_period, clock_.now()) {}

  rt::Task<SessionOutcome> run() {
    for (;;) {
      // Each pass serves the first source that is ready, in this order.
      if (stop_.is_cancelled()) break;
      const clock::Instant idle_deadline = rt::deadline_after(last_frame_, timings_.idle_limit);
      if (clock_.now() >= idle_deadline) break;
      // A new text is taken only when none is parked, which keeps the queue's order.
      if (!pending_text_ && !queue_closed_) {
        auto r = outgoing_.try_recv();
        if (r.ok()) pending_text_ = std::move(r).value();
        if (r.closed()) queue_closed_ = true;
      }
      if (pending_text_) {
        net::WsMessage text{.kind = net::WsMessage::Kind::Text, .payload = std::move(*pending_text_)};
        pending_text_.reset();
        if (!co_await send_with_limit(ws_, std::move(text), timings_.send_limit)) break;
        continue;
      }
      // Checked after the parked text, so a text taken before the close is still written.
      if (queue_closed_) break;
      // A tick caught by the wait has already moved the timer on, so next() alone would miss it;
      // pending_tick_ remembers it.
      if (outcome_.welcomed && (pending_tick_ || probe_timer_.next() <= clock_.now())) {
        if (!pending_tick_) co_await probe_timer_.tick();  // due: completes at once
        pending_tick_ = false;
        if (!co_await send_probe()) break;
        continue;
      }
      if (pending_frame_) {
        Result<net::WsMessage> frame = std::move(*pending_frame_);
        pending_frame_.reset();
        if (!co_await handle_frame(std::move(frame))) break;
        continue;
      }
      co_await wait_for_sources(idle_deadline);
    }
    co_return outcome_;
  }

 private:
  // Waits until a source is ready and keeps what the others brought, so that nothing taken is lost.
  rt::Task<void> wait_for_sources(clock::Instant idle_deadline) {
    // Stop and idle results are not kept because run() tests both again at the top of its next
    // pass. Before the welcome the timer is left out, since run() would not act on its tick.
    if (outcome_.welcomed) {
      auto [stopped, idle, text, tick, frame] =
          co_await rt::select(stop_.cancelled(), rt::sleep_until(clock_, idle_deadline), outgoing_.recv(),
                              probe_timer_.tick(), ws_.receive());
      keep(std::move(text), std::move(frame));
      if (tick) pending_tick_ = true;
    } else {
      auto [stopped, idle, text, frame] = co_await rt::select(stop_.cancelled(), rt::sleep_until(clock_, idle_deadline),
                                                              outgoing_.recv(), ws_.receive());
      keep(std::move(text), std::move(frame));
    }
  }

  // Overwrites nothing: run() waits only when no text or frame is parked and the queue is still
  // open.
  void keep(std::optional<rt::Received<std::string>> text, std::optional<Result<net::WsMessage>> frame) {
    if (text) {
      if (text->ok()) pending_text_ = std::move(*text).value();
      if (text->closed()) queue_closed_ = true;
    }
    if (frame) pending_frame_ = std::move(*frame);
  }

  rt::Task<bool> send_probe() {
    // The probe's number goes out negated, so the first is sent as -1.0. In the reply, a negative
    // "sent_at" marks this session's probe; other values belong to the page.
    const std::uint64_t n = probes_.start_probe(clock_.native_now_ms());
    json::Value probe{{"sent_at", -static_cast<double>(n)}, {"type", "clock"}};
    co_return co_await send_with_limit(ws_, {.kind = net::WsMessage::Kind::Text, .payload = json::write(probe)},
                                       timings_.send_limit);
  }

  rt::Task<bool> handle_frame(Result<net::WsMessage> frame) {
    if (!frame.ok()) co_return false;
    // Renewed before the kind is looked at, so binary frames and unreadable texts also count as
    // life.
    last_frame_ = clock_.now();
    net::WsMessage& m = frame.value();
    switch (m.kind) {
      case net::WsMessage::Kind::Ping:
        co_return co_await send_with_limit(ws_, {.kind = net::WsMessage::Kind::Pong, .payload = std::move(m.payload)},
                                           timings_.send_limit);
      case net::WsMessage::Kind::Close:
        co_return false;
      case net::WsMessage::Kind::Binary:
      case net::WsMessage::Kind::Pong:
        co_return true;
      case net::WsMessage::Kind::Text:
        co_return handle_text(m.payload);
    }
    co_return true;
  }

  // False when the message ends the session.
  bool handle_text(const std::string& text) {
    if (text.size() > kMaxMessageBytes) return false;
    auto parsed = json::parse(text);
    // A text that is not JSON is ignored and the session goes on.
    if (!parsed) return true;
    json::Value message = std::move(parsed).value();
    // Removed before any branch, so no dispatch passes on a value the room sent under this name.
    if (message.is_object()) message.erase("native_applied");
    const std::string kind = kind_of(message);
    if (kind == "welcome") {
      outcome_.welcomed = true;
      // Makes a probe due at once and restarts the period from here. The welcome itself still goes
      // on to the page below.
      probe_timer_.reset(clock_.now());
      pending_tick_ = false;
    } else if (kind == "error") {
      dispatch_server_message(context_.server, std::move(message));
      outcome_.server_error = true;
      return false;
    } else if (kind == "clock") {
      const json::Value* sent_at = member_of(message, "sent_at");
      // A negative "sent_at" is consumed here even when its probe is unknown; other clock replies
      // fall through to the page.
      if (const auto probe = sent_at ? probe_answered(*sent_at) : std::nullopt) {
        take_clock_reply(*probe, member_of(message, "server_ms"));
        return true;
      }
    } else if (kind == "command" || kind == "queue_aborted" || kind == "start_confirmed") {
      if (offset_) {
        dispatch_timed_message(context_.timed, std::move(message), *offset_);
        return true;
      }
      if (held_.size() >= kMaxHeld) return false;
      if (kind == "command") message["snapshot"] = true;
      held_.push_back(std::move(message));
      return true;
    }
    dispatch_server_message(context_.server, std::move(message));
    return true;
  }

  void take_clock_reply(std::uint64_t probe, const json::Value* server_ms) {
    // Tested before take_probe(), so a reply without a numeric server time leaves the probe open
    // for a later one.
    if (!server_ms || !server_ms->is_number()) return;
    const auto offset = probes_.take_probe(probe, clock_.native_now_ms(), server_ms->get<double>());
    if (!offset) return;
    // Set once, the offset is replaced by later samples but never cleared, so nothing is held
    // after the loop below empties the queue.
    offset_ = *offset;
    store_clock_offset(*session_, *offset);
    while (!held_.empty()) {
      json::Value message = std::move(held_.front());
      held_.pop_front();
      dispatch_timed_message(context_.timed, std::move(message), *offset);
    }
  }

  net::WebSocket& ws_;
  rt::CancellationToken stop_;
  OutgoingReceiver& outgoing_;
  std::shared_ptr<SessionCell> session_;
  DispatchContext& context_;
  std::shared_ptr<const LiveSocketEnvironment> env_;
  // This and timings_ refer into *env_, and last_frame_ and probe_timer_ are built from them;
  // members initialise in declaration order, so env_ must stay above all four.
  const clock::Clock& clock_;
  const LiveSocketTimings& timings_;

  SessionOutcome outcome_;
  std::optional<double> offset_;
  std::deque<json::Value> held_;
  native_group::ClockProbeSet probes_;
  clock::Instant last_frame_;
  rt::Interval probe_timer_;

  // Taken from a source in a pass that served another; served in a later pass.
  std::optional<std::string> pending_text_;
  bool queue_closed_ = false;
  bool pending_tick_ = false;
  std::optional<Result<net::WsMessage>> pending_frame_;
};

}  // namespace

// Every kind but Pong is written as text, so callers must pass only Text or Pong.
rt::Task<bool> send_with_limit(net::WebSocket& ws, net::WsMessage message, rt::Duration limit) {
  Status sent = message.kind == net::WsMessage::Kind::Pong ? co_await ws.send_pong(std::move(message.payload), limit)
                                                           : co_await ws.send_text(std::move(message.payload), limit);
  co_return sent.ok();
}

rt::Task<SessionOutcome> run_session(net::WebSocket& ws, rt::CancellationToken stop, OutgoingReceiver& outgoing,
                                     std::shared_ptr<SessionCell> session, DispatchContext& context,
                                     std::shared_ptr<const LiveSocketEnvironment> env) {
  // The loop sits in this coroutine's frame and so lives until run() has finished.
  SessionLoop loop(ws, std::move(stop), outgoing, std::move(session), context, std::move(env));
  co_return co_await loop.run();
}

}  // namespace gw::native_live_socket
