// The WebSocket client over Beast, plain or over OpenSSL. Each connection lives on a strand of its own; a
// reader task on that strand reads every frame into an inbox from the moment the handshake is done, since
// a Beast read cannot be cancelled without ruining the stream, so receive() only waits on the inbox.

#include <sys/socket.h>

#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/wait_core.h"
#include "net/on_strand.h"
#include "net/system.h"
#include "net/system_detail.h"
#include "net/trust_roots.h"

namespace gw::net {

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = boost::asio::ssl;
using boost::asio::as_tuple;
using boost::asio::use_awaitable;
using boost::asio::ip::tcp;
using detail::error_of;
using detail::on_strand;
using detail::Strand;
using detail::throw_if_cancelled;

// What the reader task has read and receive() has not taken yet; a failure stays, for every later receive.
struct Inbox : rt::detail::WaitCore {
  std::deque<Result<WsMessage>> queue;  // guarded by mutex

  void put(Result<WsMessage> m) {
    std::unique_lock l(mutex);
    if (ended_locked()) return;
    queue.push_back(std::move(m));
    wake_all(l);
  }
  bool ended_locked() const { return !queue.empty() && !queue.back().ok(); }
  bool ended() {
    std::lock_guard l(mutex);
    return ended_locked();
  }
};

// A client's Close frame (RFC 6455 5.5.1): FIN and opcode 8, masked, with the code when there is one.
std::string masked_close_frame(std::optional<std::uint16_t> code) {
  std::string payload;
  if (code) payload = {static_cast<char>(*code >> 8), static_cast<char>(*code & 0xff)};
  unsigned char mask[4] = {};
  (void)RAND_bytes(mask, sizeof mask);  // the payload is at most a code; a failed draw only masks it less
  std::string frame = {static_cast<char>(0x88), static_cast<char>(0x80 | payload.size())};
  frame.append(reinterpret_cast<const char*>(mask), sizeof mask);
  for (std::size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
  return frame;
}

rt::Task<Result<WsMessage>> take_from(std::shared_ptr<Inbox> inbox) {
  Inbox* in = inbox.get();
  for (;;) {
    {
      std::lock_guard l(in->mutex);
      if (!in->queue.empty()) {
        if (!in->queue.front().ok()) co_return in->queue.front();
        Result<WsMessage> m = std::move(in->queue.front());
        in->queue.pop_front();
        co_return m;
      }
    }
    co_await rt::detail::async_wait_ready(inbox, [in] { return !in->queue.empty(); }, use_awaitable);
  }
}

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

template <class Ws>
struct Connection {
  template <class... Args>
  explicit Connection(Strand s, Args&&... args) : strand(s), ws(s, std::forward<Args>(args)...) {}

  tcp::socket& socket() { return beast::get_lowest_layer(ws).socket(); }
  void close_now() {
    boost::system::error_code ec;
    socket().shutdown(tcp::socket::shutdown_both, ec);
    socket().close(ec);
  }

  Strand strand;
  Ws ws;
  std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
};

Error read_failure(const boost::system::error_code& ec) {
  if (ec == websocket::error::message_too_big) return err(std::string(kMessageTooBig));
  // A TLS peer that ends the connection without its close_notify has ended it all the same.
  if (ec == websocket::error::closed || ec == boost::asio::error::eof || ec == boost::asio::error::operation_aborted ||
      ec == beast::error::timeout || ec == ssl::error::stream_truncated) {
    return err(std::string(kConnectionEnded));
  }
  return error_of(ec);
}

// Beast refuses an operation on a stream that has already ended (a read saw the end) as aborted, while the
// socket is still open; that is the end of the connection, not a cancellation of the caller.
template <class Ws>
Status write_failure(Connection<Ws>& c, const boost::system::error_code& ec) {
  if (!c.ws.is_open()) return err(std::string(kConnectionEnded));
  throw_if_cancelled(ec, c.socket().is_open());
  return read_failure(ec);
}

template <class Ws>
rt::Task<void> read_frames(std::shared_ptr<Connection<Ws>> c) {
  for (;;) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await c->ws.async_read(buffer, as_tuple(use_awaitable));
    if (ec) {
      c->inbox->put(read_failure(ec));
      co_return;
    }
    c->inbox->put(WsMessage{.kind = c->ws.got_text() ? WsMessage::Kind::Text : WsMessage::Kind::Binary,
                            .payload = beast::buffers_to_string(buffer.data())});
  }
}

template <class Ws>
class BeastWebSocket final : public WebSocket {
 public:
  BeastWebSocket(std::shared_ptr<Connection<Ws>> c, std::shared_ptr<const clock::Clock> clock)
      : c_(std::move(c)), clock_(std::move(clock)) {}
  ~BeastWebSocket() override { close(); }

