#include "shell/bridge_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <thread>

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
  void SetUp() override {
    auto context = generate_context(kFiles);
    ASSERT_TRUE(context.ok()) << context.error_text();
    context_ = std::move(context).value();
    hub_ = std::make_shared<Hub>();
    hub_->set_handler([this](std::shared_ptr<Invocation> inv) { return handle(std::move(inv)); });
    server_ = std::make_unique<BridgeServer>(io_, hub_, context_, BridgeSettings{});
    auto port = server_->start();
    ASSERT_TRUE(port.ok()) << port.error_text();
    port_ = *port;
    io_thread_ = std::thread([this] { io_.run(); });
  }

  void TearDown() override {
    net::post(io_, [this] { server_->stop(); });
    work_.reset();
    io_.stop();
    io_thread_.join();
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

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string origin() const { return "http://" + host(); }
  const std::string& token() const { return server_->token(); }

  http::response<http::string_body> request(http::verb verb, const std::string& target,
                                            std::vector<std::pair<std::string, std::string>> headers = {},
                                            std::string body = {}, std::string host_header = {}) {
    net::io_context io;
    tcp::socket socket(io);
    socket.connect({net::ip::make_address("127.0.0.1"), port_});
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, host_header.empty() ? host() : host_header);
    for (auto& [k, v] : headers) req.set(k, v);
    if (!body.empty()) {
      req.body() = std::move(body);
      req.prepare_payload();
    }
    http::write(socket, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    return res;
  }

  http::response<http::string_body> invoke(const json& body, std::vector<std::pair<std::string, std::string>> extra = {}) {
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

  net::io_context io_;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_{io_.get_executor()};
  Context context_;
  std::shared_ptr<Hub> hub_;
  std::unique_ptr<BridgeServer> server_;
  std::thread io_thread_;
  std::uint16_t port_ = 0;
  std::atomic<int> invoked_{0};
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
      {"invoke from another origin", http::verb::post, "/invoke", {{"Authorization", bearer}, {"Origin", "http://evil.example"}}},
      {"invoke from an opaque origin", http::verb::post, "/invoke", {{"Authorization", bearer}, {"Origin", "null"}}},
      {"invoke through a rebound host name", http::verb::post, "/invoke", {{"Authorization", bearer}}, "evil.example:80"},
      {"page without token", http::verb::get, "/", {}},
      {"page with wrong token", http::verb::get, "/?token=" + wrong, {}},
      {"file with wrong cookie", http::verb::get, "/assets/index-1a2b.js", {{"Cookie", "gigwarden_token_" + std::to_string(port_) + "=" + wrong}}},
      {"page from another origin", http::verb::get, "/?token=" + token(), {{"Origin", "http://localhost:" + std::to_string(port_)}}},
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
  EXPECT_EQ(csp.rfind("default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' " + origin(), 0), 0u) << csp;
  EXPECT_NE(csp.find("connect-src 'self' " + origin() + " ws://" + host() + " http://localhost:5173"), std::string::npos) << csp;
  EXPECT_EQ(page["Referrer-Policy"], "no-referrer");

  const std::string set_cookie(page[http::field::set_cookie]);
  ASSERT_EQ(set_cookie.rfind("gigwarden_token_" + std::to_string(port_) + "=" + token() + ";", 0), 0u) << set_cookie;
  EXPECT_NE(set_cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(set_cookie.find("SameSite=Strict"), std::string::npos);
  const std::string cookie = set_cookie.substr(0, set_cookie.find(';'));

  auto script = request(http::verb::get, "/assets/index-1a2b.js", {{"Cookie", "other=1; " + cookie}, {"Origin", origin()}});
  ASSERT_EQ(script.result(), http::status::ok);
  EXPECT_EQ(script.body(), kScript);
  EXPECT_EQ(script[http::field::content_type], "text/javascript; charset=utf-8");

  auto ipc = request(http::verb::get, "/__gigwarden/ipc.js", {{"Cookie", cookie}});
  EXPECT_EQ(ipc.result(), http::status::ok);
  EXPECT_NE(ipc.body().find("__GIGWARDEN_IPC__"), std::string::npos);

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

}  // namespace
}  // namespace gw::shell
