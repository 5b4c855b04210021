// TCP and UDP over Asio. Every socket lives on a strand of its own and each operation is spawned onto it,
// so reads, writes and closes from different tasks never touch a socket at once; a wait cancelled by its
// task cancels the operation (Asio then consumes no byte, datagram or connection).

#include <optional>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/files.h"
#include "net/on_strand.h"
#include "net/system.h"
#include "net/system_detail.h"

namespace gw::net {

namespace detail {

// Asio reports operating system failures in the system category, whose value is an errno number;
// its own conditions, such as eof or a resolver's answer, have other categories and no errno text,
// so they fall back to the message.
Error error_of(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) {
    return err(os_error_text(ec.value()), ec.value() == EADDRINUSE ? ErrorKind::Busy : ErrorKind::Other);
  }
  return err(ec.message());
}

// Callers in this file run this on the object's strand, where closes also run, so still_open is
// reliable. A close that ended the wait leaves the object shut: nothing is thrown and the caller
// goes on to return an ordinary error.
void throw_if_cancelled(const boost::system::error_code& ec, bool still_open) {
  if (ec == boost::asio::error::operation_aborted && still_open) throw boost::system::system_error(ec);
}

Status set_int_option(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) return err(os_error_text(errno));
  return {};
}

}  // namespace detail

namespace {

using boost::asio::as_tuple;
using boost::asio::use_awaitable;
using boost::asio::ip::tcp;
using boost::asio::ip::udp;
using detail::error_of;
using detail::on_strand;
using detail::Strand;
using detail::throw_if_cancelled;

template <class E>
Endpoint endpoint_of(const E& e) {
  const auto a = e.address();
  return {a.is_v4() ? Address4(a.to_v4().to_uint()) : Address4(), e.port()};
}

template <class E>
E asio_endpoint(Endpoint e) {
  return E(boost::asio::ip::address_v4(e.address.value()), e.port);
}

// A connection's socket; operations in flight hold it too.
struct TcpSocket {
  // Giving the strand to the socket as its executor makes its completions run there too, not only
  // the code that starts operations.
  explicit TcpSocket(Strand s) : strand(s), socket(s) {}
  // Takes the addresses once, so that local() and remote() need no strand and still answer after a
  // close. A query that fails, say because the peer has already gone, yields an empty endpoint
  // instead of failing the connection.
  void note_endpoints() {
    boost::system::error_code ec;
    local = endpoint_of(socket.local_endpoint(ec));
    remote = endpoint_of(socket.remote_endpoint(ec));
  }
  // Errors are dropped because this may run on a socket that the peer has ended or that is closed
  // already. Operations still waiting end as aborted with the socket no longer open, which
  // throw_if_cancelled tells apart from a cancelled task.
  void close_now() {
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }
  Strand strand;
  tcp::socket socket;
  Endpoint local;
  Endpoint remote;
};

class AsioByteStream final : public ByteStream {
 public:
  explicit AsioByteStream(std::shared_ptr<TcpSocket> s) : s_(std::move(s)) {}
  ~AsioByteStream() override {
    // With no operation in flight nothing else holds the socket: close it here, even when nobody runs its
    // context any more (a blocking caller's own context between calls).
    if (s_.use_count() == 1) {
      s_->close_now();
      return;
    }
    // An operation still shares the socket, so the close has to take its turn on the strand. The
    // handler that close() dispatches holds its own reference and may run after this object is
    // gone.
    close();
  }

  // Returns 0 at the end of the stream, so pass a span that isn't empty: a read into no space also
  // gives 0. The memory behind the span must stay valid until the wait has ended.
  rt::Task<Result<std::size_t>> read_some(std::span<char> into) override {
    // This is a plain function, not a coroutine, so the pointer is copied at the call itself. The
    // operation captures that copy rather than this, and so can outlive the stream object.
    auto s = s_;
    return on_strand<Result<std::size_t>>(s->strand, [s, into]() -> rt::Task<Result<std::size_t>> {
      auto [ec, n] =
          co_await s->socket.async_read_some(boost::asio::buffer(into.data(), into.size()), as_tuple(use_awaitable));
      if (!ec) co_return n;
      if (ec == boost::asio::error::eof) co_return std::size_t{0};
      // Must come before error_of: a cancelled task has to see its wait end as cancelled, while a
      // read ended by close() returns an error.
      throw_if_cancelled(ec, s->socket.is_open());
      co_return error_of(ec);
    });
  }

