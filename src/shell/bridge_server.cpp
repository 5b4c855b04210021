#include "shell/bridge_server.h"

#include <sys/random.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <cstring>
#include <deque>

#include <fmt/format.h>
#include "base/log.h"

#include "shell/page_scripts.h"

namespace gw::shell {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

constexpr std::string_view kServerName = "gigwarden";
constexpr std::string_view kWindowOnlyText = "window operations need the desktop window";

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size() || a.empty()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s, bool plus_is_space = true) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else if (s[i] == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

std::optional<std::string> query_param(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    auto amp = query.find('&');
    auto part = query.substr(0, amp);
    auto eq = part.find('=');
    if (percent_decode(part.substr(0, eq)) == name)
      return eq == std::string_view::npos ? std::string() : percent_decode(part.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::optional<std::string> cookie_value(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    auto semi = header.find(';');
    auto part = header.substr(0, semi);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    auto eq = part.find('=');
    if (eq != std::string_view::npos && part.substr(0, eq) == name) return std::string(part.substr(eq + 1));
    if (semi == std::string_view::npos) break;
    header.remove_prefix(semi + 1);
  }
  return std::nullopt;
}

// Puts the bridge's script first in <head>: it must define the IPC object before any module runs,
// and the policy forbids an inline script.
std::string inject_ipc_script(std::string_view html) {
  const std::string tag = "<script src=\"" + std::string(kBridgeIpcPath) + "\"></script>";
  std::string out(html);
  auto head = out.find("<head>");
  if (head == std::string::npos) return tag + out;
  out.insert(head + 6, tag);
  return out;
}

class Connection {
 public:
  virtual ~Connection() = default;
  virtual void close() = 0;
};

}  // namespace

Result<std::string> random_token() {
  unsigned char bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(fmt::format("{} (os error {})", std::strerror(errno), errno));
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

struct BridgeServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(net::io_context& io_, std::shared_ptr<Hub> hub_, const Context& context, BridgeSettings s)
      : io(io_), hub(std::move(hub_)), settings(std::move(s)), assets(context.assets),
        policy(context.csp), page("/" + context.window.page), acceptor(io_) {}

  net::io_context& io;
  std::shared_ptr<Hub> hub;
  BridgeSettings settings;
  AssetTable assets;
  ContentSecurityPolicy policy;
  std::string page;
  tcp::acceptor acceptor;

  std::uint16_t port = 0;
  std::string origin;       // http://127.0.0.1:PORT
  std::string host;         // 127.0.0.1:PORT
  std::string cookie_name;  // per port: cookies do not tell ports apart
  std::string csp;
  std::string index_html;
  bool stopped = false;
  std::vector<std::weak_ptr<Connection>> connections;

  void track(const std::shared_ptr<Connection>& c) {
    std::erase_if(connections, [](const auto& w) { return w.expired(); });
    connections.push_back(c);
  }

  void accept();

  template <class Body>
  void decorate(http::response<Body>& res) const {
    res.set(http::field::server, kServerName);
    res.set("Content-Security-Policy", csp);
    res.set("X-Content-Type-Options", "nosniff");
    // The page address holds the token; it must not travel to other sites.
    res.set("Referrer-Policy", "no-referrer");
    res.set(http::field::cache_control, "no-store");
  }
};

namespace {

using ImplPtr = std::shared_ptr<BridgeServer::Impl>;

class WsSession final : public PageLink, public Connection, public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(ImplPtr impl, tcp::socket socket) : impl_(std::move(impl)), ws_(std::move(socket)) {}

  void run(http::request<http::string_body> req) {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, kServerName); }));
    ws_.read_message_max(impl_->settings.max_message_bytes);
    ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->impl_->hub->attach(self);
      self->read();
    });
  }

  void send(std::string frame) override {
    net::post(ws_.get_executor(), [self = shared_from_this(), f = std::move(frame)]() mutable {
      self->enqueue(std::move(f));
    });
  }

  void close() override {
    closed_ = true;
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close();
  }

 private:
  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->closed_ = true;
        return;
      }
      if (self->ws_.got_text()) self->on_frame(beast::buffers_to_string(self->buffer_.data()));
      self->buffer_.consume(self->buffer_.size());
      self->read();
    });
  }

  void on_frame(const std::string& text) {
    auto parsed = parse_page_message(text);
    if (auto* bad = std::get_if<PageMessageError>(&parsed)) {
      gw::log::warn("shell", "bridge: {}", bad->text);
      if (bad->id) enqueue(answer_frame(*bad->id, {false, bad->text}));
      return;
    }
    auto& message = std::get<PageMessage>(parsed);
    if (!message.op.empty()) {
      enqueue(answer_frame(message.id, {false, std::string(kWindowOnlyText)}));
      return;
    }
    impl_->hub->invoke(std::move(message), shared_from_this());
  }

  void enqueue(std::string frame) {
    if (closed_) return;
    queued_ += frame.size();
    if (queued_ > impl_->settings.max_queued_bytes) {
      gw::log::error("shell", "bridge: a page stopped reading its messages; closing its connection");
      close();
      return;
    }
    out_.push_back(std::move(frame));
    if (out_.size() == 1) write();
  }

  void write() {
    ws_.text(true);
    ws_.async_write(net::buffer(out_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->closed_ = true;
        self->out_.clear();
        return;
      }
      self->queued_ -= self->out_.front().size();
      self->out_.pop_front();
      if (!self->out_.empty()) self->write();
    });
  }

  ImplPtr impl_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  std::deque<std::string> out_;
  std::size_t queued_ = 0;
  bool closed_ = false;
};

