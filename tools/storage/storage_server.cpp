/*
 * Runs the listeners and connections as coroutines on one background thread, so of the state
 * shared between requests only the log, which other threads read, needs a lock. Each listener's
 * accept loop starts a session per connection, which wraps the socket, in TLS where asked, and
 * hands it to serve to read requests one after another. PUT bodies go straight to disk; other
 * methods pass to get, which consumes the path segment by segment and picks the way to answer.
 * Malformed route arguments throw, and session then drops that connection alone.
 */
#include "storage_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <chrono>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

namespace gw::storage {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using net::use_awaitable;

// Keeps empty pieces, so "a//b" gives "a", "", "b", and an empty input gives one empty string. The
// result therefore has at least one element, which lets serve use segs[0] and segs.back()
// unchecked.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto at = s.find(sep, start);
    out.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// A '%' with fewer than two characters after it is copied as it stands, and '+' stays '+'. If no
// hex digit follows the '%', std::stoi throws and the connection ends without an answer.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string read_file(const std::filesystem::path& path) {
  std::ostringstream s;
  s << std::ifstream(path, std::ios::binary).rdbuf();
  return s.str();
}

}  // namespace

struct StorageServer::Impl {
  explicit Impl(StorageOptions o) : options(std::move(o)) {}

  StorageOptions options;
  // Declared before the acceptors because they are constructed from it.
  net::io_context io;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor first{io}, second{io}, plain{io};
  std::uint16_t first_port = 0, second_port = 0, plain_port = 0;
  std::thread thread;
  // Guards log: the server thread appends while callers of requests() and clear_requests() use
  // their own threads.
  mutable std::mutex mu;
  std::vector<RecordedRequest> log;

  void record(RecordedRequest r) {
    std::lock_guard l(mu);
    log.push_back(std::move(r));
  }

  std::string log_json() const {
    nlohmann::json all = nlohmann::json::array();
    std::lock_guard l(mu);
    for (const auto& r : log) {
      nlohmann::json headers = nlohmann::json::array();
      // Each header becomes a two-element array, not an object key, so repeated names and their
      // order survive.
      for (const auto& [name, value] : r.headers) headers.push_back({name, value});
      all.push_back({{"port", r.port},
                     {"method", r.method},
                     {"target", r.target},
                     {"headers", headers},
                     {"bodyBytes", r.body_bytes}});
    }
    // Targets and header values are raw client bytes; with the replace handler, invalid UTF-8
    // becomes a replacement character where dump would otherwise throw.
    return all.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }

  // Gives the scheme, host and port to put before a redirect path, relative to the listener that
  // got the request. "cross" from the first HTTPS port gives the second, while from the second or
  // the plain port it gives the first. "rel" gives nothing, so Location starts at the path.
  std::string origin_of(std::string_view kind, std::uint16_t port) const {
    const std::string scheme = port == plain_port ? "http" : "https";
    if (kind == "rel") return "";
    if (kind == "abs") return scheme + "://127.0.0.1:" + std::to_string(port);
    if (kind == "home") return "https://127.0.0.1:" + std::to_string(first_port);
    if (kind == "cross") return "https://127.0.0.1:" + std::to_string(port == first_port ? second_port : first_port);
    if (kind == "host") return scheme + "://localhost:" + std::to_string(port);
    if (kind == "http") return "http://127.0.0.1:" + std::to_string(plain_port);
    throw std::runtime_error("unknown redirect kind");
  }

  // The headers and body are taken by value so that they live in the coroutine frame while the
  // write is suspended. prepare_payload sets the Content-Length, and must come after the body is
  // in place.
  template <class Stream>
  static net::awaitable<void> write_simple(Stream& stream, unsigned status, bool keep,
                                           std::vector<std::pair<std::string, std::string>> extra = {},
                                           std::string body = {}) {
    http::response<http::string_body> res{static_cast<http::status>(status), 11};
    for (auto& [name, value] : extra) res.set(name, value);
    res.body() = std::move(body);
    res.keep_alive(keep);
    res.prepare_payload();
    co_await http::async_write(stream, res, use_awaitable);
  }

