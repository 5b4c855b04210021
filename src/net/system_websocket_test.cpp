/*
 * Runs the client made by system_websocket against real loopback servers and checks what the two
 * ends observe. A test gives TestServer a script, connects to its port, and drives the client
 * through the fixture's run() while the script plays the server side on another thread. What the
 * server noticed collects in a Seen record, which seen() hands over after the script has finished.
 * A script that blocks in hold() is let go by the server's destructor, so seen() must not be
 * called while one is waiting there. Time limits are tested with a ManualClock or with short real
 * limits.
 */
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "net/system.h"

namespace gw::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = WsMessage::Kind;

// A test CA and a server certificate for 127.0.0.1, ::1 and localhost, made once and removed at exit, so
// runs do not pile up key material in /tmp.
struct Certs {
  Certs() {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/gw-net-certs-XXXXXX";
    if (!::mkdtemp(pattern)) std::abort();
    dir = pattern;
    // The generator takes the directory as its argument and must leave ca.pem, server.pem and
    // server.key there. Without them no TLS test can run, hence the abort.
    if (std::system((std::string(GW_MAKE_TEST_CERTS) + " " + dir.string()).c_str()) != 0) std::abort();
    std::ostringstream pem;
    pem << std::ifstream(dir / "ca.pem").rdbuf();
    ca_pem = pem.str();
  }
  // The destructor deletes the directory, so a copy would remove the files while the other object
  // still refers to them.
  Certs(const Certs&) = delete;
  ~Certs() {
    // The error_code overload keeps a failed removal from throwing out of a destructor, which
    // would terminate the process.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  fs::path dir;
  std::string ca_pem;
};
const Certs& certs() {
  // Built on the first call and destroyed at exit. Initialisation of a local static is
  // thread-safe.
  static const Certs made;
  return made;
}

// What the server saw of a connection.
struct Seen {
  // failure holds the text of the exception that ended the server side, and stays empty if the
  // script returned normally. sni stays empty when the client sent no server name.
  std::string target, host, sni, failure;
  std::vector<std::string> pongs;
};

// A WebSocket server (Beast's server side) on a loopback address that serves one connection with a script,
// on a thread of its own.
class TestServer {
 public:
  using Script = std::function<void(websocket::stream<beast::tcp_stream>&)>;
  using TlsScript = std::function<void(websocket::stream<beast::ssl_stream<beast::tcp_stream>>&)>;