  rt::Task<Result<WsMessage>> receive() override { return take_from(c_->inbox); }

  rt::Task<Status> send_text(std::string text, rt::Duration limit) override {
    auto c = c_;
    co_return co_await limited(limit, on_strand<Status>(c->strand, [c, text = std::move(text)]() -> rt::Task<Status> {
                                 if (!c->ws.is_open()) co_return err(std::string(kConnectionEnded));
                                 c->ws.text(true);
                                 auto [ec, n] =
                                     co_await c->ws.async_write(boost::asio::buffer(text), as_tuple(use_awaitable));
                                 if (!ec) co_return Status();
                                 co_return write_failure(*c, ec);
                               }));
  }

  rt::Task<Status> send_pong(std::string payload, rt::Duration limit) override {
    auto c = c_;
    if (payload.size() > websocket::ping_data::static_capacity) co_return err("a pong carries at most 125 bytes");
    co_return co_await limited(
        limit, on_strand<Status>(c->strand, [c, payload = std::move(payload)]() -> rt::Task<Status> {
          if (!c->ws.is_open()) co_return err(std::string(kConnectionEnded));
          auto [ec] =
              co_await c->ws.async_pong(websocket::ping_data(payload.data(), payload.size()), as_tuple(use_awaitable));
          if (!ec) co_return Status();
          co_return write_failure(*c, ec);
        }));
  }

  rt::Task<Status> send_close(std::optional<std::uint16_t> code, rt::Duration limit) override {
    auto c = c_;
    // Beast's own close then waits for the other side's Close, which a room may never send. The frame is
    // written here instead, once the reader has stopped, so that no reply of Beast's (a Pong) is written
    // beside it; the stream is of no further use after a Close.
    co_return co_await limited(limit, on_strand<Status>(c->strand, [c, code]() -> rt::Task<Status> {
                                 if (!c->ws.is_open() || c->inbox->ended())
                                   co_return err(std::string(kConnectionEnded));
                                 // A read that completed just before the cancel is followed by a new one.
                                 while (!c->inbox->ended()) {
                                   beast::get_lowest_layer(c->ws).cancel();
                                   co_await rt::detail::async_wait_ready(
                                       c->inbox, [in = c->inbox.get()] { return in->ended_locked(); }, use_awaitable);
                                 }
                                 const std::string frame = masked_close_frame(code);
                                 auto [ec, n] = co_await boost::asio::async_write(
                                     c->ws.next_layer(), boost::asio::buffer(frame), as_tuple(use_awaitable));
                                 if (!ec) co_return Status();
                                 throw_if_cancelled(ec, c->socket().is_open());
                                 co_return read_failure(ec);
                               }));
  }

  void close() override {
    if (closed_.exchange(true)) return;
    // Ends both directions at once (the reader ends, the other side sees the end); the descriptor is
    // released on the strand.
    ::shutdown(c_->socket().native_handle(), SHUT_RDWR);
    boost::asio::dispatch(c_->strand, [c = c_] { c->close_now(); });
  }

 private:
  // A send cut short by its limit leaves a frame half written: the connection is dropped.
  rt::Task<Status> limited(rt::Duration limit, rt::Task<Status> op) {
    if (broken_) co_return err(std::string(kConnectionEnded));
    Result<Status> r = co_await rt::timeout(*clock_, limit, std::move(op));
    if (r.ok()) co_return std::move(r).value();
    broken_ = true;
    close();
    co_return std::move(r).error();
  }

