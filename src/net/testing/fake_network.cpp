/*
 * Simulates TCP and UDP with byte buffers and queues in memory, where an operation that cannot go
 * on suspends its coroutine until the state changes. A connect looks up its target in the shared
 * Core, builds two crossed pipes and puts the server end in the listener's backlog, where accept
 * finds it. A datagram is copied into the queue of each matching socket. Core refers to listeners
 * and sockets by weak pointers, so their owners decide how long they live. Where two locks nest,
 * Core's mutex is taken first and a socket's second.
 */
#include "net/testing/fake_network.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <variant>

#include "base/files.h"
#include "base/wait_core.h"

namespace gw::net::testing {

namespace {

using rt::detail::async_wait_ready;
using rt::detail::WaitCore;

// Takes the text from the errno value, so callers see the wording a real socket gives, such as
// "Connection refused (os error 111)".
Error os_error(int code, ErrorKind kind = ErrorKind::Other) { return err(os_error_text(code), kind); }

// One direction of a connection.
struct Pipe : WaitCore {
  explicit Pipe(std::size_t cap) : capacity(cap) {}
  // write_all appends at most capacity minus bytes.size(), so the buffer stays within this bound
  // and that subtraction cannot wrap.
  const std::size_t capacity;
  std::string bytes;           // written, not read yet
  bool fin = false;            // the writing end will send nothing more
  bool reader_closed = false;  // the reading end is gone: writes fail
};

// One end of a connection. The two ends share two pipes crosswise: what is in_ here is out_ at the
// other end, so flags set here are how the peer learns of a shutdown or close.
class FakeByteStream final : public ByteStream {
 public:
  FakeByteStream(std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out, Endpoint local, Endpoint remote)
      : in_(std::move(in)), out_(std::move(out)), local_(local), remote_(remote) {}
  ~FakeByteStream() override { close(); }

  // Gives what is buffered, up to the size of `into`, without waiting to fill it; 0 means the peer
  // has finished sending. Buffered bytes are looked at before fin, so data written ahead of a
  // shutdown still arrives. With "hello" buffered, then fin, and room for 3, successive reads give
  // 3, 2 and 0.
  rt::Task<Result<std::size_t>> read_some(std::span<char> into) override {
    Pipe* in = in_.get();
    for (;;) {
      {
        std::unique_lock l(in->mutex);
        if (in->reader_closed) co_return os_error(EBADF);
        if (!in->bytes.empty()) {
          const std::size_t n = std::min(into.size(), in->bytes.size());
          std::memcpy(into.data(), in->bytes.data(), n);
          in->bytes.erase(0, n);
          in->wake_all(l);  // a writer waiting for room
          co_return n;
        }
        if (in->fin) co_return std::size_t{0};
      }
      // The inner scope has released the mutex by now; holding it while suspended would block the
      // writer this waits for. The loop checks again after waking, since another reader may have
      // taken the bytes.
      co_await async_wait_ready(
          in_, [in] { return in->reader_closed || !in->bytes.empty() || in->fin; }, boost::asio::use_awaitable);
    }
  }

  // Finishes once the last byte is in the pipe, not when the peer has read it. The caller must
  // keep the viewed bytes alive until then, as they are copied piece by piece. An empty view
  // succeeds without looking at the pipe.
  rt::Task<Status> write_all(std::string_view bytes) override {
    Pipe* out = out_.get();
    while (!bytes.empty()) {
      {
        std::unique_lock l(out->mutex);
        if (out->fin) co_return os_error(EPIPE);  // this end shut its sending side or closed
        if (out->reader_closed) co_return os_error(ECONNRESET);
        if (out->bytes.size() < out->capacity) {
          // With capacity 4, a write of 10 bytes goes in as 4, 4 and 2 if the reader empties the
          // pipe each time, waiting in between.
          const std::size_t n = std::min(bytes.size(), out->capacity - out->bytes.size());
          out->bytes.append(bytes.substr(0, n));
          bytes.remove_prefix(n);
          out->wake_all(l);
          continue;
        }
      }
      co_await async_wait_ready(
          out_, [out] { return out->fin || out->reader_closed || out->bytes.size() < out->capacity; },
          boost::asio::use_awaitable);
    }
    co_return Status();
  }

  Status set_no_delay(bool) override { return {}; }