  // The acceptor is already listening when the constructor body starts the thread, so a client may
  // connect as soon as the constructor returns, even before accept() is reached.
  TestServer(Address4 at, Script script) : acceptor_(io_, endpoint(at)) {
    thread_ = std::thread([this, script] { serve_plain(script); });
  }
  TestServer(Address4 at, TlsScript script) : acceptor_(io_, endpoint(at)), tls_(asio::ssl::context::tls_server) {
    tls_->use_certificate_chain_file((certs().dir / "server.pem").string());
    tls_->use_private_key_file((certs().dir / "server.key").string(), asio::ssl::context::pem);
    // A captureless lambda converts to the C function pointer OpenSSL expects, so seen_ has to
    // reach it through the separate argument set below. Both are set before the thread starts,
    // because the callback runs during the handshake there.
    SSL_CTX_set_tlsext_servername_callback(
        tls_->native_handle(), +[](SSL* ssl, int*, void* arg) {
          if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name))
            static_cast<Seen*>(arg)->sni = name;
          // Accepting with or without a name lets the handshake go on for clients that connect by
          // IP address.
          return SSL_TLSEXT_ERR_OK;
        });
    SSL_CTX_set_tlsext_servername_arg(tls_->native_handle(), &seen_);
    thread_ = std::thread([this, script] { serve_tls(script); });
  }
  ~TestServer() {
    // Must come before the join: a script blocked in hold() returns only after this, and joining
    // first would wait forever.
    release_.set_value();
    boost::system::error_code ec;
    acceptor_.close(ec);
    thread_.join();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // The server's view, once its script has run.
  const Seen& seen() {
    // Besides waiting, this orders the server thread's writes to seen_ before the caller's reads,
    // so seen_ needs no lock.
    done_.wait();
    return seen_;
  }
  // Scripts wait on this to hold a connection open until the test ends.
  void hold() { released_.wait(); }

 private:
  // Port 0 lets the system pick a free port, which port() then reads back.
  static asio::ip::tcp::endpoint endpoint(Address4 a) { return {asio::ip::address_v4(a.value()), 0}; }

  // Shared by the plain and TLS servers: next_layer() is the TCP stream in one and the TLS stream
  // in the other. The HTTP upgrade is read here by hand so its target and Host can be recorded,
  // and the parsed request is then passed to accept().
  template <class Ws, class S>
  void upgrade_and_run(Ws& ws, const S& script) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::read(ws.next_layer(), buffer, request);
    seen_.target = std::string(request.target());
    seen_.host = std::string(request[http::field::host]);
    // Beast calls this from inside read operations, so pongs are recorded only while the script is
    // reading.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) seen_.pongs.emplace_back(payload);
    });
    ws.accept(request);
    script(ws);
  }

  void serve_plain(const Script& script) {
    // An exception leaving the thread would terminate the process, so it is stored as text. The
    // promise is set on both paths, after ws has gone out of scope, so a failed script cannot
    // leave seen() waiting.
    try {
      websocket::stream<beast::tcp_stream> ws(acceptor_.accept());
      upgrade_and_run(ws, script);
    } catch (const std::exception& e) {
      seen_.failure = e.what();
    }
    done_promise_.set_value();
  }

  void serve_tls(const TlsScript& script) {
    try {
      websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(acceptor_.accept(), *tls_);
      // The upgrade request travels encrypted, so the handshake must finish first. A client that
      // rejects the certificate makes this throw, and the script never runs.
      ws.next_layer().handshake(asio::ssl::stream_base::server);
      upgrade_and_run(ws, script);
    } catch (const std::exception& e) {
      seen_.failure = e.what();
    }
    done_promise_.set_value();
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  // Filled by the TLS constructor alone; serve_tls dereferences it without a check.
  std::optional<asio::ssl::context> tls_;
  Seen seen_;
  std::promise<void> done_promise_;
  // Members initialise in declaration order, so each promise must stay above the future taken from
  // it.
  std::shared_future<void> done_ = done_promise_.get_future().share();
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::thread thread_;
};

// Flattens a result to one string, so a whole exchange can be compared as a list. A Close with
// payload "bye" and code 4001 becomes "close bye code 4001"; a failure becomes "error: " and its
// text.
std::string describe(const Result<WsMessage>& r) {
  if (!r.ok()) return "error: " + r.error_text();
  // Indexed by the numeric value of the kind, so the order here must match the enumerators of
  // WsMessage::Kind.
  static const char* kNames[] = {"text", "binary", "ping", "pong", "close"};
  std::string s = std::string(kNames[static_cast<int>(r->kind)]) + " " + r->payload;
  if (r->close_code) s += " code " + std::to_string(*r->close_code);
  return s;
}

class SystemWebSocketTest : public ::testing::Test {
 protected:
  // Blocks the test thread until the task ends. There are two layers of failure: if the task
  // itself fails, this throws and the test fails, while an error the task returns as its value
  // goes back to the caller to inspect.
  template <class T>
  T run(rt::Task<T> task) {
    auto r = rt.block_on(std::move(task));
    if (!r.ok()) throw std::runtime_error(r.error_text());
    return std::move(r).value();
  }
  std::shared_ptr<WebSocketConnector> client(std::string extra_roots = "",
                                             std::shared_ptr<const clock::Clock> clock = clock::system_clock()) {
    return system_websocket(rt.executor(), {.extra_roots_pem = std::move(extra_roots)}, std::move(clock));
  }
  // Every message until the connection fails, described.
  std::vector<std::string> drain(WebSocket& ws) {
    std::vector<std::string> out;
    // The bound stops a connection that keeps delivering messages from looping forever. The error
    // that ends the list is kept as its last entry.
    for (int i = 0; i < 100; ++i) {
      out.push_back(describe(run(ws.receive())));
      if (out.back().starts_with("error")) break;
    }
    return out;
  }