  std::shared_ptr<Connection<Ws>> c_;
  std::shared_ptr<const clock::Clock> clock_;
  std::atomic<bool> closed_{false};
  bool broken_ = false;
};

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch | 0x20) : ch; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The Host header's value: the host, in brackets for IPv6, with the port unless it is the scheme's.
std::string host_header(const WebSocketTarget& t) {
  std::string h = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
  if (t.port != (t.tls ? 443 : 80)) h += ":" + std::to_string(t.port);
  return h;
}

std::optional<boost::asio::ip::address> literal_address(const std::string& host) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return a;
}

Status add_roots(X509_STORE* store, std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return err("could not read root certificates");
  for (;;) {
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (!cert) break;
    X509_STORE_add_cert(store, cert);  // a duplicate is not an error worth stopping for
    X509_free(cert);
  }
  ERR_clear_error();  // the end of the text reads as an error
  return {};
}

// The client's TLS settings, built on the first TLS connection: reading the built-in roots is most of the
// program's own start-up, and most runs never open a TLS socket.
class TlsContext {
 public:
  explicit TlsContext(std::string extra_roots_pem) : extra_roots_pem_(std::move(extra_roots_pem)) {}

  ssl::context& get() {
    std::call_once(built_, [this] {
      context_.emplace(ssl::context::tls_client);
      SSL_CTX* ctx = context_->native_handle();
      SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
      X509_STORE* store = SSL_CTX_get_cert_store(ctx);
      for (auto pem : kTrustRoots) (void)add_roots(store, pem);
      if (!extra_roots_pem_.empty()) (void)add_roots(store, extra_roots_pem_);
      context_->set_verify_mode(ssl::verify_peer);
    });
    return *context_;
  }

 private:
  std::string extra_roots_pem_;
  std::once_flag built_;
  std::optional<ssl::context> context_;
};

class BeastConnector final : public WebSocketConnector {
 public:
  BeastConnector(rt::Executor io, WebSocketClientSettings settings, std::shared_ptr<const clock::Clock> clock)
      : io_(std::move(io)),
        settings_(std::move(settings)),
        clock_(std::move(clock)),
        tls_(std::make_shared<TlsContext>(settings_.extra_roots_pem)) {}

  // The connector may be gone before the connect is awaited: the coroutine owns copies of what it needs.
  rt::Task<Result<std::unique_ptr<WebSocket>>> connect(WebSocketTarget target, rt::Duration limit) override {
    return connect_with(io_, settings_.options.max_message_bytes, clock_, tls_, std::move(target), limit);
  }

 private:
  static rt::Task<Result<std::unique_ptr<WebSocket>>> connect_with(rt::Executor io, std::size_t max_message,
                                                                   std::shared_ptr<const clock::Clock> clock,
                                                                   std::shared_ptr<TlsContext> tls,
                                                                   WebSocketTarget target, rt::Duration limit) {
    const auto literal = literal_address(target.host);
    const bool localhost = ascii_iequals(target.host, "localhost");
    if (!target.tls && !(localhost || (literal && literal->is_loopback()))) {
      co_return err("a plain WebSocket connection goes only to a loopback host");
    }
    if (target.tls) {
      co_return co_await open(std::make_shared<Connection<TlsWs>>(boost::asio::make_strand(io), tls->get()),
                              max_message, std::move(clock), std::move(target), limit);
    }
    co_return co_await open(std::make_shared<Connection<PlainWs>>(boost::asio::make_strand(io)), max_message,
                            std::move(clock), std::move(target), limit);
  }

  template <class Ws>
  static rt::Task<Result<std::unique_ptr<WebSocket>>> open(std::shared_ptr<Connection<Ws>> c, std::size_t max_message,
                                                           std::shared_ptr<const clock::Clock> clock,
                                                           WebSocketTarget target, rt::Duration limit) {
    Result<Status> opened = co_await rt::timeout(
        *clock, limit,
        on_strand<Status>(c->strand, [c, target, max_message]() { return handshake(c, target, max_message); }));
    if (!opened.ok() || !opened->ok()) {
      c->close_now();
      if (!opened.ok()) co_return std::move(opened).error();
      co_return std::move(opened).value().error();
    }
    boost::asio::co_spawn(c->strand, read_frames(c), boost::asio::detached);
    co_return std::unique_ptr<WebSocket>(std::make_unique<BeastWebSocket<Ws>>(std::move(c), std::move(clock)));
  }