  // Ends one direction only: the peer reads what is left and then gets 0, while this end can go on
  // reading.
  void shutdown_send() override {
    std::unique_lock l(out_->mutex);
    out_->fin = true;
    out_->wake_all(l);
  }

  // Ends both directions and drops what was not read here; the peer's later writes fail with
  // ECONNRESET. The pipes are locked one after the other, not together, so both ends may close at
  // once without a deadlock. The destructor repeats it, which changes nothing.
  void close() override {
    shutdown_send();
    std::unique_lock l(in_->mutex);
    in_->reader_closed = true;
    in_->bytes.clear();
    in_->wake_all(l);
  }

  Endpoint local() const override { return local_; }
  Endpoint remote() const override { return remote_; }

 private:
  std::shared_ptr<Pipe> in_;
  std::shared_ptr<Pipe> out_;
  Endpoint local_;
  Endpoint remote_;
};

struct ListenerState : WaitCore {
  // Errors queue beside connections so that an injected failure takes its turn in accept like an
  // arrival.
  std::deque<std::variant<LineStream, Error>> backlog;  // guarded by mutex
  bool closed = false;                                  // guarded by mutex
};

struct SocketState : WaitCore {
  std::deque<Datagram> queue;  // guarded by mutex
  bool closed = false;         // guarded by mutex
};

}  // namespace

std::pair<std::unique_ptr<ByteStream>, std::unique_ptr<ByteStream>> byte_stream_pair(Endpoint a, Endpoint b,
                                                                                     std::size_t capacity) {
  auto a_to_b = std::make_shared<Pipe>(capacity);
  auto b_to_a = std::make_shared<Pipe>(capacity);
  // Each pipe is the input of one end and the output of the other, and the addresses swap
  // likewise: the remote of one end is the local of the other.
  return {std::make_unique<FakeByteStream>(b_to_a, a_to_b, a, b),
          std::make_unique<FakeByteStream>(a_to_b, b_to_a, b, a)};
}

std::pair<LineStream, LineStream> line_pair(std::shared_ptr<const clock::Clock> clock, std::size_t capacity) {
  const Endpoint a{Address4::loopback(), 40001};
  const Endpoint b{Address4::loopback(), 40002};
  auto [first, second] = byte_stream_pair(a, b, capacity);
  return {LineStream(std::move(first), clock), LineStream(std::move(second), clock)};
}

// The state the machines of one network share. Hosts and datagram sockets own it jointly with the
// FakeNetwork, so it outlives that object while any of them remains.
struct FakeHost::Core {
  std::shared_ptr<const clock::Clock> clock;
  mutable std::mutex mutex;

  struct Host {
    Address4 address;
    Address4 broadcast;
    std::size_t stream_capacity = std::size_t{1} << 20;
    std::deque<Error> receive_failures;
    std::vector<SentDatagram> sent;
  };
  // Machines are added and not removed, so an id stays a valid index; a reference into the vector
  // is good only while the mutex is held, as add_host may reallocate.
  std::vector<Host> hosts;  // by id

  // The address is part of the key, so one port can appear under several keys of a host. That is
  // why listen and bind scan for the port instead of looking up a key.
  struct Bound {
    std::size_t host;
    Endpoint local;
    bool operator<(const Bound& o) const { return std::tie(host, local) < std::tie(o.host, o.local); }
  };
  // An entry occupies its port while the state it points to is alive. Expired entries stay in the
  // map and are skipped, or replaced when the same key is bound again.
  std::map<Bound, std::weak_ptr<ListenerState>> listeners;
  std::map<Bound, std::weak_ptr<SocketState>> sockets;
  std::uint16_t next_port = 49152;

  // A free port of `host` for the kind of socket in `taken`. Called with the mutex held.
  template <class Map>
  std::uint16_t ephemeral_port(const Map& taken, std::size_t host) {
    for (;;) {
      const std::uint16_t port = next_port;
      // One counter serves all machines and both kinds of socket. It runs from 49152 to 65535 and
      // then starts over at 49152; plain increment would wrap to 0, which means "choose one for
      // me".
      next_port = next_port == 65535 ? 49152 : next_port + 1;
      bool used = false;
      for (const auto& [bound, state] : taken)
        used = used || (bound.host == host && bound.local.port == port && !state.expired());
      if (!used) return port;
    }
  }