class HttpSession final : public Connection, public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(ImplPtr impl, tcp::socket socket) : impl_(std::move(impl)), stream_(std::move(socket)) {}

  void start() { read_header(); }

  void close() override {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

 private:
  using Request = http::request<http::string_body>;

  void read_header() {
    parser_.emplace();
    parser_->body_limit(impl_->settings.max_message_bytes);
    stream_.expires_after(impl_->settings.idle_timeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (!ec) self->on_header();
                            });
  }

  bool authority_ok(const Request& req) const {
    if (req[http::field::host] != impl_->host) return false;  // also refuses rebound host names
    auto origin = req.find(http::field::origin);
    return origin == req.end() || origin->value() == impl_->origin;
  }

  bool token_ok(const Request& req, std::optional<std::string> from_query) const {
    if (from_query && same_secret(*from_query, impl_->settings.token)) return true;
    auto cookies = req.find(http::field::cookie);
    if (cookies == req.end()) return false;
    auto c = cookie_value(cookies->value(), impl_->cookie_name);
    return c && same_secret(*c, impl_->settings.token);
  }

  void on_header() {
    const Request& req = parser_->get();
    std::string_view target = req.target();
    auto qmark = target.find('?');
    std::string_view path = target.substr(0, qmark);
    std::string_view query = qmark == std::string_view::npos ? std::string_view() : target.substr(qmark + 1);

    if (!authority_ok(req)) return refuse();

    if (path == "/bridge") {
      if (!token_ok(req, query_param(query, "token"))) return refuse();
      if (!websocket::is_upgrade(req) || !parser_->is_done()) return plain(http::status::bad_request, "expected a WebSocket upgrade");
      auto ws = std::make_shared<WsSession>(impl_, stream_.release_socket());
      impl_->track(ws);
      ws->run(parser_->release());
      return;
    }

    if (path == "/invoke") {
      auto auth = req.find(http::field::authorization);
      std::string_view value = auth == req.end() ? std::string_view() : std::string_view(auth->value());
      constexpr std::string_view bearer = "Bearer ";
      if (!value.starts_with(bearer) || !same_secret(value.substr(bearer.size()), impl_->settings.token))
        return refuse();
      if (req.method() != http::verb::post) return plain(http::status::method_not_allowed, "use POST");
      http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec == http::error::body_limit) return self->plain(http::status::payload_too_large, "request too large");
        if (!ec) self->on_invoke();
      });
      return;
    }

    auto query_token = query_param(query, "token");
    if (!token_ok(req, query_token)) return refuse();
    if (req.method() != http::verb::get && req.method() != http::verb::head)
      return plain(http::status::method_not_allowed, "use GET");
    if (!parser_->is_done()) return plain(http::status::bad_request, "unexpected request body");
    serve_file(path, query_token.has_value());
  }

  void on_invoke() {
    stream_.expires_never();  // commands may take long
    auto parsed = parse_page_message(parser_->get().body(), /*require_id=*/false);
    if (auto* bad = std::get_if<PageMessageError>(&parsed)) return answer_json({false, bad->text}, http::status::bad_request);
    auto& message = std::get<PageMessage>(parsed);
    if (!message.op.empty()) return answer_json({false, std::string(kWindowOnlyText)}, http::status::ok);
    // The connection waits for its answer; every invocation is answered, if only by being dropped.
    auto executor = stream_.get_executor();
    auto responder = [self = shared_from_this(), executor](Answer a) {
      net::post(executor, [self, a = std::move(a)]() mutable { self->answer_json(std::move(a), http::status::ok); });
    };
    // A request has no page to carry progress messages back to: channels report the page as gone.
    impl_->hub->submit(Invocation::create(std::move(message.cmd), std::move(message.args), std::move(responder),
                                          {}, impl_->hub->handle()));
  }

  void answer_json(Answer a, http::status status) {
    std::string body = a.ok ? R"({"ok":)" + a.text + "}" : R"({"error":)" + json_string(a.text) + "}";
    http::response<http::string_body> res{status, 11};
    impl_->decorate(res);
    res.set(http::field::content_type, "application/json");
    res.keep_alive(parser_->get().keep_alive());
    res.body() = std::move(body);
    res.prepare_payload();
    send(std::move(res));
  }

  void serve_file(std::string_view path, bool first_load) {
    const Request& req = parser_->get();
    const bool head = req.method() == http::verb::head;
    std::string_view type;
    std::string_view bytes;
    std::string owned;
    if (path == kBridgeIpcPath) {
      type = "text/javascript; charset=utf-8";
      bytes = kBridgeIpcScript;
    } else if (path == "/" || path == impl_->page) {
      type = "text/html; charset=utf-8";
      bytes = impl_->index_html;
    } else if (const Asset* a = find_asset(impl_->assets, percent_decode(path, false))) {
      type = a->content_type;
      bytes = {reinterpret_cast<const char*>(a->bytes.data()), a->bytes.size()};
    } else {
      return plain(http::status::not_found, "not found");
    }
    http::response<http::span_body<const char>> res{http::status::ok, req.version()};
    impl_->decorate(res);
    res.set(http::field::content_type, type);
    if (first_load)
      res.set(http::field::set_cookie,
              impl_->cookie_name + "=" + impl_->settings.token + "; Path=/; HttpOnly; SameSite=Strict");
    res.keep_alive(req.keep_alive());
    if (head) {
      res.content_length(bytes.size());
    } else {
      res.body() = {bytes.data(), bytes.size()};
      res.prepare_payload();
    }
    send(std::move(res));
  }

  // 403 runs nothing and reads nothing more: the connection closes after the answer.
  void refuse() { plain(http::status::forbidden, "forbidden", /*close=*/true); }

  void plain(http::status status, std::string_view text, bool close = true) {
    http::response<http::string_body> res{status, 11};
    impl_->decorate(res);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.keep_alive(!close);
    res.body() = std::string(text);
    res.prepare_payload();
    send(std::move(res));
  }

  template <class Body>
  void send(http::response<Body>&& response) {
    auto res = std::make_shared<http::response<Body>>(std::move(response));
    stream_.expires_after(impl_->settings.idle_timeout);
    http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
      if (ec || res->need_eof()) {
        beast::error_code ignored;
        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        return;
      }
      self->read_header();
    });
  }

  ImplPtr impl_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

}  // namespace