  // Answers one GET; false when the connection must end.
  template <class Stream>
  net::awaitable<bool> get(Stream& stream, const http::request<http::empty_body>& req, std::uint16_t port) {
    const std::string target(req.target());
    const auto question = target.find('?');
    const std::string path = target.substr(0, question);
    const std::string query = question == std::string::npos ? "" : target.substr(question + 1);
    const bool keep = req.keep_alive();
    if (path == "/requests") {
      co_await write_simple(stream, 200, keep, {{"Content-Type", "application/json"}}, log_json());
      co_return keep;
    }
    // Segments are consumed from the left: some answer at once, others only set a variable and
    // move i past their arguments, and the first unknown one starts the file name. For
    // /auth/slow/1000/50/a.mp3, i goes 0, 1, 4, slow becomes {1000, 50} and the name is "a.mp3".
    const auto segs = split(path.substr(1), '/');
    bool gzip = false, chunked = false;
    std::optional<std::size_t> truncate_at, stall_at, unsized_times;
    std::optional<std::pair<std::size_t, int>> slow;
    std::size_t i = 0;
    while (i < segs.size()) {
      const std::string& seg = segs[i];
      // A missing argument reads as an empty string, which std::stoi and std::stoul reject by
      // throwing.
      const auto arg = [&](std::size_t k) { return i + k < segs.size() ? segs[i + k] : std::string(); };
      if (seg == "auth") {
        const auto it = req.find(http::field::authorization);
        // The whole header value must match, scheme word included. The check runs only when this
        // segment is reached, so in /redirect/cross/1/auth/a.mp3 the redirect is answered without
        // it and the next request has to bring the token.
        if (it == req.end() || it->value() != options.token) {
          co_await write_simple(stream, 401, keep);
          co_return keep;
        }
        ++i;
      } else if (seg == "redirect") {
        const std::string kind_seg = arg(1);
        // The first digit separates kind from code: "cross307" gives "cross" and 307, while plain
        // "cross" gives 302.
        const auto digits = kind_seg.find_first_of("0123456789");
        const std::string kind = kind_seg.substr(0, digits);
        const unsigned code =
            digits == std::string::npos ? 302 : static_cast<unsigned>(std::stoi(kind_seg.substr(digits)));
        const int n = std::stoi(arg(2));
        std::string rest;
        for (std::size_t k = i + 3; k < segs.size(); ++k) rest += "/" + segs[k];
        // The remaining count travels in the URL, so the server keeps no state between hops:
        // /redirect/rel/2/a.mp3 leads to /redirect/rel/1/a.mp3 and then to /a.mp3. The query is
        // repeated on every hop.
        const std::string next = n > 1 ? "/redirect/" + kind_seg + "/" + std::to_string(n - 1) + rest : rest;
        const std::string location = origin_of(kind, port) + next + (query.empty() ? "" : "?" + query);
        // A 304 must not carry a body, and prepare_payload throws if it does.
        co_await write_simple(stream, code, keep, {{"Location", location}}, code == 304 ? "" : "moved");
        co_return keep;
      } else if (seg == "loop") {
        co_await write_simple(stream, 302, keep, {{"Location", "/loop"}});
        co_return keep;
      } else if (seg == "to") {
        co_await write_simple(stream, static_cast<unsigned>(std::stoi(arg(1))), keep,
                              {{"Location", percent_decode(query)}});
        co_return keep;
      } else if (seg == "status") {
        co_await write_simple(stream, static_cast<unsigned>(std::stoi(arg(1))), keep);
        co_return keep;
      } else if (seg == "truncate") {
        truncate_at = std::stoul(arg(1));
        i += 2;
      } else if (seg == "slow") {
        slow = {std::stoul(arg(1)), std::stoi(arg(2))};
        i += 3;
      } else if (seg == "stall") {
        stall_at = std::stoul(arg(1));
        i += 2;
      } else if (seg == "unsized") {
        unsized_times = std::stoul(arg(1));
        i += 2;
      } else if (seg == "encoded") {
        gzip = true;
        ++i;
      } else if (seg == "chunked") {
        chunked = true;
        ++i;
      } else {
        break;
      }
    }
    std::string name;
    // Empty segments at the front add nothing, so name never begins with a slash; an absolute name
    // would replace root in the path join below.
    for (std::size_t k = i; k < segs.size(); ++k) name += (name.empty() ? "" : "/") + segs[k];
    const auto file = options.root / name;
    // Two dots anywhere in the name give 404, even inside a longer name such as "a..b".
    if (name.empty() || name.find("..") != std::string::npos || !std::filesystem::is_regular_file(file)) {
      co_await write_simple(stream, 404, keep);
      co_return keep;
    }

    // When a path names several body modes, one acts, in this order: truncate, stall, slow,
    // unsized, chunked. The gzip label is set only by the plain path at the end.
    if (truncate_at || slow || stall_at) {
      const std::string bytes = read_file(file);
      http::response<http::empty_body> head{http::status::ok, 11};
      // Promises the whole file even when less will follow: with 1000 bytes and /truncate/300/,
      // the client is told 1000 and gets 300.
      head.content_length(bytes.size());
      head.keep_alive(keep);
      http::response_serializer<http::empty_body> sr{head};
      co_await http::async_write_header(stream, sr, use_awaitable);
      if (truncate_at) {
        co_await net::async_write(stream, net::buffer(bytes.data(), std::min(*truncate_at, bytes.size())),
                                  use_awaitable);
        // Closes the TCP socket directly, with no TLS shutdown, so that an HTTPS client sees a cut
        // connection too.
        beast::get_lowest_layer(stream).close();
        co_return false;
      }
      if (stall_at) {
        co_await net::async_write(stream, net::buffer(bytes.data(), std::min(*stall_at, bytes.size())), use_awaitable);
        // Waiting on a timer suspends only this coroutine, so other connections go on being
        // served. stop() need not wait for the hour to pass, since io.stop() makes run() return
        // with the timer pending.
        net::steady_timer forever(stream.get_executor(), std::chrono::hours(1));
        co_await forever.async_wait(use_awaitable);
        co_return false;
      }
      // With 2500 bytes and pieces of 1000 this sends 1000, 1000 and 500, pausing after each, the
      // last included.
      for (std::size_t at = 0; at < bytes.size(); at += slow->first) {
        co_await net::async_write(stream, net::buffer(bytes.data() + at, std::min(slow->first, bytes.size() - at)),
                                  use_awaitable);
        net::steady_timer pause(stream.get_executor(), std::chrono::milliseconds(slow->second));
        co_await pause.async_wait(use_awaitable);
      }
      co_return keep;
    }
    if (unsized_times) {
      // No length and no chunks: the body ends where the connection does.
      const std::string bytes = read_file(file);
      http::response<http::empty_body> head{http::status::ok, 11};
      head.keep_alive(false);
      http::response_serializer<http::empty_body> sr{head};
      co_await http::async_write_header(stream, sr, use_awaitable);
      for (std::size_t n = 0; n < *unsized_times; ++n)
        co_await net::async_write(stream, net::buffer(bytes), use_awaitable);
      // Over TLS the end is announced first, or the client could not tell it from a cut connection.
      if constexpr (requires { stream.async_shutdown(use_awaitable); }) {
        beast::error_code ignored;
        // The error is redirected because a client may close without finishing the TLS shutdown; a
        // throw here would skip the close below.
        co_await stream.async_shutdown(net::redirect_error(use_awaitable, ignored));
      }
      beast::get_lowest_layer(stream).close();
      co_return false;
    }
    if (chunked) {
      http::response<http::string_body> res{http::status::ok, 11};
      res.body() = read_file(file);
      // prepare_payload is not called here, as it would replace the chunked coding with a
      // Content-Length.
      res.chunked(true);
      res.keep_alive(keep);
      co_await http::async_write(stream, res, use_awaitable);
      co_return keep;
    }
    // Streamed in large pieces: the file body of the HTTP library reads 4 KiB at a time, which would
    // make this server the bottleneck of every throughput figure.
    std::ifstream in(file, std::ios::binary);
    http::response<http::empty_body> head{http::status::ok, 11};
    head.set(http::field::content_type, "application/octet-stream");
    if (gzip) head.set(http::field::content_encoding, "gzip");
    head.content_length(std::filesystem::file_size(file));
    head.keep_alive(keep);
    http::response_serializer<http::empty_body> sr{head};
    co_await http::async_write_header(stream, sr, use_awaitable);
    std::vector<char> piece(1 << 18);
    // The last read usually comes up short and fails the stream, yet gcount still holds its bytes.
    // A 600000-byte file goes out as 262144, 262144 and 75712, and the next read yields 0 and ends
    // the loop.
    while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0)
      co_await net::async_write(stream, net::buffer(piece.data(), static_cast<std::size_t>(in.gcount())),
                                use_awaitable);
    co_return keep;
  }

  template <class Stream>
  net::awaitable<void> serve(Stream& stream, std::uint16_t port) {
    // Lives as long as the connection, not the request, because a read may take in bytes of the
    // next request, which must be kept for the next round.
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::empty_body> parser;
      parser.header_limit(1 << 20);
      parser.body_limit(boost::none);  // checked against Content-Length as soon as the header is read
      // Reads the header alone, so that the method can decide how the body is received.
      co_await http::async_read_header(stream, buffer, parser, use_awaitable);
      RecordedRequest rec{.port = port,
                          .method = std::string(parser.get().method_string()),
                          .target = std::string(parser.get().target()),
                          .headers = {},
                          .body_bytes = 0};
      for (const auto& field : parser.get())
        rec.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      // Taken now because a PUT moves the parser away below.
      const bool keep = parser.get().keep_alive();

      if (parser.get().method() == http::verb::put) {
        const auto target = rec.target;
        const auto question = target.find('?');
        const auto segs =
            split(target.substr(1, question == std::string::npos ? std::string::npos : question - 1), '/');
        unsigned status = 200;
        // The last segment alone names the file, so folders in the target are dropped and uploads
        // with the same name overwrite each other.
        std::string name = segs.back();
        if (segs[0] == "upload-status") status = static_cast<unsigned>(std::stoi(segs.at(1)));
        std::filesystem::create_directories(options.root / "uploads");
        const auto file = options.root / "uploads" / name;
        // The parser changes its body type after the header but before any body byte is read,
        // which lets the upload stream to disk instead of filling memory.
        http::request_parser<http::file_body> body_parser{std::move(parser)};
        body_parser.body_limit(boost::none);
        beast::error_code ec;
        body_parser.get().body().open(file.c_str(), beast::file_mode::write, ec);
        if (ec) throw beast::system_error(ec);
        co_await http::async_read(stream, buffer, body_parser, use_awaitable);
        body_parser.get().body().close();
        // Measured on the stored file, so a chunked upload counts its content without the chunk
        // framing.
        rec.body_bytes = std::filesystem::file_size(file);
        if (question != std::string::npos) {
          for (const auto& want : split(target.substr(question + 1), '&')) {
            if (!want.starts_with("expect=")) continue;
            // Decoded after the split at '&', so a value can hold "%26". Only the first colon
            // separates, so values may contain more of them.
            const std::string pair = percent_decode(want.substr(7));
            const auto colon = pair.find(':');
            const auto it = body_parser.get().find(pair.substr(0, colon));
            // A mismatch overrides the status chosen so far, including an upload-status code; the
            // file is already stored by then.
            if (it == body_parser.get().end() || it->value() != pair.substr(colon + 1)) status = 400;
          }
        }
        // Logged before the answer goes out, so a client that has its reply will find the request
        // in the log.
        record(std::move(rec));
        co_await write_simple(stream, status, keep);
        if (!keep) co_return;
        continue;
      }
      if (rec.target != "/requests") record(std::move(rec));
      if (!co_await get(stream, parser.get(), port) || !keep) co_return;
    }
  }

  // The socket is moved into the coroutine frame, and its stream closes it when the frame ends.
  // Route errors such as a non-numeric count or an unknown redirect kind also end here, as a
  // closed connection without a reply.
  net::awaitable<void> session(tcp::socket socket, std::uint16_t port, bool secure) {
    try {
      if (secure) {
        beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), tls);
        co_await stream.async_handshake(ssl::stream_base::server, use_awaitable);
        co_await serve(stream, port);
      } else {
        beast::tcp_stream stream(std::move(socket));
        co_await serve(stream, port);
      }
    } catch (const std::exception&) {
      // A client that went away; each connection stands alone.
    }
  }

  net::awaitable<void> accept(tcp::acceptor& acceptor, std::uint16_t port, bool secure) {
    for (;;) {
      tcp::socket socket = co_await acceptor.async_accept(use_awaitable);
      net::co_spawn(io, session(std::move(socket), port, secure), net::detached);
    }
  }

  // Port 0 makes the system choose a free port, which can be read back only after bind.
  static std::uint16_t open(tcp::acceptor& acceptor) {
    const tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    return acceptor.local_endpoint().port();
  }
};

