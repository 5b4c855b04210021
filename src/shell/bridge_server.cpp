#include "shell/bridge_server.h"

#include <pthread.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include "base/log.h"

#include "shell/page_scripts.h"
#include "shell/secrets.h"

namespace gw::shell {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

constexpr std::string_view kServerName = "gigwarden";
// A response is written this much at a time, so that one connection's large answer never holds the I/O
// thread, which serves every connection, for more than a moment.
constexpr std::size_t kWriteChunk = 64u << 10;
// Blocks this large go back to the system when freed, which takes milliseconds (tens on a busy machine):
// the I/O thread hands them to a thread of their own, unless that thread is this far behind. Past that the
// system gives memory back more slowly than answers are written, and the I/O thread frees them itself, so
// that what waits to be freed stays bounded and the answers slow down to what the system keeps up with.
constexpr std::size_t kLargeBytes = 1u << 20;
constexpr std::size_t kReleaseBacklog = 128u << 20;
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
  // Not yet shown the token: counted against the cap of such connections.
  virtual bool awaiting_token() const { return false; }
  // Nothing of a request has arrived: the first to go when the cap is reached.
  virtual bool idle() const { return true; }
};

// Threads for the bridge's long jobs, kept off its I/O thread: parsing message bodies, letting go of large
// answers. Jobs own what they touch; the threads own only the queue, so the last reference to the server may
// be dropped by a job without a thread joining itself.
class JobThreads {
 public:
  JobThreads(std::size_t threads, const char* name) : state_(std::make_shared<State>()) {
    for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) {
      std::thread([state = state_, name] {
        pthread_setname_np(pthread_self(), name);
        on_job_thread = true;
        for (;;) {
          std::function<void()> job;
          {
            std::unique_lock lock(state->mu);
            state->wake.wait(lock, [&] { return state->closed || !state->jobs.empty(); });
            if (state->jobs.empty()) return;
            job = std::move(state->jobs.front());
            state->jobs.pop_front();
            ++state->running;
          }
          job();
          job = nullptr;  // what it held goes before it counts as done
          std::lock_guard lock(state->mu);
          if (--state->running == 0) state->idle.notify_all();
        }
      }).detach();
    }
  }
  ~JobThreads() { close(); }

  void post(std::function<void()> job) {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return;
    state_->jobs.push_back(std::move(job));
    state_->wake.notify_one();
  }

  // Jobs not yet started are dropped; the threads end.
  void close() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(state_->mu);
      state_->closed = true;
      dropped.swap(state_->jobs);
      state_->wake.notify_all();
    }
  }

  // Running jobs post to the owner's io_context, which may go right after the server does: its owner waits
  // for them. A job thread never waits for itself.
  void close_and_wait() {
    close();
    if (on_job_thread) return;
    std::unique_lock lock(state_->mu);
    state_->idle.wait(lock, [&] { return state_->running == 0; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable wake;
    std::condition_variable idle;
    std::deque<std::function<void()>> jobs;
    int running = 0;
    bool closed = false;
  };
  static inline thread_local bool on_job_thread = false;
  std::shared_ptr<State> state_;
};

// A first pass over a message that builds nothing: it counts the values, stopping past the limit, and
// picks up the top-level "id" so that even a refused message can be answered.
class MessageScan final : public nlohmann::json::json_sax_t {
 public:
  explicit MessageScan(std::size_t max_values) : max_values_(max_values) {}

  bool too_many() const { return too_many_; }
  const std::optional<nlohmann::json>& id() const { return id_; }

  bool null() override { return scalar(nullptr); }
  bool boolean(bool v) override { return scalar(v); }
  bool number_integer(number_integer_t v) override { return scalar(v); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(v); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(v); }
  bool string(string_t& v) override { return scalar(v); }
  bool binary(binary_t&) override { return counted(); }
  bool start_object(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    id_key_ = depth_ == 1 && k == "id";
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool counted() {
    if (++values_ > max_values_) too_many_ = true;
    return !too_many_;
  }
  template <class V>
  bool scalar(V&& v) {
    if (id_key_ && depth_ == 1) id_ = nlohmann::json(std::forward<V>(v));
    id_key_ = false;
    return counted();
  }
  bool open() {
    id_key_ = false;
    ++depth_;
    return counted();
  }
  bool close() {
    --depth_;
    return true;
  }

  const std::size_t max_values_;
  std::size_t values_ = 0;
  std::size_t depth_ = 0;
  bool id_key_ = false;
  bool too_many_ = false;
  std::optional<nlohmann::json> id_;
};

constexpr std::string_view kTooManyValuesText = "invalid message: too many values";

// Parses a page message within the value limit. A message over it gives kTooManyValuesText with the id it
// carried.
std::variant<PageMessage, PageMessageError> parse_bounded(std::string_view text, std::size_t max_values,
                                                          bool require_id) {
  MessageScan scan(max_values);
  nlohmann::json::sax_parse(text, &scan, nlohmann::json::input_format_t::json, /*strict=*/true);
  if (scan.too_many()) {
    std::optional<nlohmann::json> id = scan.id();
    if (id && !(id->is_number() || id->is_string())) id.reset();
    return PageMessageError{std::string(kTooManyValuesText), std::move(id)};
  }
  return parse_page_message(text, require_id);
}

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
      : io(io_),
        hub(std::move(hub_)),
        settings(std::move(s)),
        assets(context.assets),
        policy(context.csp),
        page("/" + context.window.page),
        ipc_script(bridge_ipc_script(context.web_service)),
        acceptor(io_) {}

  ~Impl() {
    parser->close();
    releaser->close();
  }

  net::io_context& io;
  std::shared_ptr<Hub> hub;
  BridgeSettings settings;
  AssetTable assets;
  ContentSecurityPolicy policy;
  std::string page;
  std::string ipc_script;
  tcp::acceptor acceptor;
  net::steady_timer accept_retry{io};
  std::shared_ptr<JobThreads> parser = std::make_shared<JobThreads>(settings.parse_threads, "gw-bridge-parse");
  std::shared_ptr<JobThreads> releaser = std::make_shared<JobThreads>(1, "gw-bridge-free");
  std::shared_ptr<std::atomic<std::size_t>> releasing = std::make_shared<std::atomic<std::size_t>>(0);
  std::atomic<std::uint64_t> accept_failures{0};
  std::atomic<std::size_t> peak_queued{0};
  bool accept_failing = false;

  // Hands `owned` to the releaser when it holds a large block and the releaser keeps up; else it goes here.
  template <class T>
  void let_go(T owned, std::size_t bytes) {
    if (bytes < kLargeBytes) return;
    if (releasing->fetch_add(bytes) + bytes > kReleaseBacklog) {
      releasing->fetch_sub(bytes);
      return;
    }
    releaser->post([owned = std::move(owned), bytes, releasing = releasing]() mutable {
      { [[maybe_unused]] const T gone = std::move(owned); }
      releasing->fetch_sub(bytes);
    });
  }

  void note_queued(std::size_t bytes) {
    std::size_t peak = peak_queued.load();
    while (bytes > peak && !peak_queued.compare_exchange_weak(peak, bytes)) {}
  }

  std::uint16_t port = 0;
  std::string origin;       // http://127.0.0.1:PORT
  std::string host;         // 127.0.0.1:PORT
  std::string cookie_name;  // per port: cookies do not tell ports apart
  std::string csp;
  std::string index_html;
  bool stopped = false;
  std::vector<std::weak_ptr<Connection>> connections;
  std::deque<std::weak_ptr<Connection>> unauthenticated;  // oldest first

  void track(const std::shared_ptr<Connection>& c) {
    std::erase_if(connections, [](const auto& w) { return w.expired(); });
    connections.push_back(c);
  }

  // Half-open connections cost a descriptor each and would starve real requests: past the cap, the oldest
  // that has sent nothing goes (else the oldest of all).
  void make_room_for_unauthenticated() {
    std::erase_if(unauthenticated, [](const auto& w) {
      auto c = w.lock();
      return !c || !c->awaiting_token();
    });
    while (!unauthenticated.empty() && unauthenticated.size() >= settings.max_unauthenticated) {
      auto victim =
          std::find_if(unauthenticated.begin(), unauthenticated.end(), [](const auto& w) { return w.lock()->idle(); });
      if (victim == unauthenticated.end()) victim = unauthenticated.begin();
      auto c = victim->lock();
      unauthenticated.erase(victim);
      c->close();
    }
  }

  void accept();
  void admit(tcp::socket socket);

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
  WsSession(ImplPtr impl, tcp::socket socket)
      : impl_(std::move(impl)), ws_(std::move(socket)), executor_(ws_.get_executor()) {}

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

  // Counted from here, on the sending thread, so that frames still on their way to the I/O thread count
  // too; answers count from the moment they are made, through their rooms. A page that stops reading is cut
  // off at the bound, and whatever it asked is then abandoned before its answer is made.
  void send(std::string frame) override { send_held(std::move(frame), 0); }

  void send_held(std::string frame, std::size_t held) override {
    const std::size_t size = frame.size();
    if (gone_.load() || (size > held && !take(size - held))) return give_back(held);
    if (size < held) give_back(held - size);
    net::post(executor_, [self = shared_from_this(), f = std::move(frame)]() mutable { self->enqueue(std::move(f)); });
  }

  std::shared_ptr<AnswerRoom> answer_room() override;

  // Takes `bytes` of what the page may hold; past that it has stopped reading, and it is cut off.
  bool take(std::size_t bytes) {
    if (gone_.load()) return false;
    const std::size_t held = queued_.fetch_add(bytes) + bytes;
    if (held > impl_->settings.max_queued_bytes) {
      queued_.fetch_sub(bytes);
      if (!gone_.exchange(true)) {
        gw::log::error("shell", "bridge: a page stopped reading its messages; closing its connection");
        net::post(executor_, [self = shared_from_this()] { self->close(); });
      }
      return false;
    }
    impl_->note_queued(held);
    return true;
  }
  void give_back(std::size_t bytes) { queued_.fetch_sub(bytes); }

  bool gone() const override { return gone_.load(); }

  void close() override {
    gone_ = true;
    closed_ = true;
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close();
  }

 private:
  void read() {
    if (closed_) return;
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->gone_ = true;
        self->closed_ = true;
        return;
      }
      if (!self->ws_.got_text()) {
        self->buffer_.consume(self->buffer_.size());
        return self->read();
      }
      // The next frame is read only once this one is handed on: the page's commands keep their order, one
      // page has one message in memory at a time, and the parse can read it where it lies.
      const std::size_t max_values = self->impl_->settings.max_message_values;
      self->impl_->parser->post([self, max_values] {
        const auto bytes = self->buffer_.data();
        self->on_frame({static_cast<const char*>(bytes.data()), bytes.size()}, max_values);
        net::post(self->executor_, [self] {
          self->buffer_.consume(self->buffer_.size());
          self->buffer_.shrink_to_fit();  // one huge message must not pin its size for the page's lifetime
          self->read();
        });
      });
    });
  }

  // On a parse thread.
  void on_frame(std::string_view text, std::size_t max_values) {
    auto parsed = parse_bounded(text, max_values, /*require_id=*/true);
    if (auto* bad = std::get_if<PageMessageError>(&parsed)) {
      gw::log::warn("shell", "bridge: {}", bad->text);
      if (bad->id) send(answer_frame(*bad->id, {false, bad->text}));
      return;
    }
    auto& message = std::get<PageMessage>(parsed);
    if (is_secret_op(message.op)) return impl_->hub->secret_operation(std::move(message), shared_from_this());
    if (!message.op.empty()) return send(answer_frame(message.id, {false, std::string(kWindowOnlyText)}));
    impl_->hub->invoke(std::move(message), shared_from_this());
  }

  void enqueue(std::string frame) {
    if (closed_) {
      const std::size_t bytes = frame.size();
      queued_.fetch_sub(bytes);
      impl_->let_go(std::move(frame), bytes);
      return;
    }
    out_.push_back(std::move(frame));
    if (out_.size() == 1) write();
  }

  void write() {
    ws_.text(true);
    ws_.async_write(net::buffer(out_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->gone_ = true;
        self->closed_ = true;
        std::size_t bytes = 0;
        for (const auto& f : self->out_) bytes += f.size();
        self->queued_.fetch_sub(bytes);
        self->impl_->let_go(std::exchange(self->out_, {}), bytes);
        return;
      }
      std::string written = std::move(self->out_.front());
      self->out_.pop_front();
      self->queued_.fetch_sub(written.size());
      const std::size_t bytes = written.size();
      self->impl_->let_go(std::move(written), bytes);
      if (!self->out_.empty()) self->write();
    });
  }

  ImplPtr impl_;
  websocket::stream<beast::tcp_stream> ws_;
  const net::any_io_executor executor_;
  beast::flat_buffer buffer_;
  std::deque<std::string> out_;
  std::atomic<std::size_t> queued_{0};  // frames sent and not yet written, and the rooms of answers being made
  std::atomic<bool> gone_{false};       // seen from every thread that answers the page
  bool closed_ = false;                 // I/O thread only
};