  // Whether a socket of `host` bound at `local` takes what is addressed to `to` on that host.
  static bool takes(const Endpoint& local, const Endpoint& to, bool loopback) {
    if (local.port != to.port) return false;
    if (local.address == Address4::any()) return true;
    return loopback ? local.address.is_loopback() : local.address == to.address;
  }

  // The machine `to` reaches from `from`, if any.
  std::optional<std::size_t> host_for(std::size_t from, Address4 to) const {
    // Loopback stays on the sending machine. For other addresses the first machine added with that
    // address wins, and no match gives nullopt, which connect and send_to treat differently.
    if (to.is_loopback()) return from;
    for (std::size_t i = 0; i < hosts.size(); ++i)
      if (hosts[i].address == to) return i;
    return std::nullopt;
  }
};

FakeNetwork::FakeNetwork(std::shared_ptr<const clock::Clock> clock) : core_(std::make_shared<FakeHost::Core>()) {
  core_->clock = std::move(clock);
}
FakeNetwork::~FakeNetwork() = default;

std::shared_ptr<FakeHost> FakeNetwork::add_host(Address4 address, Address4 broadcast) {
  std::lock_guard l(core_->mutex);
  core_->hosts.push_back({.address = address, .broadcast = broadcast});
  // The id is the index just pushed, read under the same lock so that a concurrent add cannot
  // shift it. FakeHost's constructor is private, which rules out make_shared here.
  return std::shared_ptr<FakeHost>(new FakeHost(core_, core_->hosts.size() - 1, address, broadcast));
}

namespace {

class FakeListener final : public TcpListener {
 public:
  FakeListener(std::shared_ptr<ListenerState> state, Endpoint local) : state_(std::move(state)), local_(local) {}
  ~FakeListener() override { close(); }

  Endpoint local() const override { return local_; }

  // An entry leaves the backlog only in the locked step that returns it, so a wait cancelled
  // beforehand has taken nothing. The closed flag is tested first, and close also empties the
  // backlog.
  rt::Task<Result<LineStream>> accept() override {
    ListenerState* s = state_.get();
    for (;;) {
      {
        std::lock_guard l(s->mutex);
        if (s->closed) co_return os_error(EBADF);
        if (!s->backlog.empty()) {
          auto next = std::move(s->backlog.front());
          s->backlog.pop_front();
          if (auto* failure = std::get_if<Error>(&next)) co_return std::move(*failure);
          co_return std::get<LineStream>(std::move(next));
        }
      }
      co_await async_wait_ready(state_, [s] { return s->closed || !s->backlog.empty(); }, boost::asio::use_awaitable);
    }
  }

  void close() override {
    std::deque<std::variant<LineStream, Error>> dropped;  // their peers see the connection end
    // Declared after `dropped`, so the lock is gone before the streams are destroyed. Their
    // destructors lock pipes and wake peers, which should not happen under the listener's mutex.
    std::unique_lock l(state_->mutex);
    state_->closed = true;
    dropped.swap(state_->backlog);
    state_->wake_all(l);
  }

 private:
  std::shared_ptr<ListenerState> state_;
  Endpoint local_;
};

class FakeDatagramSocket final : public DatagramSocket {
 public:
  FakeDatagramSocket(std::shared_ptr<FakeHost::Core> core, std::size_t host, std::shared_ptr<SocketState> state,
                     Endpoint local)
      : core_(std::move(core)), host_(host), state_(std::move(state)), local_(local) {}
  ~FakeDatagramSocket() override { close(); }

  Endpoint local() const override { return local_; }

  Status set_broadcast(bool on) override {
    broadcast_ = on;
    return {};
  }

  rt::Task<Status> send_to(std::string_view bytes, Endpoint to) override;

