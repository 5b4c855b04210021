/*
 * Connects pairs of WebSocket ends through two message queues in memory, one per direction, and
 * plays a server whose next connects can be refused or held. A send waits for room in the peer's
 * queue, within a limit on the given clock, and receive takes messages out and answers Ping and
 * Close itself. Ending a connection sets flags on both queues, and each end learns of it at its
 * next operation or while it waits. The server records each connect, applies the next planned
 * outcome if there is one, and otherwise queues its end for accept.
 */
#include "net/testing/fake_websocket.h"

#include <deque>
#include <variant>

#include "base/wait_core.h"

namespace gw::net::testing {

using rt::detail::async_wait_ready;
using rt::detail::WaitCore;

// Messages on their way to one end.
struct FakeWebSocket::Channel : WaitCore {
  explicit Channel(std::size_t max) : max_message_bytes(max) {}
  const std::size_t max_message_bytes;  // of the receiving end
  std::size_t capacity = std::size_t{1} << 20;
  std::deque<WsMessage> queue;  // guarded by mutex
  // The sum of the payload sizes in `queue`, which must change together with it. A frame without
  // payload, such as a Close, counts as 0.
  std::size_t queued_bytes = 0;
  bool ended = false;          // nothing more will come: the connection is gone
  bool close_sent = false;     // the sending end sent its Close frame
  bool reader_closed = false;  // the receiving end dropped the connection