// One answer's share of its page's bound.
class PageAnswerRoom final : public AnswerRoom {
 public:
  explicit PageAnswerRoom(std::weak_ptr<WsSession> page) : page_(std::move(page)) {}
  ~PageAnswerRoom() override {
    if (auto page = page_.lock()) page->give_back(held_);
  }

  bool hold(std::size_t bytes) override {
    std::lock_guard lock(mu_);
    auto page = page_.lock();
    if (bytes > held_ && (!page || !page->take(bytes - held_))) return false;
    if (bytes < held_ && page) page->give_back(held_ - bytes);
    held_ = bytes;
    return true;
  }

  std::size_t hand_over() override {
    std::lock_guard lock(mu_);
    return std::exchange(held_, 0);
  }

 private:
  const std::weak_ptr<WsSession> page_;
  std::mutex mu_;
  std::size_t held_ = 0;
};

std::shared_ptr<AnswerRoom> WsSession::answer_room() { return std::make_shared<PageAnswerRoom>(weak_from_this()); }

class HttpSession final : public Connection, public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(ImplPtr impl, tcp::socket socket)
      : impl_(std::move(impl)), stream_(std::move(socket)), executor_(stream_.get_executor()) {}

  void start() { read_header(); }

  void close() override {
    gone_ = true;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }
  bool awaiting_token() const override { return !authenticated_; }
  bool idle() const override { return lingering_ || (reading_header_ && buffer_.size() == 0); }

 private:
  using Request = http::request<http::string_body>;

  void read_header() {
    parser_.emplace();
    // The body's limit is judged after the header, so that an oversized request gets its 413.
    parser_->body_limit(boost::none);
    reading_header_ = true;
    stream_.expires_after(impl_->settings.idle_timeout);
    http::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->reading_header_ = false;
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

    // Which Host counts would depend on who reads the request; there must be one.
    if (req.count(http::field::host) > 1) return plain(http::status::bad_request, "more than one Host header");
    if (!authority_ok(req)) return refuse();

    if (path == "/bridge") {
      if (!token_ok(req, query_param(query, "token"))) return refuse();
      authenticated_ = true;
      if (!websocket::is_upgrade(req) || !parser_->is_done())
        return plain(http::status::bad_request, "expected a WebSocket upgrade");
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
      authenticated_ = true;
      if (req.method() != http::verb::post) return plain(http::status::method_not_allowed, "use POST");
      const std::uint64_t limit = impl_->settings.max_message_bytes;
      if (auto length = parser_->content_length(); length && *length > limit) return too_large();
      parser_->body_limit(limit);  // a chunked body is counted as it comes
      http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec == http::error::body_limit) return self->too_large();
        if (!ec) self->on_invoke();
      });
      return;
    }

    auto query_token = query_param(query, "token");
    if (!token_ok(req, query_token)) return refuse();
    authenticated_ = true;
    if (req.method() != http::verb::get && req.method() != http::verb::head)
      return plain(http::status::method_not_allowed, "use GET");
    if (!parser_->is_done()) return plain(http::status::bad_request, "unexpected request body");
    serve_file(path, query_token.has_value());
  }

  void too_large() { plain(http::status::payload_too_large, "request too large"); }

  void on_invoke() {
    stream_.expires_never();  // commands may take long
    keep_alive_ = parser_->get().keep_alive();
    std::string body = std::move(parser_->get().body());
    parser_->get().body().clear();
    const std::size_t max_values = impl_->settings.max_message_values;
    impl_->parser->post(
        [self = shared_from_this(), body = std::move(body), max_values] { self->parse_invoke(body, max_values); });
    watch_for_hangup();
  }

  // While the command runs nothing is read, so a client that gives up would go unnoticed: watch the
  // connection for its end, which abandons the command.
  void watch_for_hangup() {
    stream_.socket().async_wait(
        tcp::socket::wait_read, [self = shared_from_this(), round = answers_](beast::error_code ec) {
          if (round != self->answers_) return;  // answered meanwhile
          if (!ec) {
            char byte;
            const ssize_t n = ::recv(self->stream_.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n > 0) return;  // the client's next request: it is still there
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return self->watch_for_hangup();
          }
          self->gone_ = true;
        });
  }

  // On a parse thread; answers go back through the connection's executor.
  void parse_invoke(const std::string& body, std::size_t max_values) {
    auto parsed = parse_bounded(body, max_values, /*require_id=*/false);
    // The response is made where the answer is, so that a large one is copied there and not on the one
    // thread that serves every connection.
    auto answer_here = [self = shared_from_this()](Answer a, http::status status) {
      net::post(self->executor_, [self, res = self->answer_response(std::move(a), status)]() mutable {
        ++self->answers_;
        self->send(std::move(res));
      });
    };
    if (auto* bad = std::get_if<PageMessageError>(&parsed)) {
      if (bad->text == kTooManyValuesText) {
        return net::post(executor_, [self = shared_from_this()] { self->too_large(); });
      }
      return answer_here({false, bad->text}, http::status::bad_request);
    }
    auto& message = std::get<PageMessage>(parsed);
    if (!message.op.empty()) return answer_here({false, std::string(kWindowOnlyText)}, http::status::ok);
    // The connection waits for its answer; every invocation is answered, if only by being dropped.
    auto responder = [answer_here](Answer a) { answer_here(std::move(a), http::status::ok); };
    auto gone = [weak = weak_from_this()] {
      auto self = weak.lock();
      return !self || self->gone_.load();
    };
    // A request has no page to carry progress messages back to: channels report the page as gone.
    impl_->hub->submit(Invocation::create(std::move(message.cmd), std::move(message.args), std::move(responder), {},
                                          impl_->hub->handle(), std::move(gone)));
  }

  // On the answering thread; reads only what is settled before the request's parse began.
  http::response<http::string_body> answer_response(Answer a, http::status status) const {
    std::string body;
    if (a.ok) {
      constexpr std::string_view open = R"({"ok":)";
      body.reserve(open.size() + a.text.size() + 1);
      body.append(open).append(a.text);
    } else {
      body = R"({"error":)" + json_string(a.text);
    }
    body.push_back('}');
    http::response<http::string_body> res{status, 11};
    impl_->decorate(res);
    res.set(http::field::content_type, "application/json");
    res.keep_alive(keep_alive_);
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
  }

  void serve_file(std::string_view path, bool first_load) {
    const Request& req = parser_->get();
    const bool head = req.method() == http::verb::head;
    std::string_view type;
    std::string_view bytes;
    std::string owned;
    if (path == kBridgeIpcPath) {
      type = "text/javascript; charset=utf-8";
      bytes = impl_->ipc_script;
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
  struct Outgoing {
    explicit Outgoing(http::response<Body>&& r) : res(std::move(r)) { serializer.limit(kWriteChunk); }
    http::response<Body> res;
    http::response_serializer<Body> serializer{res};
  };

  template <class Body>
  void send(http::response<Body>&& response) {
    auto out = std::make_shared<Outgoing<Body>>(std::move(response));
    stream_.expires_after(impl_->settings.idle_timeout);
    http::async_write(stream_, out->serializer,
                      [self = shared_from_this(), out](beast::error_code ec, std::size_t) mutable {
                        const bool eof = out->res.need_eof();
                        const auto bytes = static_cast<std::size_t>(out->res.payload_size().value_or(0));
                        self->impl_->let_go(std::move(out), bytes);
                        if (ec) return;
                        if (eof) return self->linger();
                        self->read_header();
                      });
  }

  // Closing with unread input would reset the connection and could destroy our last answer before the
  // client reads it (a refused body still on its way): read and drop the rest for a short while first.
  void linger() {
    lingering_ = true;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    buffer_.clear();
    stream_.expires_after(impl_->settings.close_linger);
    drain();
  }
  void drain() {
    stream_.async_read_some(buffer_.prepare(16384), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->buffer_.clear();
      if (!ec) self->drain();
    });
  }

  ImplPtr impl_;
  beast::tcp_stream stream_;
  const net::any_io_executor executor_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool authenticated_ = false;
  bool reading_header_ = false;
  bool lingering_ = false;
  bool keep_alive_ = false;
  std::uint64_t answers_ = 0;      // I/O thread only; ends the hang-up watch of the request answered
  std::atomic<bool> gone_{false};  // read by the threads that run its command
};

}  // namespace