  // Injected failures are looked at once, when the task starts, and before the closed flag. A
  // receive that is already waiting is therefore not ended by a failure added later; the next
  // receive takes it.
  rt::Task<Result<Datagram>> receive(std::size_t max_bytes) override {
    SocketState* s = state_.get();
    {
      std::lock_guard l(core_->mutex);
      auto& failures = core_->hosts[host_].receive_failures;
      if (!failures.empty()) {
        Error e = std::move(failures.front());
        failures.pop_front();
        co_return e;
      }
    }
    for (;;) {
      {
        std::lock_guard l(s->mutex);
        if (s->closed) co_return os_error(EBADF);
        if (!s->queue.empty()) {
          Datagram d = std::move(s->queue.front());
          s->queue.pop_front();
          // The rest of a long datagram is lost, not kept for the next receive: 300 bytes read
          // with a maximum of 128 give 128.
          if (d.bytes.size() > max_bytes) d.bytes.resize(max_bytes);
          co_return d;
        }
      }
      co_await async_wait_ready(state_, [s] { return s->closed || !s->queue.empty(); }, boost::asio::use_awaitable);
    }
  }

  void close() override {
    std::unique_lock l(state_->mutex);
    state_->closed = true;
    state_->queue.clear();
    state_->wake_all(l);
  }