StorageServer::StorageServer(StorageOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

StorageServer::~StorageServer() { stop(); }

// The order matters: the ports are stored before the thread starts, so the coroutines can read
// them without a lock. The spawned accept loops do not run until io.run() does, and clients that
// connect earlier wait in the listen queue.
void StorageServer::start() {
  Impl& s = *impl_;
  s.tls.use_certificate_chain_file(s.options.cert_file.string());
  s.tls.use_private_key_file(s.options.key_file.string(), ssl::context::pem);
  s.first_port = Impl::open(s.first);
  s.second_port = Impl::open(s.second);
  s.plain_port = Impl::open(s.plain);
  net::co_spawn(s.io, s.accept(s.first, s.first_port, true), net::detached);
  net::co_spawn(s.io, s.accept(s.second, s.second_port, true), net::detached);
  net::co_spawn(s.io, s.accept(s.plain, s.plain_port, false), net::detached);
  s.thread = std::thread([&s] { s.io.run(); });
}

// Does nothing before start() or on a second call, so the destructor may follow an explicit
// stop(). Requests in progress are abandoned, not finished.
void StorageServer::stop() {
  if (!impl_->thread.joinable()) return;
  impl_->io.stop();
  impl_->thread.join();
}

// The port getters return 0 until start() has bound the listeners.
std::uint16_t StorageServer::https_port() const { return impl_->first_port; }
std::uint16_t StorageServer::second_https_port() const { return impl_->second_port; }
std::uint16_t StorageServer::http_port() const { return impl_->plain_port; }

// Returns a copy made under the lock, so the caller can go through it while new requests arrive.
std::vector<RecordedRequest> StorageServer::requests() const {
  std::lock_guard l(impl_->mu);
  return impl_->log;
}

void StorageServer::clear_requests() {
  std::lock_guard l(impl_->mu);
  impl_->log.clear();
}

}  // namespace gw::storage