void BridgeServer::Impl::admit(tcp::socket socket) {
  make_room_for_unauthenticated();
  auto session = std::make_shared<HttpSession>(shared_from_this(), std::move(socket));
  track(session);
  unauthenticated.push_back(session);
  session->start();
}

void BridgeServer::Impl::accept() {
  acceptor.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
    if (self->stopped) return;
    if (ec) {
      // Out of descriptors the listener stays ready and every retry fails at once: wait rather than spin.
      self->accept_failures.fetch_add(1);
      if (!self->accept_failing) gw::log::error("shell", "bridge: cannot accept connections: {}", ec.message());
      self->accept_failing = true;
      self->accept_retry.expires_after(self->settings.accept_retry_delay);
      self->accept_retry.async_wait([self](beast::error_code wait_ec) {
        if (!wait_ec && !self->stopped) self->accept();
      });
      return;
    }
    self->accept_failing = false;
    self->admit(std::move(socket));
    self->accept();
  });
}

BridgeServer::BridgeServer(net::io_context& io, std::shared_ptr<Hub> hub, const Context& context,
                           BridgeSettings settings)
    : impl_(std::make_shared<Impl>(io, std::move(hub), context, std::move(settings))) {}

BridgeServer::~BridgeServer() { impl_->parser->close_and_wait(); }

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
  s.accept_retry.cancel();
  for (auto& w : s.connections)
    if (auto c = w.lock()) c->close();
  s.connections.clear();
}

std::uint16_t BridgeServer::port() const { return impl_->port; }
std::uint64_t BridgeServer::accept_failures() const { return impl_->accept_failures.load(); }
std::size_t BridgeServer::peak_queued_bytes() const { return impl_->peak_queued.load(); }
const std::string& BridgeServer::token() const { return impl_->settings.token; }
std::string BridgeServer::origin() const { return impl_->origin; }
std::string BridgeServer::page_url() const { return impl_->origin + "/?token=" + impl_->settings.token; }

}  // namespace gw::shell