  // The bytes are viewed, not copied, and must live until the wait ends. async_write repeats
  // partial sends until all is out, and the strand orders only those single steps: finish one
  // write before starting the next, or their bytes may mix. After an error or a cancelled wait,
  // part of the bytes may already have gone out.
  rt::Task<Status> write_all(std::string_view bytes) override {
    auto s = s_;
    return on_strand<Status>(s->strand, [s, bytes]() -> rt::Task<Status> {
      auto [ec, n] = co_await boost::asio::async_write(s->socket, boost::asio::buffer(bytes.data(), bytes.size()),
                                                       as_tuple(use_awaitable));
      if (!ec) co_return Status();
      throw_if_cancelled(ec, s->socket.is_open());
      co_return error_of(ec);
    });
  }

  Status set_no_delay(bool on) override {
    // The descriptor never changes while the socket is open, so the option needs no trip to the strand.
    return detail::set_int_option(s_->socket.native_handle(), IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0);
  }

  // Ends only the sending direction, so reads go on. It doesn't wait for a write under way, whose
  // steps it may fall between; call it once write_all has finished.
  void shutdown_send() override {
    boost::asio::dispatch(s_->strand, [s = s_] {
      boost::system::error_code ec;
      s->socket.shutdown(tcp::socket::shutdown_send, ec);
    });
  }

  void close() override {
    // Ends both directions at once (a waiting read ends, the other side sees the end); the descriptor is
    // released on the strand.
    ::shutdown(s_->socket.native_handle(), SHUT_RDWR);
    boost::asio::dispatch(s_->strand, [s = s_] { s->close_now(); });
  }

  Endpoint local() const override { return s_->local; }
  Endpoint remote() const override { return s_->remote; }

 private:
  std::shared_ptr<TcpSocket> s_;
};

// Held by the listener and by each accept in flight, as TcpSocket is for a stream, so a waiting
// accept outlives its listener.
struct Acceptor {
  explicit Acceptor(Strand s) : strand(s), acceptor(s) {}
  Strand strand;
  tcp::acceptor acceptor;
};

class AsioListener final : public TcpListener {
 public:
  AsioListener(std::shared_ptr<Acceptor> a, Endpoint local, rt::Executor io, std::shared_ptr<const clock::Clock> clock)
      : a_(std::move(a)), local_(local), io_(std::move(io)), clock_(std::move(clock)) {}
  ~AsioListener() override {
    // A count of one means that no accept is waiting, so the port is released before the
    // destructor returns, even if nobody runs the executor.
    if (a_.use_count() == 1) {
      boost::system::error_code ec;
      a_->acceptor.close(ec);
      return;
    }
    close();
  }

  Endpoint local() const override { return local_; }

  // The static coroutine receives copies of the members in its own frame. A member coroutine would
  // keep only this, which dangles once the listener is destroyed during the wait.
  rt::Task<Result<LineStream>> accept() override { return accept_with(a_, io_, clock_); }

  static rt::Task<Result<LineStream>> accept_with(std::shared_ptr<Acceptor> a, rt::Executor io,
                                                  std::shared_ptr<const clock::Clock> clock) {
    auto accepted = co_await on_strand<Result<std::shared_ptr<TcpSocket>>>(
        a->strand, [a, io]() -> rt::Task<Result<std::shared_ptr<TcpSocket>>> {
          // The new socket gets a strand made from the plain executor, not the listener's, so the
          // connection's traffic and further accepts don't wait for each other.
          auto s = std::make_shared<TcpSocket>(boost::asio::make_strand(io));
          auto [ec] = co_await a->acceptor.async_accept(s->socket, as_tuple(use_awaitable));
          if (ec) {
            throw_if_cancelled(ec, a->acceptor.is_open());
            co_return error_of(ec);
          }
          s->note_endpoints();
          co_return s;
        });
    if (!accepted) co_return std::move(accepted).error();
    co_return LineStream(std::make_unique<AsioByteStream>(std::move(accepted).value()), clock);
  }

