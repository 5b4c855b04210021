#include "shell/bridge_server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

// Large blocks made or freed on one watched thread, seen through the sanitizers' allocator hooks (the unit
// tests always run under one).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define GW_ALLOCATOR_HOOKS 1
#include <sanitizer/allocator_interface.h>
#endif
namespace large_blocks {
constexpr std::size_t kLarge = 1u << 20;
std::atomic<std::thread::id> watched{};
std::atomic<std::size_t> made{0};
std::atomic<std::size_t> freed{0};
bool on_watched() { return std::this_thread::get_id() == watched.load(std::memory_order_relaxed); }
#ifdef GW_ALLOCATOR_HOOKS
void on_malloc(const volatile void*, std::size_t n) {
  if (n >= kLarge && on_watched()) made += n;
}
void on_free(const volatile void* p) {
  if (!p || !on_watched()) return;
  const std::size_t n = __sanitizer_get_allocated_size(const_cast<const void*>(p));
  if (n >= kLarge) freed += n;
}
#endif
// False where no hooks can be installed.
bool watch(std::thread::id thread) {
#ifdef GW_ALLOCATOR_HOOKS
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
  watched = thread;
  return installed;
#else
  (void)thread;
  return false;
#endif
}
}  // namespace large_blocks

namespace gw::shell {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using nlohmann::json;

constexpr std::string_view kIndex = "<!doctype html><html><head><title>t</title></head><body>page</body></html>";
constexpr std::string_view kScript = "export const x = 1;";

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

const Asset kFiles[] = {
    {"/index.html", "text/html; charset=utf-8", bytes_of(kIndex)},
    {"/assets/index-1a2b.js", "text/javascript; charset=utf-8", bytes_of(kScript)},
};

// A loopback bridge on a free port with a handler that counts what reaches it.
class BridgeTest : public ::testing::Test {
 protected:
  virtual BridgeSettings settings() const { return {}; }

  void SetUp() override {
    auto context = generate_context(kFiles);
    ASSERT_TRUE(context.ok()) << context.error_text();
    context_ = std::move(context).value();
    context_.web_service = "https://standin.test/api";
    hub_ = std::make_shared<Hub>();
    hub_->set_handler([this](std::shared_ptr<Invocation> inv) {
      ++handling_;
      const bool handled = handle(std::move(inv));
      --handling_;
      return handled;
    });
    server_ = std::make_unique<BridgeServer>(io_, hub_, context_, settings());
    auto port = server_->start();
    ASSERT_TRUE(port.ok()) << port.error_text();
    port_ = *port;
    io_thread_ = std::thread([this] { io_.run(); });
  }