  template <class Ws>
  static rt::Task<Status> handshake(std::shared_ptr<Connection<Ws>> c, WebSocketTarget target,
                                    std::size_t max_message) {
    const auto literal = literal_address(target.host);
    tcp::resolver resolver(c->strand);
    auto flags = literal ? tcp::resolver::numeric_host : tcp::resolver::flags();
    auto [rec, found] =
        co_await resolver.async_resolve(target.host, std::to_string(target.port), flags, as_tuple(use_awaitable));
    if (rec) {
      throw_if_cancelled(rec, true);
      co_return error_of(rec);
    }
    std::vector<tcp::endpoint> endpoints;
    for (const auto& entry : found) {
      // A plain connection goes to loopback addresses only, whatever the name resolved to.
      if (target.tls || entry.endpoint().address().is_loopback()) endpoints.push_back(entry.endpoint());
    }
    if (endpoints.empty()) co_return err("a plain WebSocket connection goes only to a loopback host");
    auto [cec, at] = co_await beast::get_lowest_layer(c->ws).async_connect(endpoints, as_tuple(use_awaitable));
    if (cec) {
      throw_if_cancelled(cec, c->socket().is_open());
      co_return error_of(cec);
    }
    if constexpr (std::is_same_v<Ws, TlsWs>) {
      SSL* ssl = c->ws.next_layer().native_handle();
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
      if (literal) {
        X509_VERIFY_PARAM_set1_ip_asc(param, target.host.c_str());
      } else {
        SSL_set_tlsext_host_name(ssl, target.host.c_str());
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        X509_VERIFY_PARAM_set1_host(param, target.host.c_str(), target.host.size());
      }
      auto [tec] = co_await c->ws.next_layer().async_handshake(ssl::stream_base::client, as_tuple(use_awaitable));
      if (tec) {
        throw_if_cancelled(tec, c->socket().is_open());
        co_return error_of(tec);
      }
    }
    c->ws.read_message_max(max_message);
    c->ws.auto_fragment(false);  // each message one frame
    auto [hec] = co_await c->ws.async_handshake(host_header(target), target.resource, as_tuple(use_awaitable));
    if (hec) {
      throw_if_cancelled(hec, c->socket().is_open());
      co_return error_of(hec);
    }
    // Beast answers pings and a close itself; these only report them, in order with the messages.
    Connection<Ws>* raw = c.get();
    c->ws.control_callback([raw](websocket::frame_type kind, beast::string_view payload) {
      WsMessage m{.payload = std::string(payload)};
      if (kind == websocket::frame_type::ping) m.kind = WsMessage::Kind::Ping;
      if (kind == websocket::frame_type::pong) m.kind = WsMessage::Kind::Pong;
      if (kind == websocket::frame_type::close) {
        m.kind = WsMessage::Kind::Close;
        const auto& reason = raw->ws.reason();
        if (reason.code != websocket::close_code::none) m.close_code = static_cast<std::uint16_t>(reason.code);
        m.payload = std::string(reason.reason.data(), reason.reason.size());
      }
      raw->inbox->put(std::move(m));
    });
    co_return Status();
  }

  rt::Executor io_;
  WebSocketClientSettings settings_;
  std::shared_ptr<const clock::Clock> clock_;
  std::shared_ptr<TlsContext> tls_;
};

}  // namespace

WebSocketClientSettings default_websocket_settings() {
  WebSocketClientSettings settings;
#ifdef GW_TEST_HOOKS
  if (const char* path = std::getenv("GW_TEST_TRUST_ROOTS"); path && *path) {
    std::ostringstream pem;
    pem << std::ifstream(path, std::ios::binary).rdbuf();
    settings.extra_roots_pem = pem.str();
  }
#endif
  return settings;
}

std::shared_ptr<WebSocketConnector> system_websocket(rt::Executor io, WebSocketClientSettings settings,
                                                     std::shared_ptr<const clock::Clock> clock) {
  return std::make_shared<BeastConnector>(std::move(io), std::move(settings), std::move(clock));
}

}  // namespace gw::net