  // A waiting accept then ends with an error. Connections accepted earlier have sockets of their
  // own and stay open.
  void close() override {
    boost::asio::dispatch(a_->strand, [a = a_] {
      boost::system::error_code ec;
      a->acceptor.close(ec);
    });
  }

 private:
  std::shared_ptr<Acceptor> a_;
  Endpoint local_;
  rt::Executor io_;
  std::shared_ptr<const clock::Clock> clock_;
};

class AsioTcp final : public TcpNetwork {
 public:
  AsioTcp(rt::Executor io, std::shared_ptr<const clock::Clock> clock) : io_(std::move(io)), clock_(std::move(clock)) {}

  // The network may be gone before the connect is awaited: the coroutine owns copies of what it needs.
  rt::Task<Result<LineStream>> connect(Endpoint to, rt::Duration limit) override {
    return connect_with(io_, clock_, to, limit);
  }

  static rt::Task<Result<LineStream>> connect_with(rt::Executor io, std::shared_ptr<const clock::Clock> clock,
                                                   Endpoint to, rt::Duration limit) {
    auto s = std::make_shared<TcpSocket>(boost::asio::make_strand(io));
    // Captures nothing on purpose: a coroutine lambda's captures live in the lambda object, its
    // parameters in the coroutine's frame. The inner lambda may capture, since on_strand hands it
    // to co_spawn, which keeps it until the operation ends.
    auto attempt = [](std::shared_ptr<TcpSocket> s, Endpoint to) -> rt::Task<Status> {
      co_return co_await on_strand<Status>(s->strand, [s, to]() -> rt::Task<Status> {
        auto [ec] = co_await s->socket.async_connect(asio_endpoint<tcp::endpoint>(to), as_tuple(use_awaitable));
        if (!ec) co_return Status();
        throw_if_cancelled(ec, s->socket.is_open());
        co_return error_of(ec);
      });
    };
    // Two results are nested. The outer one fails when the limit passes, the inner one when the
    // connect itself fails: a refused port gives an outer success holding an inner error. Both
    // must be checked before the socket is used.
    Result<Status> connected = co_await rt::timeout(*clock, limit, attempt(s, to));
    if (!connected) co_return std::move(connected).error();
    if (!connected->ok()) co_return std::move(connected).value().error();
    // The connect has ended and no stream has been handed out yet, so the socket can be read here
    // without its strand.
    s->note_endpoints();
    co_return LineStream(std::make_unique<AsioByteStream>(std::move(s)), clock);
  }

  // Runs entirely in the calling thread, as nobody else knows the acceptor yet. Each step is
  // skipped after a failure, so the error returned is that of the first step that failed.
  Result<std::unique_ptr<TcpListener>> listen(Endpoint local) override {
    auto a = std::make_shared<Acceptor>(boost::asio::make_strand(io_));
    boost::system::error_code ec;
    const auto at = asio_endpoint<tcp::endpoint>(local);
    a->acceptor.open(at.protocol(), ec);
    // Lets a restarted program bind a port whose old connections still linger in the system. On
    // Linux a port with a live listener is refused all the same.
    if (!ec) a->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) a->acceptor.bind(at, ec);
    if (!ec) a->acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
    if (ec) return error_of(ec);
    // Asked after the bind because a request for port 0 gets its real number only then.
    const Endpoint bound = endpoint_of(a->acceptor.local_endpoint(ec));
    return std::unique_ptr<TcpListener>(std::make_unique<AsioListener>(std::move(a), bound, io_, clock_));
  }

 private:
  rt::Executor io_;
  std::shared_ptr<const clock::Clock> clock_;
};