  // Under the mutex: puts a message in, if the connection is still there.
  bool push(std::unique_lock<std::mutex>& l, WsMessage m) {
    if (ended || reader_closed) return false;
    // push itself does not look at close_sent; send_waiting does. Frames pushed directly can
    // therefore still follow a Close.
    if (m.kind == WsMessage::Kind::Close) close_sent = true;
    queued_bytes += m.payload.size();
    queue.push_back(std::move(m));
    wake_all(l);
    return true;
  }
};

namespace {

Error ended_error() { return err(std::string(kConnectionEnded)); }

// The two sides end differently: a reader throws away what is queued, while a sender leaves it so
// that the peer can still receive it before seeing the end.
void end_channel(const std::shared_ptr<FakeWebSocket::Channel>& c, bool as_reader) {
  std::unique_lock l(c->mutex);
  if (as_reader) {
    c->reader_closed = true;
    c->queue.clear();
    c->queued_bytes = 0;
  } else {
    c->ended = true;
  }
  c->wake_all(l);
}

}  // namespace

FakeWebSocket::FakeWebSocket(std::shared_ptr<Channel> in, std::shared_ptr<Channel> out,
                             std::shared_ptr<const clock::Clock> clock)
    : in_(std::move(in)), out_(std::move(out)), clock_(std::move(clock)) {}

FakeWebSocket::~FakeWebSocket() { close(); }

// The caller also gets the Ping or Close that was answered here. Replies go in with push, which
// ignores capacity, so receive does not wait for room in the other direction.
rt::Task<Result<WsMessage>> FakeWebSocket::receive() {
  Channel* in = in_.get();
  for (;;) {
    {
      std::unique_lock l(in->mutex);
      if (in->reader_closed) co_return ended_error();
      if (!in->queue.empty()) {
        WsMessage m = std::move(in->queue.front());
        in->queue.pop_front();
        in->queued_bytes -= m.payload.size();
        in->wake_all(l);  // a sender waiting for room
        const bool data = m.kind == WsMessage::Kind::Text || m.kind == WsMessage::Kind::Binary;
        // Size is checked on receipt, not on sending, and control frames are exempt. With a
        // maximum of 100, a text of 100 bytes passes and one of 101 ends both directions.
        if (data && m.payload.size() > in->max_message_bytes) {
          // Locks in->mutex again while `l` is still in scope, which works because wake_all has
          // released it. Keep the wake-up before this.
          end_channel(in_, true);
          end_channel(out_, false);
          co_return err(std::string(kMessageTooBig));
        }
        if (m.kind == WsMessage::Kind::Ping) {
          std::unique_lock ol(out_->mutex);
          // The payload is copied, as `m` is still returned to the caller. If the connection is
          // gone the Pong is dropped without an error.
          out_->push(ol, {.kind = WsMessage::Kind::Pong, .payload = m.payload});
        } else if (m.kind == WsMessage::Kind::Close) {
          {
            std::unique_lock ol(out_->mutex);
            // If this end sent its Close first, the incoming one is the answer and nothing more
            // goes back.
            if (!out_->close_sent) out_->push(ol, {.kind = WsMessage::Kind::Close, .close_code = m.close_code});
          }
          // Nothing is read after a close.
          end_channel(in_, true);
        }
        co_return m;
      }
      // Tested after the queue, so messages sent before the peer went away are still delivered.
      if (in->ended) co_return ended_error();
    }
    co_await async_wait_ready(
        in_, [in] { return in->reader_closed || !in->queue.empty() || in->ended; }, boost::asio::use_awaitable);
  }
}

namespace {

// Waits for room at the receiving end, then puts the message in.
rt::Task<Status> send_waiting(std::shared_ptr<FakeWebSocket::Channel> out, WsMessage m) {
  FakeWebSocket::Channel* c = out.get();
  // Taken before the message is moved away, and needed again each time round the loop.
  const std::size_t size = m.payload.size();
  for (;;) {
    {
      std::unique_lock l(c->mutex);
      if (c->ended || c->reader_closed || c->close_sent) co_return ended_error();
      // With capacity 10 and 7 bytes queued, a payload of 4 waits and one of 3 goes in. A payload
      // larger than the capacity does not fit even in an empty queue and waits until the limit.
      if (c->queued_bytes + size <= c->capacity) {
        c->push(l, std::move(m));
        co_return Status();
      }
    }
    co_await async_wait_ready(
        out, [c, size] { return c->ended || c->reader_closed || c->queued_bytes + size <= c->capacity; },
        boost::asio::use_awaitable);
  }
}

Status sent_in_time(Result<Status> r) {
  // The outer result tells whether the time limit was kept, the inner Status whether the send
  // worked; both become one Status.
  if (!r) return std::move(r).error();
  return std::move(r).value();
}

}  // namespace

rt::Task<Status> FakeWebSocket::send_text(std::string text, rt::Duration limit) {
  auto sent = co_await rt::timeout(*clock_, limit,
                                   send_waiting(out_, {.kind = WsMessage::Kind::Text, .payload = std::move(text)}));
  // False here means that the wait itself failed. An error from send_waiting sits inside a
  // successful result and does not lead to this close.
  if (!sent.ok()) close();  // cut short: unusable, as a real connection would be
  co_return sent_in_time(std::move(sent));
}

rt::Task<Status> FakeWebSocket::send_pong(std::string payload, rt::Duration limit) {
  auto sent = co_await rt::timeout(*clock_, limit,
                                   send_waiting(out_, {.kind = WsMessage::Kind::Pong, .payload = std::move(payload)}));
  if (!sent.ok()) close();
  co_return sent_in_time(std::move(sent));
}

// Sending a Close blocks further sends from this end but leaves receive working, so the peer's
// answer can still be read.
rt::Task<Status> FakeWebSocket::send_close(std::optional<std::uint16_t> code, rt::Duration limit) {
  auto sent =
      co_await rt::timeout(*clock_, limit, send_waiting(out_, {.kind = WsMessage::Kind::Close, .close_code = code}));
  if (!sent.ok()) close();
  co_return sent_in_time(std::move(sent));
}

void FakeWebSocket::close() {
  // This end is the sender on out_ and the reader on in_. The peer can therefore still read what
  // was sent, while its own sends fail and unread messages here are dropped.
  end_channel(out_, false);
  end_channel(in_, true);
}

// Puts the frame in at once, without waiting, without regard to capacity and even after a Close,
// so a test can produce sequences the send methods refuse.
Status FakeWebSocket::send_frame(WsMessage message) {
  std::unique_lock l(out_->mutex);
  if (!out_->push(l, std::move(message))) return ended_error();
  return {};
}

void FakeWebSocket::end() { close(); }

void FakeWebSocket::set_capacity(std::size_t bytes) {
  // The limit is on the incoming queue, so it holds back the peer's sends. Waking lets a sender
  // that is waiting try again with the new value.
  std::unique_lock l(in_->mutex);
  in_->capacity = bytes;
  in_->wake_all(l);
}

bool FakeWebSocket::has_unread() const {
  std::lock_guard l(in_->mutex);
  return !in_->queue.empty();
}

std::pair<std::unique_ptr<FakeWebSocket>, std::unique_ptr<FakeWebSocket>> websocket_pair(
    std::shared_ptr<const clock::Clock> clock, WebSocketOptions first, WebSocketOptions second) {
  // Each channel takes its size limit from the end that receives on it.
  auto to_first = std::make_shared<FakeWebSocket::Channel>(first.max_message_bytes);
  auto to_second = std::make_shared<FakeWebSocket::Channel>(second.max_message_bytes);
  return {std::make_unique<FakeWebSocket>(to_first, to_second, clock),
          std::make_unique<FakeWebSocket>(to_second, to_first, clock)};
}

struct FakeWebSocketServer::State : WaitCore {
  std::deque<std::unique_ptr<FakeWebSocket>> accepted;  // guarded by mutex
  std::deque<std::optional<Error>> plan;                // per next connect: refusal, or nullopt to hold
  std::vector<WebSocketTarget> attempts;
};

FakeWebSocketServer::FakeWebSocketServer(std::shared_ptr<const clock::Clock> clock, WebSocketOptions client)
    : state_(std::make_shared<State>()), clock_(std::move(clock)), client_(client) {}

FakeWebSocketServer::~FakeWebSocketServer() = default;

rt::Task<Result<std::unique_ptr<WebSocket>>> FakeWebSocketServer::connect(WebSocketTarget target, rt::Duration limit) {
  return connect_to(state_, clock_, client_, std::move(target), limit);
}

// The server may be gone before the connect is awaited: the coroutine owns what it needs.
rt::Task<Result<std::unique_ptr<WebSocket>>> FakeWebSocketServer::connect_to(std::shared_ptr<State> state,
                                                                             std::shared_ptr<const clock::Clock> clock,
                                                                             WebSocketOptions client_options,
                                                                             WebSocketTarget target,
                                                                             rt::Duration limit) {
  // Three states: no value means no plan, so the connect succeeds; a value holding an error
  // refuses it; a value holding nullopt holds it until the limit.
  std::optional<std::optional<Error>> planned;
  {
    std::lock_guard l(state->mutex);
    // Recorded before the outcome is known, so refused and held connects count as attempts too.
    state->attempts.push_back(target);
    if (!state->plan.empty()) {
      planned = std::move(state->plan.front());
      state->plan.pop_front();
    }
  }
  if (planned) {
    if (*planned) co_return std::move(**planned);
    co_await rt::sleep(*clock, limit);
    co_return err(std::string(rt::kDeadlineElapsed), ErrorKind::TimedOut);
  }
  // The server end gets default options; `client_options` apply to the client's end only.
  auto [client, server] = websocket_pair(clock, client_options, {});
  {
    std::unique_lock l(state->mutex);
    // The client's connect completes without waiting for an accept, and the server end waits here,
    // owned by the state.
    state->accepted.push_back(std::move(server));
    state->wake_all(l);
  }
  co_return std::unique_ptr<WebSocket>(std::move(client));
}

void FakeWebSocketServer::refuse_next(Error error) {
  std::lock_guard l(state_->mutex);
  state_->plan.emplace_back(std::move(error));
}

void FakeWebSocketServer::hold_next() {
  std::lock_guard l(state_->mutex);
  // Adds an entry that holds an empty optional. Refusals and holds share one queue and are used up
  // in the order they were planned.
  state_->plan.emplace_back(std::nullopt);
}

std::unique_ptr<FakeWebSocket> FakeWebSocketServer::accept_for(rt::Duration limit) {
  std::unique_lock l(state_->mutex);
  // Blocks the calling thread in real time, so a manual clock does not shorten or extend it. It
  // must not run on a thread that the connect needs in order to progress.
  if (!state_->cv.wait_for(l, limit, [&] { return !state_->accepted.empty(); })) return nullptr;
  auto end = std::move(state_->accepted.front());
  state_->accepted.pop_front();
  return end;
}

// The coroutine counterpart of accept_for, without a limit. It looks again after each wake-up,
// since another waiter may have taken the connection first.
rt::Task<std::unique_ptr<FakeWebSocket>> FakeWebSocketServer::accept() {
  State* s = state_.get();
  for (;;) {
    {
      std::lock_guard l(s->mutex);
      if (!s->accepted.empty()) {
        auto end = std::move(s->accepted.front());
        s->accepted.pop_front();
        co_return end;
      }
    }
    co_await async_wait_ready(state_, [s] { return !s->accepted.empty(); }, boost::asio::use_awaitable);
  }
}

std::vector<WebSocketTarget> FakeWebSocketServer::attempts() const {
  std::lock_guard l(state_->mutex);
  // A copy made under the mutex, so it stays unchanged while further connects are recorded.
  return state_->attempts;
}

}  // namespace gw::net::testing