  // As a fixture member it outlives the sockets and pending tasks that are locals of a test body.
  rt::Runtime rt{{.worker_threads = 2}};
};

TEST_F(SystemWebSocketTest, APlainConnectionCarriesTextAndReportsControlFramesInOrder) {
  TestServer server(Address4::loopback(), [](websocket::stream<beast::tcp_stream>& ws) {
    beast::flat_buffer in;
    ws.read(in);
    ws.write(asio::buffer("echo:" + beast::buffers_to_string(in.data())));
    ws.ping("probe");
    in.clear();
    // Returns with the text "after ping". The client's automatic answer "probe" and its explicit
    // pong "own" arrive before it and go to the control callback.
    ws.read(in);  // the pongs are seen on the way
    // The first argument says whether the frame is the last of its message, so these three frames
    // must reach the client as one text, "frag1-frag2-end".
    ws.write_some(false, asio::buffer(std::string("frag1-")));
    ws.write_some(false, asio::buffer(std::string("frag2-")));
    ws.write_some(true, asio::buffer(std::string("end")));
    // Waits for the client's Close in return, so the empty failure checked below also shows that
    // the client answered.
    ws.close(websocket::close_reason(static_cast<websocket::close_code>(4001), "bye"));
  });
  auto ws = run(client()->connect(
      {.tls = false, .host = "127.0.0.1", .port = server.port(), .resource = "/live?code=123456"}, 10s));
  ASSERT_TRUE(ws.ok()) << ws.error_text();
  ASSERT_TRUE(run((*ws)->send_text("hello", 2s)).ok());
  EXPECT_EQ(describe(run((*ws)->receive())), "text echo:hello");
  EXPECT_EQ(describe(run((*ws)->receive())), "ping probe");
  ASSERT_TRUE(run((*ws)->send_pong("own", 2s)).ok());
  ASSERT_TRUE(run((*ws)->send_text("after ping", 2s)).ok());
  EXPECT_EQ(drain(**ws), (std::vector<std::string>{"text frag1-frag2-end", "close bye code 4001",
                                                   "error: WebSocket connection ended"}));
  const Seen& seen = server.seen();
  EXPECT_EQ(seen.failure, "");
  EXPECT_EQ(seen.target, "/live?code=123456");
  EXPECT_EQ(seen.host, "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(seen.pongs, (std::vector<std::string>{"probe", "own"}));
}

TEST_F(SystemWebSocketTest, AMessageAtTheLimitPassesAndOneAboveEndsTheConnection) {
  TestServer server(Address4::loopback(), [](websocket::stream<beast::tcp_stream>& ws) {
    ws.write(asio::buffer(std::string(524'288, 'a')));
    // One byte above 512 * 1024 = 524,288, so the pair of writes pins the limit from both sides.
    ws.write(asio::buffer(std::string(524'289, 'b')));
    beast::flat_buffer in;
    boost::system::error_code ec;
    // Keeps the server's end open until the client drops the connection. With an error_code, that
    // expected end does not throw.
    ws.read(in, ec);
  });
  auto ws = run(client()->connect({.tls = false, .host = "localhost", .port = server.port()}, 10s));
  ASSERT_TRUE(ws.ok()) << ws.error_text();
  auto first = run((*ws)->receive());
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->payload.size(), 524'288u);
  EXPECT_EQ(describe(run((*ws)->receive())), "error: WebSocket message too big");
}

// A server that ends the connection without a Close frame: what came first is delivered, then the end,
// and a later send or close reports the end instead of failing the caller.
TEST_F(SystemWebSocketTest, AConnectionEndedWithoutACloseDeliversWhatCameFirstAndRefusesLaterSends) {
  using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
  const auto end_after_last = [](auto& ws, bool close_notify) {
    ws.write(asio::buffer(std::string("last")));
    // A plain stream has no native TLS handle, so this branch must be discarded at compile time
    // for it.
    if constexpr (std::is_same_v<std::decay_t<decltype(ws)>, TlsWs>) {
      if (close_notify) SSL_shutdown(ws.next_layer().native_handle());  // sent, not waited for
    }
    // Closes the TCP socket beneath WebSocket, so no Close frame is sent.
    beast::get_lowest_layer(ws).close();
  };
  const struct {
    const char* name;
    bool tls;
    bool close_notify;
  } cases[] = {
      {"plain", false, false}, {"tls with close_notify", true, true}, {"tls without close_notify", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<TestServer> server;
    if (c.tls) {
      server = std::make_unique<TestServer>(
          Address4::loopback(), TestServer::TlsScript([&](TlsWs& ws) { end_after_last(ws, c.close_notify); }));
    } else {
      server = std::make_unique<TestServer>(
          Address4::loopback(),
          TestServer::Script([&](websocket::stream<beast::tcp_stream>& ws) { end_after_last(ws, false); }));
    }
    auto ws = run(client(certs().ca_pem)->connect({.tls = c.tls, .host = "127.0.0.1", .port = server->port()}, 10s));
    ASSERT_TRUE(ws.ok()) << ws.error_text();
    EXPECT_EQ(drain(**ws), (std::vector<std::string>{"text last", "error: WebSocket connection ended"}));
    server->seen();
    EXPECT_EQ(run((*ws)->send_text("after", 2s)).error_text(), "WebSocket connection ended");
    EXPECT_EQ(run((*ws)->send_pong("p", 2s)).error_text(), "WebSocket connection ended");
    EXPECT_EQ(run((*ws)->send_close(std::nullopt, 2s)).error_text(), "WebSocket connection ended");
  }
}

TEST_F(SystemWebSocketTest, APlainConnectionGoesOnlyToALoopbackHostAndARefusedUpgradeFails) {
  // The last host checks that a name merely beginning with "127." is not mistaken for a loopback
  // address.
  for (const char* host : {"192.0.2.1", "example.com", "127.example.com"}) {
    EXPECT_EQ(run(client()->connect({.tls = false, .host = host, .port = 80}, 10s)).error_text(),
              "a plain WebSocket connection goes only to a loopback host")
        << host;
  }
  // A server answering the upgrade with 404.
  asio::io_context io;
  // A bare acceptor, because TestServer accepts the upgrade and could not answer with a refusal.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::thread refuser([&] {
    auto socket = acceptor.accept();
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::read(socket, buffer, request);
    http::response<http::string_body> response(http::status::not_found, 11);
    response.prepare_payload();
    http::write(socket, response);
  });
  auto refused =
      run(client()->connect({.tls = false, .host = "127.0.0.1", .port = acceptor.local_endpoint().port()}, 10s));
  refuser.join();
  EXPECT_EQ(refused.error_text(), "The WebSocket handshake was declined by the remote peer");
}

TEST_F(SystemWebSocketTest, TlsVerifiesTheServerAgainstTheTrustedRootsAndTheHost) {
  // Holds the connection until the client ends it: a server that ended it right after its echo could make the
  // client's send, still completing, report the end its reader had meanwhile seen.
  auto echo_once = [](websocket::stream<beast::ssl_stream<beast::tcp_stream>>& ws) {
    beast::flat_buffer in;
    ws.read(in);
    ws.write(in.data());
    boost::system::error_code ended;
    ws.read(in, ended);
  };
  {  // Trusted root, host by name: SNI carries the name.
    TestServer server(Address4::loopback(), echo_once);
    auto ws = run(client(certs().ca_pem)->connect({.tls = true, .host = "localhost", .port = server.port()}, 10s));
    ASSERT_TRUE(ws.ok()) << ws.error_text();
    const Status sent = run((*ws)->send_text("over tls", 2s));
    ASSERT_TRUE(sent.ok()) << sent.error_text();
    EXPECT_EQ(describe(run((*ws)->receive())), "text over tls");
    (*ws)->close();
    // The script's second read ends when the client leaves, so the close above must come first or
    // seen() would block.
    EXPECT_EQ(server.seen().sni, "localhost");
  }
  {  // An IP literal is checked against the certificate's IP addresses and sent no SNI.
    TestServer server(Address4::loopback(), echo_once);
    auto ws = run(client(certs().ca_pem)->connect({.tls = true, .host = "127.0.0.1", .port = server.port()}, 10s));
    ASSERT_TRUE(ws.ok()) << ws.error_text();
    const Status sent = run((*ws)->send_text("by address", 2s));
    ASSERT_TRUE(sent.ok()) << sent.error_text();
    EXPECT_EQ(describe(run((*ws)->receive())), "text by address");
    (*ws)->close();
    EXPECT_EQ(server.seen().sni, "");
  }
  {  // The test root is not built in.
    TestServer server(Address4::loopback(), echo_once);
    auto ws = run(client()->connect({.tls = true, .host = "127.0.0.1", .port = server.port()}, 10s));
    EXPECT_NE(ws.error_text().find("certificate verify failed"), std::string::npos) << ws.error_text();
  }
  {  // The certificate is not for 127.0.0.2.
    // The root is trusted here, which leaves the address as the reason for the failure.
    TestServer server(Address4(127, 0, 0, 2), echo_once);
    auto ws = run(client(certs().ca_pem)->connect({.tls = true, .host = "127.0.0.2", .port = server.port()}, 10s));
    EXPECT_NE(ws.error_text().find("certificate verify failed"), std::string::npos) << ws.error_text();
  }
}

TEST_F(SystemWebSocketTest, AnUnansweredUpgradeEndsAtTheConnectLimitOnTheClock) {
  asio::io_context io;
  // The kernel completes TCP connections from the listen backlog without accept(), so the client
  // gets as far as waiting for the upgrade answer.
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});  // connects; never answers
  auto clock = std::make_shared<clock::ManualClock>();
  // Spawned, not run, because this thread has to move the clock while the connect is pending.
  auto pending = rt.spawn(
      client("", clock)->connect({.tls = false, .host = "127.0.0.1", .port = silent.local_endpoint().port()}, 10s));
  // Waits, for at least 20 s if need be, until something sleeps on the clock. Advancing earlier
  // would put the deadline 10 s past the new time, and nothing would reach it.
  for (int i = 0; i < 20000 && clock->waiting() == 0; ++i) std::this_thread::sleep_for(1ms);
  clock->advance(10s);
  auto r = pending.wait_for(20s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->value().error(), err("deadline has elapsed", ErrorKind::TimedOut));
}

// A room that never answers a Close frame: the close is done once the frame is written, without waiting
// for the answer (the clock never moves, so a wait for the answer would never end).
TEST_F(SystemWebSocketTest, ACloseEndsOnceItsFrameIsWrittenWhenTheServerNeverAnswers) {
  using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
  const struct {
    const char* name;
    bool tls;
    std::optional<std::uint16_t> code;
  } cases[] = {{"plain, no code", false, std::nullopt}, {"tls, code 4000", true, 4000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<std::string> frame;  // the bytes the server read, unmasked
    // Declared after the promise, so it is destroyed first and its thread is joined while the
    // promise still exists.
    std::unique_ptr<TestServer> server;
    const auto read_close = [&](auto& ws) {
      // Read before the frame is handed over: the test may then end this case and its locals with it.
      TestServer* const self = server.get();
      std::string got(64, '\0');
      got.resize(ws.next_layer().read_some(asio::buffer(got)));  // past Beast, which would answer it
      if (got.size() >= 6) {
        // A short client frame is two header bytes, a four-byte mask at 2 to 5, then the payload.
        // Byte 6 is XORed with byte 2 and byte 7 with byte 3; erasing the mask leaves header and
        // payload. An empty Close is exactly six bytes and shrinks to two.
        for (std::size_t i = 6; i < got.size(); ++i) got[i] = static_cast<char>(got[i] ^ got[2 + (i - 6) % 4]);
        got.erase(2, 4);
      }
      frame.set_value(got);
      // Keeps the socket open, so the client cannot finish merely because the server went away.
      self->hold();
    };
    if (c.tls) {
      server =
          std::make_unique<TestServer>(Address4::loopback(), TestServer::TlsScript([&](TlsWs& ws) { read_close(ws); }));
    } else {
      server = std::make_unique<TestServer>(
          Address4::loopback(), TestServer::Script([&](websocket::stream<beast::tcp_stream>& ws) { read_close(ws); }));
    }
    auto clock = std::make_shared<clock::ManualClock>();
    auto ws =
        run(client(certs().ca_pem, clock)->connect({.tls = c.tls, .host = "127.0.0.1", .port = server->port()}, 10s));
    ASSERT_TRUE(ws.ok()) << ws.error_text();
    auto closing = rt.spawn((*ws)->send_close(c.code, 2s));
    // 0x88 is a final frame with the Close opcode; the second byte is the mask bit plus the
    // payload length. Code 4000 is 0x0FA0, sent high byte first, so the expected bytes are 88 82
    // 0F A0; without a code they are 88 80.
    std::string expected = {static_cast<char>(0x88), static_cast<char>(0x80 | (c.code ? 2 : 0))};
    if (c.code) expected += {static_cast<char>(*c.code >> 8), static_cast<char>(*c.code & 0xff)};
    EXPECT_EQ(frame.get_future().get(), expected);
    auto closed = closing.wait_for(20s);
    EXPECT_TRUE(closed.has_value()) << "the close waits for an answer";
    if (!closed) {  // lets the wait end at its limit
      clock->advance(2s);
      closed = closing.wait_for(20s);
    }
    ASSERT_TRUE(closed.has_value());
    ASSERT_TRUE(closed->ok());
    EXPECT_TRUE(closed->value().ok()) << closed->value().error_text();
    EXPECT_EQ(describe(run((*ws)->receive())), "error: WebSocket connection ended");
  }
}

TEST_F(SystemWebSocketTest, ASendToAServerThatStopsReadingEndsAtItsLimitAndTheConnectionWithIt) {
  std::unique_ptr<TestServer> server;
  // The script reads the server pointer, which is still empty during construction. That works
  // because it runs after a client connects, and the connect comes after this assignment.
  server = std::make_unique<TestServer>(Address4::loopback(),
                                        [&](websocket::stream<beast::tcp_stream>&) { server->hold(); });
  auto ws = run(client()->connect({.tls = false, .host = "127.0.0.1", .port = server->port()}, 10s));
  ASSERT_TRUE(ws.ok()) << ws.error_text();
  const std::string message(524'288, 'x');
  Status last;
  // Sends succeed while socket buffers have room, then one stalls and hits its 500 ms limit. The
  // loop gives up after 1000 messages, about 500 MiB.
  for (int i = 0; i < 1000 && last.ok(); ++i) last = run((*ws)->send_text(message, 500ms));  // buffers fill first
  EXPECT_EQ(last.error(), err("deadline has elapsed", ErrorKind::TimedOut));
  // A timed-out send may have written part of a frame, after which no further frame could be told
  // apart, so the connection must count as ended.
  EXPECT_EQ(run((*ws)->send_text("x", 2s)).error_text(), kConnectionEnded);
}

}  // namespace
}  // namespace gw::net