  void TearDown() override {
    open_gate();
    {
      std::lock_guard lock(mu_);
      held_.clear();
      made_.clear();
    }
    net::post(io_, [this] { server_->stop(); });
    work_.reset();
    io_.stop();
    io_thread_.join();
    // A command still answering holds its page, whose stream belongs to io_: it must end before io_ does.
    hub_->stop();
    for (int i = 0; i < 500 && handling_ > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  bool handle(std::shared_ptr<Invocation> inv) {
    ++invoked_;
    const auto& name = inv->command();
    if (name == "echo") {
      inv->resolve(inv->args().dump());
    } else if (name == "size") {
      inv->resolve(std::to_string(inv->has_bytes() ? inv->bytes().size() : 0));
    } else if (name == "fail") {
      inv->reject("файл проекта превышает 32 МБ");
    } else if (name == "progress") {
      auto channel = inv->channel(inv->args()["onProgress"]);
      for (int i = 1; i <= 3; ++i) channel->send_json(json{{"sentBytes", i}});
      inv->resolve("null");
    } else if (name == "later") {
      std::thread([inv] { inv->resolve(R"("done")"); }).detach();  // answered from another thread
    } else if (name == "gate") {  // holds the command thread until the test opens the gate
      gate_entered_ = true;
      std::unique_lock lock(mu_);
      gate_cv_.wait(lock, [&] { return gate_open_; });
      inv->resolve("null");
    } else if (name == "big") {  // a command that changes nothing and answers 128 KiB
      if (inv->drop_if_abandoned())
        ++abandoned_;
      else
        inv->resolve("\"" + std::string(128u << 10, 'x') + "\"");
      ++bigs_;
    } else if (name == "make") {  // makes a 256 KiB answer, holding room for it first, and keeps it unsent
      if (!inv->hold_answer_room(256u << 10)) {
        ++refused_;
        return true;
      }
      std::lock_guard lock(mu_);
      made_.push_back(std::move(inv));
    } else if (name == "hold") {  // kept unanswered for the test to look at
      std::lock_guard lock(mu_);
      held_.push_back(std::move(inv));
    } else if (name == "drop") {
      // taken and forgotten
    } else if (name == "broadcast") {
      inv->app().emit("local-session-event", inv->args()["payload"].dump());
      inv->resolve("null");
    } else {
      return false;
    }
    return true;
  }

  void open_gate() {
    std::lock_guard lock(mu_);
    gate_open_ = true;
    gate_cv_.notify_all();
  }
  std::vector<std::shared_ptr<Invocation>> held() {
    std::lock_guard lock(mu_);
    return held_;
  }
  // Generous: the sanitizer builds are many times slower.
  static bool wait_for(const std::function<bool()>& done) {
    for (int i = 0; i < 12000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string origin() const { return "http://" + host(); }
  const std::string& token() const { return server_->token(); }

  http::response<http::string_body> request(http::verb verb, const std::string& target,
                                            std::vector<std::pair<std::string, std::string>> headers = {},
                                            std::string body = {}, std::string host_header = {}) {
    tcp::socket socket = connect_raw();
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, host_header.empty() ? host() : host_header);
    for (auto& [k, v] : headers) req.set(k, v);
    if (!body.empty()) {
      req.body() = std::move(body);
      req.prepare_payload();
    }
    return exchange(socket, req);
  }

  // A connection that has sent nothing yet.
  tcp::socket connect_raw() {
    tcp::socket socket(client_io_);
    socket.connect({net::ip::make_address("127.0.0.1"), port_});
    return socket;
  }

  static http::response<http::string_body> exchange(tcp::socket& socket, http::request<http::string_body>& req) {
    http::write(socket, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    return res;
  }

  // One more request on a connection that has shown the token; it keeps the connection open.
  http::status page_on(tcp::socket& socket) {
    http::request<http::string_body> req{http::verb::get, "/?token=" + token(), 11};
    req.set(http::field::host, host());
    return exchange(socket, req).result();
  }

  // True once the server has closed the connection (end of stream or reset), within a few seconds.
  static bool closed_by_server(tcp::socket& socket) {
    pollfd p{socket.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return false;
    char byte;
    return ::recv(socket.native_handle(), &byte, 1, MSG_DONTWAIT) <= 0;
  }
  // Reads whatever has arrived until the server closes the connection; false when it stays open.
  static bool drained_to_close(tcp::socket& socket) {
    std::vector<char> buf(1 << 16);
    for (;;) {
      pollfd p{socket.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 5000) != 1) return false;
      const ssize_t n = ::recv(socket.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
    }
  }
  // Nothing has arrived on the connection and it is still open.
  static bool quiet(tcp::socket& socket) {
    pollfd p{socket.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

  http::response<http::string_body> invoke(const json& body,
                                           std::vector<std::pair<std::string, std::string>> extra = {}) {
    extra.emplace_back("Authorization", "Bearer " + token());
    return request(http::verb::post, "/invoke", std::move(extra), body.dump());
  }

  struct Page {
    net::io_context io;
    websocket::stream<tcp::socket> ws{io};
    json next() {
      beast::flat_buffer buffer;
      ws.read(buffer);
      return json::parse(beast::buffers_to_string(buffer.data()));
    }
    void send(const json& j) { ws.write(net::buffer(j.dump())); }
  };

  // Throws when the handshake is refused.
  std::unique_ptr<Page> open_page(const std::string& target, const std::string& page_origin) {
    auto page = std::make_unique<Page>();
    page->ws.next_layer().connect({net::ip::make_address("127.0.0.1"), port_});
    page->ws.set_option(websocket::stream_base::decorator(
        [page_origin](websocket::request_type& req) { req.set(http::field::origin, page_origin); }));
    page->ws.handshake(host(), target);
    page->ws.text(true);
    return page;
  }

  net::io_context client_io_;
  net::io_context io_;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_{io_.get_executor()};
  Context context_;
  std::shared_ptr<Hub> hub_;
  std::unique_ptr<BridgeServer> server_;
  std::thread io_thread_;
  std::uint16_t port_ = 0;
  std::atomic<int> invoked_{0};
  std::atomic<int> handling_{0};
  std::mutex mu_;
  std::condition_variable gate_cv_;
  bool gate_open_ = false;
  std::atomic<bool> gate_entered_{false};
  std::atomic<int> bigs_{0};
  std::atomic<int> abandoned_{0};
  std::atomic<int> refused_{0};
  std::vector<std::shared_ptr<Invocation>> held_;
  std::vector<std::shared_ptr<Invocation>> made_;
};

TEST_F(BridgeTest, RefusesEveryRequestWithoutTheTokenOrFromAnotherOriginAndRunsNothing) {
  const std::string bearer = "Bearer " + token();
  const std::string wrong = std::string(token().size(), '0');
  const json call = {{"cmd", "echo"}, {"args", {{"a", 1}}}};
  struct Case {
    const char* what;
    http::verb verb;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string host = {};
  };
  const Case cases[] = {
      {"invoke without token", http::verb::post, "/invoke", {}},
      {"invoke with wrong token", http::verb::post, "/invoke", {{"Authorization", "Bearer " + wrong}}},
      {"invoke with token in query only", http::verb::post, "/invoke?token=" + token(), {}},
      {"invoke from another origin",
       http::verb::post,
       "/invoke",
       {{"Authorization", bearer}, {"Origin", "http://evil.example"}}},
      {"invoke from an opaque origin", http::verb::post, "/invoke", {{"Authorization", bearer}, {"Origin", "null"}}},
      {"invoke through a rebound host name",
       http::verb::post,
       "/invoke",
       {{"Authorization", bearer}},
       "evil.example:80"},
      {"page without token", http::verb::get, "/", {}},
      {"page with wrong token", http::verb::get, "/?token=" + wrong, {}},
      {"file with wrong cookie",
       http::verb::get,
       "/assets/index-1a2b.js",
       {{"Cookie", "gigwarden_token_" + std::to_string(port_) + "=" + wrong}}},
      {"page from another origin",
       http::verb::get,
       "/?token=" + token(),
       {{"Origin", "http://localhost:" + std::to_string(port_)}}},
  };
  for (const auto& c : cases) {
    auto res = request(c.verb, c.target, c.headers, c.verb == http::verb::post ? call.dump() : "", c.host);
    EXPECT_EQ(res.result(), http::status::forbidden) << c.what;
  }

  EXPECT_THROW(open_page("/bridge", origin()), boost::system::system_error);
  EXPECT_THROW(open_page("/bridge?token=" + wrong, origin()), boost::system::system_error);
  EXPECT_THROW(open_page("/bridge?token=" + token(), "http://evil.example"), boost::system::system_error);

  EXPECT_EQ(invoked_, 0);
}

TEST_F(BridgeTest, InvokeAnswersOkOrError) {
  struct Case {
    json body;
    json answer;
  };
  const Case cases[] = {
      {{{"cmd", "echo"}, {"args", {{"path", "a b"}, {"n", 2.5}}}}, {{"ok", {{"path", "a b"}, {"n", 2.5}}}}},
      {{{"cmd", "echo"}}, {{"ok", json::object()}}},
      {{{"cmd", "fail"}, {"args", json::object()}}, {{"error", "файл проекта превышает 32 МБ"}}},
      {{{"cmd", "audio_clockx"}, {"args", json::object()}}, {{"error", "Command audio_clockx not found"}}},
      {{{"cmd", "later"}}, {{"ok", "done"}}},
      {{{"cmd", "drop"}}, {{"error", "internal error: command drop ended without an answer"}}},
      {{{"cmd", "size"}, {"bytes", "AAEC"}}, {{"ok", 3}}},
      {{{"cmd", "progress"}, {"args", {{"onProgress", {{"__channel", 1}}}}}}, {{"ok", nullptr}}},
  };
  for (const auto& c : cases) {
    auto res = invoke(c.body, {{"Origin", origin()}});
    EXPECT_EQ(res.result(), http::status::ok) << c.body;
    EXPECT_EQ(json::parse(res.body()), c.answer) << c.body;
    EXPECT_EQ(res[http::field::content_type], "application/json");
  }
  auto malformed = request(http::verb::post, "/invoke", {{"Authorization", "Bearer " + token()}}, "{\"args\":{}}");
  EXPECT_EQ(malformed.result(), http::status::bad_request);
  EXPECT_EQ(json::parse(malformed.body()), json({{"error", "invalid message: missing cmd"}}));
}

TEST_F(BridgeTest, ServesThePageWithItsScriptPolicyAndACookieForItsFiles) {
  auto page = request(http::verb::get, "/?token=" + token() + "&share=abc");
  ASSERT_EQ(page.result(), http::status::ok);
  EXPECT_EQ(page[http::field::content_type], "text/html; charset=utf-8");
  EXPECT_NE(page.body().find("<head><script src=\"/__gigwarden/ipc.js\"></script><title>"), std::string::npos);
  const std::string csp(page["Content-Security-Policy"]);
  EXPECT_EQ(
      csp.rfind("default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' " + origin(),
                0),
      0u)
      << csp;
  EXPECT_NE(csp.find("connect-src 'self' " + origin() + " ws://" + host() + " http://localhost:5173"),
            std::string::npos)
      << csp;
  EXPECT_EQ(page["Referrer-Policy"], "no-referrer");

  const std::string set_cookie(page[http::field::set_cookie]);
  ASSERT_EQ(set_cookie.rfind("gigwarden_token_" + std::to_string(port_) + "=" + token() + ";", 0), 0u) << set_cookie;
  EXPECT_NE(set_cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(set_cookie.find("SameSite=Strict"), std::string::npos);
  const std::string cookie = set_cookie.substr(0, set_cookie.find(';'));

  auto script =
      request(http::verb::get, "/assets/index-1a2b.js", {{"Cookie", "other=1; " + cookie}, {"Origin", origin()}});
  ASSERT_EQ(script.result(), http::status::ok);
  EXPECT_EQ(script.body(), kScript);
  EXPECT_EQ(script[http::field::content_type], "text/javascript; charset=utf-8");

  auto ipc = request(http::verb::get, "/__gigwarden/ipc.js", {{"Cookie", cookie}});
  EXPECT_EQ(ipc.result(), http::status::ok);
  EXPECT_NE(ipc.body().find("__GIGWARDEN_IPC__"), std::string::npos);
  EXPECT_NE(ipc.body().find(R"(webService: "https://standin.test/api",)"), std::string::npos);

  EXPECT_EQ(request(http::verb::get, "/assets/missing.js", {{"Cookie", cookie}}).result(), http::status::not_found);
  EXPECT_EQ(request(http::verb::get, "/assets/index-1a2b.js").result(), http::status::forbidden);
}

TEST_F(BridgeTest, WebSocketPagesGetTheirAnswersProgressAndEveryEvent) {
  auto a = open_page("/bridge?token=" + token(), origin());
  auto b = open_page("/bridge?token=" + token(), origin());

  a->send({{"id", 1}, {"cmd", "progress"}, {"args", {{"onProgress", {{"__channel", 4}}}}}});
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(a->next(), json({{"channel", 4}, {"message", {{"sentBytes", i}}}}));
  EXPECT_EQ(a->next(), json({{"id", 1}, {"ok", nullptr}}));

  a->send({{"id", 2}, {"cmd", "native_bluetooth_open"}, {"args", json::object()}});
  EXPECT_EQ(a->next(), json({{"id", 2}, {"error", "Command native_bluetooth_open not found"}}));
  a->send({{"id", 3}, {"op", "window:set_size"}, {"args", {{"width", 800}}}});
  EXPECT_EQ(a->next(), json({{"id", 3}, {"error", "window operations need the desktop window"}}));
  // The protect operation is the shell's own, beside the commands, and pages of the bridge reach it too.
  a->send({{"id", 5}, {"op", "secret:protect"}, {"args", {{"text", "t"}}}});
  EXPECT_EQ(a->next(), json({{"id", 5}, {"error", "protected texts are not available here"}}));
  a->send({{"id", 4}, {"cmd", 5}});
  EXPECT_EQ(a->next(), json({{"id", 4}, {"error", "invalid message: missing cmd"}}));

  b->send({{"id", 1}, {"cmd", "broadcast"}, {"args", {{"payload", {{"operation", 7}}}}}});
  const json event = {{"event", "local-session-event"}, {"payload", {{"operation", 7}}}};
  EXPECT_EQ(b->next(), event);
  EXPECT_EQ(b->next(), json({{"id", 1}, {"ok", nullptr}}));
  EXPECT_EQ(a->next(), event);

  b->send({{"id", 9}, {"cmd", "drop"}});
  EXPECT_EQ(b->next(), json({{"id", 9}, {"error", "internal error: command drop ended without an answer"}}));
  b->send({{"id", 10}, {"cmd", "echo"}, {"args", {{"x", 1}}}});
  EXPECT_EQ(b->next(), json({{"id", 10}, {"ok", {{"x", 1}}}}));  // nothing else arrived in between
}

// That thread serves every connection: copying a large answer or giving its memory back takes it
// milliseconds, during which nobody else is served.
TEST_F(BridgeTest, TheIOThreadNeitherCopiesNorLetsGoOfALargeAnswer) {
  const std::string text = "\"" + std::string(2u << 20, 'x') + "\"";
  if (!large_blocks::watch(io_thread_.get_id())) GTEST_SKIP() << "no allocator hooks in this build";

  tcp::socket request = connect_raw();
  http::request<http::string_body> req{http::verb::post, "/invoke", 11};
  req.set(http::field::host, host());
  req.set(http::field::authorization, "Bearer " + token());
  req.body() = json({{"cmd", "hold"}}).dump();
  req.prepare_payload();
  http::write(request, req);
  ASSERT_TRUE(wait_for([&] { return held().size() == 1; }));
  held()[0]->resolve(text);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> res;
  res.body_limit(boost::none);
  http::read(request, buffer, res);
  EXPECT_EQ(res.get().body().size(), text.size() + 7);

  auto page = open_page("/bridge?token=" + token(), origin());
  page->send({{"id", 1}, {"cmd", "hold"}});
  ASSERT_TRUE(wait_for([&] { return held().size() == 2; }));
  held()[1]->resolve(text);
  EXPECT_EQ(page->next()["ok"].get_ref<const std::string&>().size(), text.size() - 2);

  // What the writes' ends let go of has been let go of once a job posted after them has run.
  for (int round = 0; round < 2; ++round) {
    std::promise<void> passed;
    net::post(io_, [&] { passed.set_value(); });
    passed.get_future().wait();
  }
  large_blocks::watch({});
  EXPECT_EQ(large_blocks::made, 0u);
  EXPECT_EQ(large_blocks::freed, 0u);
}

// Under the same limits every request is judged the same way, whatever its size.
class BridgeLimits : public BridgeTest {
 protected:
  BridgeSettings settings() const override {
    BridgeSettings s;
    s.max_message_bytes = 4096;
    s.max_message_values = 100;
    s.max_unauthenticated = 4;
    return s;
  }
  static std::string many_values(int n, std::string_view id = {}) {
    std::string text = "{" + std::string(id) + R"("cmd":"echo","args":{"a":[)";
    for (int i = 0; i < n; ++i) text += i ? ",0" : "0";
    return text + "]}}";
  }
};

TEST_F(BridgeLimits, OversizedOrAmbiguousRequestsGetTheirStatusAndRunNothing) {
  struct Case {
    const char* what;
    std::function<void(http::request<http::string_body>&)> shape;
    http::status status;
    std::string body;
  };
  const auto post = [&](std::string body) {
    return [body](http::request<http::string_body>& req) {
      req.method(http::verb::post);
      req.body() = body;
      req.prepare_payload();
    };
  };
  const Case cases[] = {
      {"a body past the limit", post(std::string(5000, ' ')), http::status::payload_too_large, "request too large"},
      {"a chunked body past the limit",
       [&](auto& req) {
         post(std::string(5000, ' '))(req);
         req.chunked(true);
       },
       http::status::payload_too_large, "request too large"},
      {"a body of too many values", post(many_values(150)), http::status::payload_too_large, "request too large"},
      {"two Host headers",
       [&](auto& req) {
         post(many_values(1))(req);
         req.insert(http::field::host, "evil.example:80");
       },
       http::status::bad_request, "more than one Host header"},
  };
  for (const Case& c : cases) {
    tcp::socket socket = connect_raw();
    http::request<http::string_body> req{http::verb::post, "/invoke", 11};
    req.set(http::field::host, host());
    req.set(http::field::authorization, "Bearer " + token());
    c.shape(req);
    auto res = exchange(socket, req);
    EXPECT_EQ(res.result(), c.status) << c.what;
    EXPECT_EQ(res.body(), c.body) << c.what;
    EXPECT_TRUE(closed_by_server(socket)) << c.what;
  }
  EXPECT_EQ(invoked_, 0);

  // Within the limits the same request runs; a page's message past them is answered by its id.
  EXPECT_EQ(json::parse(invoke(json::parse(many_values(90))).body()),
            json({{"ok", {{"a", json(std::vector<int>(90))}}}}));
  auto page = open_page("/bridge?token=" + token(), origin());
  page->ws.write(net::buffer(many_values(150, R"("id":7,)")));
  EXPECT_EQ(page->next(), json({{"id", 7}, {"error", "invalid message: too many values"}}));
  page->send({{"id", 8}, {"cmd", "echo"}, {"args", {{"x", 1}}}});
  EXPECT_EQ(page->next(), json({{"id", 8}, {"ok", {{"x", 1}}}}));
}

// Answers count against their page from the moment they are sent: a page that stops reading is cut off
// at the bound, and what it asked after that is abandoned, so commands that only answer are dropped
// before their answers are made.
class BridgeQueueBound : public BridgeTest {
 protected:
  BridgeSettings settings() const override {
    BridgeSettings s;
    s.max_queued_bytes = 1u << 20;
    return s;
  }
};

TEST_F(BridgeQueueBound, APageThatStopsReadingIsCutOffAtTheBoundAndWhatItAskedIsDropped) {
  auto page = open_page("/bridge?token=" + token(), origin());
  page->send({{"id", 0}, {"cmd", "gate"}});
  ASSERT_TRUE(wait_for([&] { return gate_entered_.load(); }));
  // 50 MiB of answers, far more than the system's socket buffers take in, and the page reads none.
  constexpr int kAsked = 400;
  for (int i = 1; i <= kAsked; ++i) page->send({{"id", i}, {"cmd", "big"}});
  ASSERT_TRUE(wait_for([&] { return hub_->queued() == kAsked; }));
  open_gate();
  ASSERT_TRUE(wait_for([&] { return bigs_ == kAsked; }));
  EXPECT_LE(server_->peak_queued_bytes(), settings().max_queued_bytes);
  EXPECT_GT(abandoned_, 0);
  EXPECT_TRUE(drained_to_close(page->ws.next_layer()));
}

// Answers being made count too: however many a page asks at once, what is made for it stays within its
// bound, and once past it nothing more is made for it.
TEST_F(BridgeQueueBound, AnswersCountAgainstTheirPageFromTheMomentTheyAreMade) {
  auto page = open_page("/bridge?token=" + token(), origin());
  constexpr int kAsked = 12;
  for (int i = 1; i <= kAsked; ++i) page->send({{"id", i}, {"cmd", "make"}});
  const auto made = [&] {
    std::lock_guard lock(mu_);
    return made_;
  };
  // The first answer past the bound cuts the page off; whatever it asked after that is refused room.
  EXPECT_TRUE(drained_to_close(page->ws.next_layer()));
  ASSERT_TRUE(wait_for([&] { return refused_ > 0; }));
  EXPECT_EQ(made().size(), settings().max_queued_bytes / (256u << 10));
  EXPECT_LE(server_->peak_queued_bytes(), settings().max_queued_bytes);
  for (const auto& inv : made()) {
    EXPECT_TRUE(inv->abandoned());
    inv->resolve("\"" + std::string((256u << 10) - 2, 'x') + "\"");  // dropped unsent
  }
}

TEST_F(BridgeTest, WhatAPageOrARequestThatHasGoneAskedIsAbandoned) {
  auto stays = open_page("/bridge?token=" + token(), origin());
  auto leaves = open_page("/bridge?token=" + token(), origin());
  stays->send({{"id", 1}, {"cmd", "hold"}});
  leaves->send({{"id", 1}, {"cmd", "hold"}});
  tcp::socket request = connect_raw();
  http::request<http::string_body> req{http::verb::post, "/invoke", 11};
  req.set(http::field::host, host());
  req.set(http::field::authorization, "Bearer " + token());
  req.body() = json({{"cmd", "hold"}}).dump();
  req.prepare_payload();
  http::write(request, req);
  ASSERT_TRUE(wait_for([&] { return held().size() == 3; }));
  for (const auto& inv : held()) EXPECT_FALSE(inv->abandoned());

  // Gone without a word: the page's socket and the request's connection simply close.
  leaves->ws.next_layer().close();
  request.close();
  const auto still_wanted = [&] {
    std::vector<std::shared_ptr<Invocation>> wanted;
    for (const auto& inv : held())
      if (!inv->abandoned()) wanted.push_back(inv);
    return wanted;
  };
  ASSERT_TRUE(wait_for([&] { return still_wanted().size() == 1; }));
  still_wanted().front()->resolve("7");
  EXPECT_EQ(stays->next(), json({{"id", 1}, {"ok", 7}}));
}

TEST_F(BridgeTest, AHugeBodyIsParsedWhileOtherRequestsAreServed) {
  // Malformed only at its very end, so its answer comes the moment its parse is done.
  const std::string body = R"({"cmd":"echo","args":{"s":")" + std::string(16u << 20, 'x') + R"("},)";
  http::request<http::string_body> req{http::verb::post, "/invoke", 11};
  req.set(http::field::host, host());
  req.set(http::field::authorization, "Bearer " + token());
  req.body() = body;
  req.prepare_payload();
  std::ostringstream wire;
  wire << req;
  const std::string bytes = wire.str();

  // All but the last byte, and time for the bridge to take them in; the last byte starts the parse, and a
  // request right behind it must not wait for that parse.
  tcp::socket big = connect_raw();
  net::write(big, net::buffer(bytes.data(), bytes.size() - 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  net::write(big, net::buffer(bytes.data() + bytes.size() - 1, 1));
  EXPECT_EQ(request(http::verb::get, "/?token=" + token()).result(), http::status::ok);
  EXPECT_TRUE(quiet(big)) << "the page was served only after the big body was parsed";

  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(big, buffer, res);
  EXPECT_EQ(res.result(), http::status::bad_request);
  EXPECT_EQ(invoked_, 0);
}

TEST_F(BridgeLimits, HalfOpenConnectionsAreCappedOldestIdleFirst) {
  tcp::socket known = connect_raw();  // shows the token: never counted
  ASSERT_EQ(page_on(known), http::status::ok);
  // Requests on `known`, one after the other, are handled only after what the server had received before.
  const auto settle = [&] {
    for (int i = 0; i < 3; ++i) ASSERT_EQ(page_on(known), http::status::ok);
  };

  tcp::socket busy = connect_raw();  // part of a request has arrived
  net::write(busy, net::buffer(std::string("GET / HTTP/1.1\r\nHost: ") + host() + "\r\n"));
  tcp::socket first = connect_raw();
  tcp::socket second = connect_raw();
  tcp::socket third = connect_raw();
  settle();

  // The cap is reached: a real request still gets in, and the oldest connections that sent nothing go.
  EXPECT_EQ(request(http::verb::get, "/?token=" + token()).result(), http::status::ok);
  tcp::socket fourth = connect_raw();
  tcp::socket fifth = connect_raw();
  settle();
  EXPECT_TRUE(closed_by_server(first));
  EXPECT_TRUE(closed_by_server(second));
  for (tcp::socket* open : {&busy, &third, &fourth, &fifth}) EXPECT_TRUE(quiet(*open));
  EXPECT_EQ(page_on(known), http::status::ok);
}

TEST_F(BridgeTest, RunningOutOfDescriptorsPausesTheListenerInsteadOfSpinning) {
  tcp::socket waiting(client_io_);
  waiting.open(tcp::v4());  // its descriptor exists before they run out
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit none_left = saved;
  none_left.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none_left), 0);
  waiting.connect({net::ip::make_address("127.0.0.1"), port_});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::uint64_t failures = server_->accept_failures();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  EXPECT_GE(failures, 1u);
  EXPECT_LE(failures, 20u) << "one try per pause, not a busy loop";
  // With descriptors back, the connection that waited is served.
  EXPECT_EQ(page_on(waiting), http::status::ok);
}

}  // namespace
}  // namespace gw::shell
