#pragma once
// Deadlines in native time, and the estimate of a peer's clock offset from numbered probe round trips.
// The clock is always passed in, so several members with skewed clocks can run in one process.

#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>

#include "base/clock.h"

namespace gw::native_group {

// The clock has read strictly past `deadline`; a NaN deadline never passes.
bool deadline_passed(const clock::NativeClock& clock, double deadline_ms);

// One connection's probes and samples; owned by that connection's task. All send and receive times come
// from the owner's native clock, peer times from the peer's.
class ClockProbeSet {
 public:
  struct Sample {
    double rtt = 0;     // round trip, ms
    double offset = 0;  // peer clock minus the midpoint of send and receive, ms
  };

  // Numbers from 1; forgets every unanswered probe once 8 are waiting.
  std::uint64_t start_probe(double send_time);
  // The offset estimate after the reply to `probe`; none for an unknown probe or a rejected sample.
  std::optional<double> take_probe(std::uint64_t probe, double receive_time, double peer_time);
  // The offset of the fastest of the newest 8 samples (the newest among equals); none, and no change,
  // when the sample is rejected.
  std::optional<double> add_sample(double send_time, double receive_time, double peer_time);

  const std::deque<Sample>& samples() const { return samples_; }
  std::size_t pending_probes() const { return probes_.size(); }

 private:
  std::deque<Sample> samples_;
  std::unordered_map<std::uint64_t, double> probes_;
  std::uint64_t next_probe_ = 0;
};

// Removes the first entry equal to `ping` from the outstanding-ping list; false when there is none.
bool take_pending_ping(std::deque<std::uint64_t>& pings, std::uint64_t ping);

}  // namespace gw::native_group