struct UdpSocket {
  explicit UdpSocket(Strand s) : strand(s), socket(s) {}
  Strand strand;
  udp::socket socket;
};

class AsioDatagramSocket final : public DatagramSocket {
 public:
  AsioDatagramSocket(std::shared_ptr<UdpSocket> s, Endpoint local) : s_(std::move(s)), local_(local) {}
  ~AsioDatagramSocket() override {
    if (s_.use_count() == 1) {
      boost::system::error_code ec;
      s_->socket.close(ec);
      return;
    }
    close();
  }

  Endpoint local() const override { return local_; }

  Status set_broadcast(bool on) override {
    return detail::set_int_option(s_->socket.native_handle(), SOL_SOCKET, SO_BROADCAST, on ? 1 : 0);
  }

  // One call is one datagram, sent whole or not at all, so the count isn't looked at. The bytes
  // must stay valid until the wait ends.
  rt::Task<Status> send_to(std::string_view bytes, Endpoint to) override {
    auto s = s_;
    return on_strand<Status>(s->strand, [s, bytes, to]() -> rt::Task<Status> {
      auto [ec, n] = co_await s->socket.async_send_to(boost::asio::buffer(bytes.data(), bytes.size()),
                                                      asio_endpoint<udp::endpoint>(to), as_tuple(use_awaitable));
      if (!ec) co_return Status();
      throw_if_cancelled(ec, s->socket.is_open());
      co_return error_of(ec);
    });
  }

  // Each call allocates max_bytes and then shrinks to what arrived. With 128, a datagram of 300
  // bytes comes back as its first 128 and the rest is lost; the next call starts with the next
  // datagram.
  rt::Task<Result<Datagram>> receive(std::size_t max_bytes) override {
    auto s = s_;
    return on_strand<Result<Datagram>>(s->strand, [s, max_bytes]() -> rt::Task<Result<Datagram>> {
      Datagram d;
      d.bytes.resize(max_bytes);
      udp::endpoint from;
      auto [ec, n] = co_await s->socket.async_receive_from(boost::asio::buffer(d.bytes), from, as_tuple(use_awaitable));
      if (ec) {
        throw_if_cancelled(ec, s->socket.is_open());
        co_return error_of(ec);
      }
      d.bytes.resize(n);  // a longer datagram was cut to the buffer
      d.from = endpoint_of(from);
      co_return d;
    });
  }

  // A receive still waiting ends with an error, not as cancelled, because the socket is closed by
  // then.
  void close() override {
    boost::asio::dispatch(s_->strand, [s = s_] {
      boost::system::error_code ec;
      s->socket.close(ec);
    });
  }

 private:
  std::shared_ptr<UdpSocket> s_;
  Endpoint local_;
};

class AsioUdp final : public UdpNetwork {
 public:
  explicit AsioUdp(rt::Executor io) : io_(std::move(io)) {}

  Result<std::unique_ptr<DatagramSocket>> bind(Endpoint local) override {
    auto s = std::make_shared<UdpSocket>(boost::asio::make_strand(io_));
    boost::system::error_code ec;
    const auto at = asio_endpoint<udp::endpoint>(local);
    // No address reuse: a second bind of a taken port must fail, which is how a taken port is noticed.
    s->socket.open(at.protocol(), ec);
    if (!ec) s->socket.bind(at, ec);
    if (ec) return error_of(ec);
    const Endpoint bound = endpoint_of(s->socket.local_endpoint(ec));
    return std::unique_ptr<DatagramSocket>(std::make_unique<AsioDatagramSocket>(std::move(s), bound));
  }

 private:
  rt::Executor io_;
};

}  // namespace

// The same clock measures the connect limits and is handed on to every LineStream made by
// connecting or accepting.
std::shared_ptr<TcpNetwork> system_tcp(rt::Executor io, std::shared_ptr<const clock::Clock> clock) {
  return std::make_shared<AsioTcp>(std::move(io), std::move(clock));
}

std::shared_ptr<UdpNetwork> system_udp(rt::Executor io) { return std::make_shared<AsioUdp>(std::move(io)); }

}  // namespace gw::net