void BridgeServer::Impl::accept() {
  acceptor.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
    if (self->stopped) return;
    if (!ec) {
      auto session = std::make_shared<HttpSession>(self, std::move(socket));
      self->track(session);
      session->start();
    }
    self->accept();
  });
}

BridgeServer::BridgeServer(net::io_context& io, std::shared_ptr<Hub> hub, const Context& context,
                           BridgeSettings settings)
    : impl_(std::make_shared<Impl>(io, std::move(hub), context, std::move(settings))) {}

BridgeServer::~BridgeServer() = default;

Result<std::uint16_t> BridgeServer::start() {
  auto& s = *impl_;
  if (s.settings.token.empty()) {
    GW_TRY(std::string token, random_token());
    s.settings.token = std::move(token);
  }
  beast::error_code ec;
  auto address = net::ip::make_address(s.settings.address, ec);
  if (ec) return err("invalid bridge address " + s.settings.address);
  tcp::endpoint endpoint(address, s.settings.port);
  s.acceptor.open(endpoint.protocol(), ec);
  if (!ec) s.acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) s.acceptor.bind(endpoint, ec);
  if (!ec) s.acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return err(fmt::format("cannot listen on {}:{}: {}", s.settings.address, s.settings.port, ec.message()));
  s.port = s.acceptor.local_endpoint().port();
  s.host = fmt::format("{}:{}", s.settings.address, s.port);
  s.origin = "http://" + s.host;
  s.cookie_name = fmt::format("gigwarden_token_{}", s.port);
  s.csp = s.policy.render(s.origin, s.origin + " ws://" + s.host);
  const Asset* index = find_asset(s.assets, s.page);
  if (!index) return err("the embedded front end has no " + s.page);
  s.index_html = inject_ipc_script({reinterpret_cast<const char*>(index->bytes.data()), index->bytes.size()});
  s.accept();
  return s.port;
}

void BridgeServer::stop() {
  auto& s = *impl_;
  s.stopped = true;
  beast::error_code ec;
  s.acceptor.close(ec);
  for (auto& w : s.connections)
    if (auto c = w.lock()) c->close();
  s.connections.clear();
}

std::uint16_t BridgeServer::port() const { return impl_->port; }
const std::string& BridgeServer::token() const { return impl_->settings.token; }
std::string BridgeServer::origin() const { return impl_->origin; }
std::string BridgeServer::page_url() const { return impl_->origin + "/?token=" + impl_->settings.token; }

}  // namespace gw::shell