 private:
  std::shared_ptr<FakeHost::Core> core_;
  std::size_t host_;
  std::shared_ptr<SocketState> state_;
  Endpoint local_;
  bool broadcast_ = false;
};

// Works in two steps: under Core's mutex it checks the send, records it and picks the recipients,
// then it delivers with only each recipient's own mutex held. Success says nothing about whether
// anyone received it.
rt::Task<Status> FakeDatagramSocket::send_to(std::string_view bytes, Endpoint to) {
  std::vector<std::pair<std::shared_ptr<SocketState>, Endpoint>> recipients;  // and the source they see
  {
    std::lock_guard l(core_->mutex);
    {
      // Nested inside Core's mutex; code that held a socket's mutex and then asked for Core's
      // could deadlock with this.
      std::lock_guard sl(state_->mutex);
      if (state_->closed) co_return os_error(EBADF);
    }
    const auto& hosts = core_->hosts;
    const bool limited = to.address == Address4::broadcast();
    bool directed = false;
    for (const auto& h : hosts) directed = directed || (!limited && h.broadcast == to.address);
    // Must come before the send is recorded, so that refused broadcasts do not show up in sent().
    if ((limited || directed) && !broadcast_) co_return os_error(EACCES);
    const Address4 own = hosts[host_].address;
    core_->hosts[host_].sent.push_back({.from = {local_.address == Address4::any() ? own : local_.address, local_.port},
                                        .to = to,
                                        .bytes = std::string(bytes)});
    for (const auto& [bound, weak] : core_->sockets) {
      // The strong pointer goes into `recipients` and keeps the queue alive after Core's mutex is
      // released, even if the socket is destroyed meanwhile.
      auto state = weak.lock();
      if (!state) continue;
      const auto& h = hosts[bound.host];
      if (limited || directed) {
        if ((limited || h.broadcast == to.address) && bound.local.address == Address4::any() &&
            bound.local.port == to.port) {
          recipients.emplace_back(state, Endpoint{own, local_.port});
        }
        continue;
      }
      const auto target = core_->host_for(host_, to.address);
      // An empty `target` equals no host id, so a datagram to an address without a machine finds
      // no recipient and is lost quietly.
      if (target != bound.host || !FakeHost::Core::takes(bound.local, to, to.address.is_loopback())) continue;
      recipients.emplace_back(state, Endpoint{to.address.is_loopback() ? Address4::loopback() : own, local_.port});
    }
  }
  for (auto& [state, from] : recipients) {
    std::unique_lock l(state->mutex);
    // The socket may have closed since it was picked.
    if (state->closed) continue;
    state->queue.push_back({std::string(bytes), from});
    state->wake_all(l);
  }
  co_return Status();
}

}  // namespace

rt::Task<Result<LineStream>> FakeHost::connect(Endpoint to, rt::Duration limit) {
  return connect_from(core_, id_, address_, to, limit);
}

// The machine may be gone before the connect is awaited: the coroutine owns what it needs.
rt::Task<Result<LineStream>> FakeHost::connect_from(std::shared_ptr<Core> core, std::size_t id, Address4 address,
                                                    Endpoint to, rt::Duration limit) {
  std::shared_ptr<ListenerState> listener;
  Endpoint local;
  std::size_t capacity = 0;
  // Set when no machine has the address, which ends in a timeout. A machine without a matching
  // listener leaves it false and `listener` null, which is refused at once.
  bool unreachable = false;
  {
    std::lock_guard l(core->mutex);
    const auto target = core->host_for(id, to.address);
    unreachable = !target.has_value();
    if (target) {
      for (const auto& [bound, weak] : core->listeners) {
        // lock() gives null for a listener that is gone, and the search then goes on to the next
        // match.
        if (bound.host == *target && Core::takes(bound.local, to, to.address.is_loopback())) listener = weak.lock();
        if (listener) break;
      }
      // The connecting machine's setting applies to both directions; the listening machine's is
      // not consulted.
      capacity = core->hosts[id].stream_capacity;
      local = {to.address.is_loopback() ? Address4::loopback() : address, core->ephemeral_port(core->listeners, id)};
    }
  }
  if (unreachable) {
    // Nobody answers: only the limit ends it.
    co_await rt::sleep(*core->clock, limit);
    co_return err(std::string(rt::kDeadlineElapsed), ErrorKind::TimedOut);
  }
  if (!listener) co_return os_error(ECONNREFUSED);
  auto [client, server] = byte_stream_pair(local, to, capacity);
  {
    std::unique_lock l(listener->mutex);
    // Core's mutex was released after the lookup, so the listener may have closed in between. A
    // stream queued now would wait in a backlog that accept no longer reads.
    if (listener->closed) co_return os_error(ECONNREFUSED);
    // The connect succeeds as soon as the server end is queued, so one coroutine can connect first
    // and accept afterwards.
    listener->backlog.emplace_back(LineStream(std::move(server), core->clock));
    listener->wake_all(l);
  }
  co_return LineStream(std::move(client), core->clock);
}

Result<std::unique_ptr<TcpListener>> FakeHost::listen(Endpoint local) {
  std::lock_guard l(core_->mutex);
  if (local.port == 0) local.port = core_->ephemeral_port(core_->listeners, id_);
  for (const auto& [bound, weak] : core_->listeners) {
    if (bound.host == id_ && bound.local.port == local.port && !weak.expired())
      return os_error(EADDRINUSE, ErrorKind::Busy);
  }
  auto state = std::make_shared<ListenerState>();
  core_->listeners[{id_, local}] = state;
  return std::unique_ptr<TcpListener>(std::make_unique<FakeListener>(state, local));
}

Result<std::unique_ptr<DatagramSocket>> FakeHost::bind(Endpoint local) {
  std::lock_guard l(core_->mutex);
  // Ports are checked against datagram sockets only, so a TCP listener and a datagram socket may
  // share a number.
  if (local.port == 0) local.port = core_->ephemeral_port(core_->sockets, id_);
  for (const auto& [bound, weak] : core_->sockets) {
    if (bound.host == id_ && bound.local.port == local.port && !weak.expired())
      return os_error(EADDRINUSE, ErrorKind::Busy);
  }
  auto state = std::make_shared<SocketState>();
  core_->sockets[{id_, local}] = state;
  return std::unique_ptr<DatagramSocket>(std::make_unique<FakeDatagramSocket>(core_, id_, state, local));
}

void FakeHost::set_stream_capacity(std::size_t bytes) {
  std::lock_guard l(core_->mutex);
  core_->hosts[id_].stream_capacity = bytes;
}

void FakeHost::fail_next_accept(std::uint16_t port, Error error) {
  std::shared_ptr<ListenerState> listener;
  {
    std::lock_guard l(core_->mutex);
    // The strong pointer is taken under Core's mutex and used after its release. If no listener
    // has the port, the error is dropped.
    for (const auto& [bound, weak] : core_->listeners)
      if (bound.host == id_ && bound.local.port == port && (listener = weak.lock())) break;
  }
  if (!listener) return;
  std::unique_lock l(listener->mutex);
  // At the front, ahead of connections already waiting. Of two injected errors the later one comes
  // out first.
  listener->backlog.emplace_front(std::move(error));
  listener->wake_all(l);
}

void FakeHost::fail_next_receive(Error error) {
  std::lock_guard l(core_->mutex);
  // Failures queue in order for the whole machine, and each receive that starts takes one.
  core_->hosts[id_].receive_failures.push_back(std::move(error));
}

std::vector<SentDatagram> FakeHost::sent() const {
  std::lock_guard l(core_->mutex);
  return core_->hosts[id_].sent;
}

}  // namespace gw::net::testing
