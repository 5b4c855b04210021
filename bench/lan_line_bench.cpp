// Round trip of one LAN session line over loopback TCP: a probe line out, its answer back, each side
// reading up to the line feed before it answers. Three ways of writing a line:
//   one write   text and line feed in one send, TCP_NODELAY on (the session's framing)
//   two writes  the text, then the line feed, Nagle's algorithm on (the reference)
//   session     the program's own path: LineStream over its TCP network, write_line, read_session_line
// With two writes the line feed waits for the acknowledgement of the text, which the reader delays
// because it has not seen a whole line; every round trip then costs a delayed acknowledgement (40 ms on
// Linux). Prints median, 95th percentile and worst round trip of each, and the ratio of the medians.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/runtime.h"
#include "local_session/wire/line_framing.h"
#include "net/system.h"

namespace {

using namespace std::chrono_literals;

constexpr int kRounds = 60;
const std::string kProbe = R"({"id":12345,"type":"clock"})";
const std::string kAnswer = R"({"id":12345,"server_ms":1765962000123.25,"type":"clock"})";

enum class Mode { OneWrite, TwoWrites };

void send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

void write_line(int fd, const std::string& text, Mode mode) {
  if (mode == Mode::OneWrite) {
    send_all(fd, text + "\n");
  } else {
    send_all(fd, text);
    send_all(fd, "\n");
  }
}

// Reads up to and including the next line feed; false at the end of the stream.
bool read_line(int fd, std::string& buffer) {
  for (;;) {
    if (auto lf = buffer.find('\n'); lf != std::string::npos) {
      buffer.erase(0, lf + 1);
      return true;
    }
    char chunk[8192];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

void configure(int fd, Mode mode) {
  const int on = mode == Mode::OneWrite ? 1 : 0;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// A listener on 127.0.0.1 answering every line with kAnswer in `mode`, for one connection.
struct Echo {
  int listener = -1;
  std::uint16_t port = 0;
  std::thread thread;

  explicit Echo(Mode mode) {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener, 1);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread = std::thread([this, mode] {
      const int fd = ::accept(listener, nullptr, nullptr);
      configure(fd, mode);
      std::string buffer;
      while (read_line(fd, buffer)) write_line(fd, kAnswer, mode);
      ::close(fd);
    });
  }
  ~Echo() {
    thread.join();
    ::close(listener);
  }
};

int connect_to(std::uint16_t port, Mode mode) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  configure(fd, mode);
  return fd;
}

std::vector<double> raw_rounds(Mode mode) {
  Echo echo(mode);
  const int fd = connect_to(echo.port, mode);
  std::string buffer;
  std::vector<double> ms;
  for (int i = 0; i < kRounds; ++i) {
    const auto start = gw::clock::now();
    write_line(fd, kProbe, mode);
    if (!read_line(fd, buffer)) break;
    ms.push_back(std::chrono::duration<double, std::milli>(gw::clock::now() - start).count());
    std::this_thread::sleep_for(2ms);  // probes are spaced, as the session's are
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
  return ms;
}

std::vector<double> session_rounds() {
  Echo echo(Mode::OneWrite);
  gw::rt::Runtime runtime(gw::rt::RuntimeOptions{.worker_threads = 2});
  auto tcp = gw::net::system_tcp(runtime.executor());
  auto rounds = runtime.block_on(
      [](std::shared_ptr<gw::net::TcpNetwork> net, std::uint16_t port) -> gw::rt::Task<std::vector<double>> {
        std::vector<double> ms;
        auto conn = co_await net->connect({gw::net::Address4::loopback(), port}, 2s);
        if (!conn) co_return ms;
        gw::local_session::configure_session_socket(*conn);
        gw::rt::CancellationToken token;
        for (int i = 0; i < kRounds; ++i) {
          const auto start = gw::clock::now();
          if (!co_await gw::local_session::write_line(*conn, kProbe, token)) break;
          auto answer = co_await gw::local_session::read_session_line(*conn, gw::local_session::kLineMaxBytes);
          if (!answer.is_line()) break;
          ms.push_back(std::chrono::duration<double, std::milli>(gw::clock::now() - start).count());
          co_await gw::rt::sleep(2ms);
        }
        conn->shutdown_send();
        co_return ms;
      }(tcp, echo.port));
  return rounds.ok() ? std::move(rounds).value() : std::vector<double>{};
}

struct Figures {
  double median = 0, p95 = 0, worst = 0;
};

Figures figures(std::vector<double> ms) {
  if (ms.empty()) return {};
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[ms.size() * 95 / 100], ms.back()};
}

void print(const char* name, const Figures& f) {
  std::printf("%-11s median %8.3f ms   p95 %8.3f ms   worst %8.3f ms\n", name, f.median, f.p95, f.worst);
}

}  // namespace

int main() {
  const Figures one = figures(raw_rounds(Mode::OneWrite));
  const Figures two = figures(raw_rounds(Mode::TwoWrites));
  const Figures session = figures(session_rounds());
  std::printf("LAN line round trip over loopback, %d probes each\n", kRounds);
  print("one write", one);
  print("session", session);
  print("two writes", two);
  if (one.median > 0) std::printf("two writes / one write (median): %.1fx\n", two.median / one.median);
  return 0;
}
