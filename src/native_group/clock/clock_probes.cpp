/*
 * Estimates a peer's clock offset from probe round trips and checks deadlines against a clock
 * passed in. A probe's send time is kept under its number until the reply consumes it; the three
 * times then become a sample in a short window, and the fastest round trip there supplies the
 * estimate, since its delay leaves the least room for error.
 */
#include "native_group/clock/clock_probes.h"

#include <algorithm>
#include <cmath>

namespace gw::native_group {

namespace {

constexpr std::size_t kKeep = 8;
constexpr double kMaxRoundTripMs = 10000;

}  // namespace

bool deadline_passed(const clock::NativeClock& clock, double deadline_ms) { return clock.now_ms() > deadline_ms; }

std::uint64_t ClockProbeSet::start_probe(double send_time) {
  const std::uint64_t n = ++next_probe_;
  // Replies that never come must not grow the map.
  if (probes_.size() >= kKeep) probes_.clear();
  probes_.insert_or_assign(n, send_time);
  return n;
}

std::optional<double> ClockProbeSet::take_probe(std::uint64_t probe, double receive_time, double peer_time) {
  auto it = probes_.find(probe);
  if (it == probes_.end()) return std::nullopt;
  const double send_time = it->second;
  // Removed before the sample is judged, so a repeated reply finds nothing even if the first was
  // rejected.
  probes_.erase(it);
  return add_sample(send_time, receive_time, peer_time);
}

std::optional<double> ClockProbeSet::add_sample(double send_time, double receive_time, double peer_time) {
  if (!std::isfinite(send_time) || !std::isfinite(receive_time) || !std::isfinite(peer_time)) return std::nullopt;
  const double rtt = receive_time - send_time;
  if (!(rtt >= 0 && rtt <= kMaxRoundTripMs)) return std::nullopt;
  // Equals the peer time minus the midpoint: send 100, receive 110 and peer 2605 give 2505 - 5 =
  // 2500.
  const double offset = (peer_time - send_time) - 0.5 * rtt;
  if (!std::isfinite(offset)) return std::nullopt;
  samples_.push_back({rtt, offset});
  if (samples_.size() > kKeep) samples_.pop_front();
  const Sample* best = &samples_.front();
  for (const Sample& s : samples_) {
    // `<=` lets a later sample win a tie.
    if (s.rtt <= best->rtt) best = &s;
  }
  return best->offset;
}

bool take_pending_ping(std::deque<std::uint64_t>& pings, std::uint64_t ping) {
  auto it = std::find(pings.begin(), pings.end(), ping);
  if (it == pings.end()) return false;
  pings.erase(it);
  return true;
}

}  // namespace gw::native_group
