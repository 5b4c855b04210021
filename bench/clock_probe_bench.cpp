// Clock offset and round trip measured by numbered probes between two processes on loopback, with the
// peer's native clock skewed by its own setting. Both processes build their clocks from one shared
// (wall, monotonic) base plus their skew, so the true offset is exactly the skew difference; the true
// round trip of each probe is taken from the monotonic clock directly around the socket calls. Prints
// the estimates' errors against the truth and fails when the estimate the connection ends with, or the
// 99th percentile of the estimates once the probe set holds its 8 samples, is off by more than 0.2 ms,
// or a chosen sample's round trip differs from the monotonic one by more. The first estimate rests on
// the connection's first, slow round trip, and the worst one on whatever the scheduler did to 8 probes
// in a row; both are printed only.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "native_group/clock/clock_probes.h"

namespace {

using gw::clock::Instant;
using gw::clock::NativeClock;

constexpr int kProbes = 400;
constexpr auto kProbeGap = std::chrono::milliseconds(2);
constexpr double kToleranceMs = 0.2;

// Line-delimited JSON over one TCP connection, as the group's peer lines travel.
class LineSocket {
 public:
  explicit LineSocket(int fd) : fd_(fd) {
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~LineSocket() { ::close(fd_); }

  bool send_line(const std::string& line) {
    std::string out = line + "\n";
    std::size_t sent = 0;
    while (sent < out.size()) {
      const ssize_t n = ::send(fd_, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  bool read_line(std::string& line) {
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return true;
      }
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buffer_;
};

// The peer answers every "clock" line with its own native time, as the LAN master does.
[[noreturn]] void serve_peer(int listener, const NativeClock& peer_clock) {
  const int fd = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  if (fd < 0) _exit(2);
  LineSocket socket(fd);
  std::string line;
  while (socket.read_line(line)) {
    auto probe = gw::json::parse(line);
    if (!probe || !probe->is_object()) _exit(3);
    gw::json::Value reply{{"type", "clock"}, {"id", (*probe)["id"]}, {"server_ms", peer_clock.now_ms()}};
    if (!socket.send_line(gw::json::write(reply))) break;
  }
  _exit(0);
}

struct Outcome {
  double offset_error_first = 0;      // one sample: the connection's first round trip
  std::vector<double> offset_errors;  // once the probe set holds its full 8 samples
  double offset_error_last = 0;
  double rtt_error_max = 0;  // chosen sample's round trip against the monotonic one
  double rtt_best_ms = 0;
  int estimates = 0;
  bool ok = false;
};

Outcome run_case(double epoch_base, Instant mono_base, double local_skew, double peer_skew) {
  Outcome out;
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("listen");
    return out;
  }
  const pid_t child = ::fork();
  if (child == 0) serve_peer(listener, NativeClock(epoch_base + peer_skew, mono_base));
  ::close(listener);

  const NativeClock local(epoch_base + local_skew, mono_base);
  const double truth = peer_skew - local_skew;
  {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      std::perror("connect");
      ::close(fd);
      return out;
    }
    LineSocket socket(fd);
    gw::native_group::ClockProbeSet probes;
    std::deque<double> raw_rtts;  // beside the probe set's samples, oldest first
    out.ok = true;
    for (int i = 0; i < kProbes; ++i) {
      const Instant raw_sent = gw::clock::now();
      const std::uint64_t id = probes.start_probe(local.now_ms());
      if (!socket.send_line(gw::json::write(gw::json::Value{{"type", "clock"}, {"id", id}}))) return out;
      std::string line;
      if (!socket.read_line(line)) return out;
      const double received = local.now_ms();
      const Instant raw_received = gw::clock::now();
      auto reply = gw::json::parse(line);
      if (!reply || !(*reply)["server_ms"].is_number()) return out;
      const auto estimate =
          probes.take_probe((*reply)["id"].get<std::uint64_t>(), received, (*reply)["server_ms"].get<double>());
      if (estimate) {
        raw_rtts.push_back(std::chrono::duration<double, std::milli>(raw_received - raw_sent).count());
        if (raw_rtts.size() > probes.samples().size()) raw_rtts.pop_front();
        // The sample the estimate came from: the fastest, the newest among equals.
        std::size_t chosen = 0;
        const auto& samples = probes.samples();
        for (std::size_t k = 0; k < samples.size(); ++k) {
          if (samples[k].rtt <= samples[chosen].rtt) chosen = k;
        }
        const double offset_error = std::abs(*estimate - truth);
        const double rtt_error = std::abs(samples[chosen].rtt - raw_rtts[chosen]);
        if (out.estimates == 0) out.offset_error_first = offset_error;
        if (samples.size() == 8) out.offset_errors.push_back(offset_error);
        out.offset_error_last = offset_error;
        out.rtt_error_max = std::max(out.rtt_error_max, rtt_error);
        out.rtt_best_ms = samples[chosen].rtt;
        ++out.estimates;
      }
      std::this_thread::sleep_for(kProbeGap);
    }
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  out.ok = out.ok && WIFEXITED(status) && WEXITSTATUS(status) == 0 && out.estimates == kProbes;
  return out;
}

}  // namespace

int main() {
  const Instant mono_base = gw::clock::now();
  const double epoch_base = gw::clock::epoch_ms(std::chrono::system_clock::now());
  struct Case {
    const char* name;
    double local_skew;
    double peer_skew;
  };
  const Case cases[] = {
      {"peer +2.5 s", 0, 2500},
      {"peer -2.5 s", 0, -2500},
      {"local -2.5 s, peer +2.5 s", -2500, 2500},
  };
  std::printf("clock probes over loopback TCP between two processes, %d probes each, tolerance %.1f ms\n", kProbes,
              kToleranceMs);
  std::printf("%-28s %11s %12s %12s %12s %12s %12s %10s %12s  %s\n", "skew", "true offset", "first err", "last err",
              "median err", "p99 err", "worst err", "best rtt", "rtt err", "verdict");
  bool all_ok = true;
  for (const auto& c : cases) {
    Outcome o = run_case(epoch_base, mono_base, c.local_skew, c.peer_skew);
    auto& e = o.offset_errors;
    std::sort(e.begin(), e.end());
    const auto at = [&](double q) { return e.empty() ? NAN : e[static_cast<std::size_t>(q * (e.size() - 1))]; };
    const bool within =
        o.ok && o.offset_error_last <= kToleranceMs && at(0.99) <= kToleranceMs && o.rtt_error_max <= kToleranceMs;
    all_ok = all_ok && within;
    std::printf("%-28s %8.1f ms %9.4f ms %9.4f ms %9.4f ms %9.4f ms %9.4f ms %7.4f ms %9.6f ms  %s\n", c.name,
                c.peer_skew - c.local_skew, o.offset_error_first, o.offset_error_last, at(0.5), at(0.99), at(1.0),
                o.rtt_best_ms, o.rtt_error_max, within ? "within" : (o.ok ? "OUTSIDE" : "FAILED"));
  }
  return all_ok ? 0 : 1;
}
