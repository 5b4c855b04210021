#pragma once
// When a JACK cycle's block goes out, on our clock. The server tells each process call when its cycle began
// on the server's microsecond clock and the server's frame time then; the first says where the server's
// timeline stands, the second how far it moved since the block before. Its estimate of the start goes astray
// on a loaded server (a cycle put 10-50 ms late, and the next back on its timeline), while the frame time
// steps by exactly the frames of the cycles that ran, also those our client missed. So a block is dated by
// the frames since the one before, and follows the server's estimate where that stays close, or where it
// stays away for a second block in a row (the server's timeline itself moved on). A block never goes out
// before the one before has played out, by the length the server gives that cycle (its clock and the
// device's may run a little apart): dates never go back. Only a second call for one cycle shares the first
// one's date.
//
// Header-only so that the test's capture client dates its cycles by the same rule.

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/clock.h"
#include "base/realtime.h"

namespace gw::audio::devices {

// The cycle's start on our clock from one reading: its start on the server's clock (`cycle_start_us`),
// carried over by its age on that clock at `now` (`server_now_us`), since the server may keep a clock other
// than ours. A process call can run well after its cycle began; the block is still heard by the cycle's
// time, also when the server runs behind its own timeline (held-up cycles of a loaded server). The estimate
// may stand a little ahead of its now; more than a cycle (`period_us`) ahead, as a loaded server without
// real-time priority has put it (200 ms), or a second old, it is no reading.
inline std::optional<clock::Instant> jack_cycle_start(clock::Instant now, std::uint64_t server_now_us,
                                                      std::uint64_t cycle_start_us,
                                                      std::uint64_t period_us) GW_REALTIME {
  constexpr std::uint64_t kOldestUs = 1'000'000;
  if (cycle_start_us > server_now_us) {
    const std::uint64_t ahead = cycle_start_us - server_now_us;
    if (ahead > period_us) return std::nullopt;
    return now + std::chrono::microseconds(ahead);
  }
  const std::uint64_t age = server_now_us - cycle_start_us;
  if (age > kOldestUs) return std::nullopt;
  return now - std::chrono::microseconds(age);
}

// What the server told of one cycle in its process call.
struct CycleReading {
  bool read = false;                // the server gave its cycle times at all
  std::uint64_t server_now_us = 0;  // the server's clock at the reading
  std::uint64_t start_us = 0;       // the cycle's start on that clock
  std::uint64_t next_us = 0;        // and the next cycle's, as the server expects it
  std::uint32_t frame = 0;          // the server's frame time at the cycle's start (wraps)
};

// The dates of one stream's blocks, block after block, on the process thread.
class CycleDating {
 public:
  // How far the server's estimate may stand from the frames' count before it is taken for astray.
  static constexpr std::chrono::microseconds kTolerance{1000};
  // How far the server's length of a cycle may stand from its frames at the nominal rate: a sound card's
  // clock runs a few parts per million off, a loaded server's cycles were seen 1.4 % long, and an estimate
  // gone astray stands off by far more.
  static constexpr std::int64_t kLengthSlackPerMille = 50;

  // The instant the block of `frames` frames at `rate_hz`, read as `reading` at `now`, goes out.
  clock::Instant date(clock::Instant now, const CycleReading& reading, std::uint32_t frames,
                      std::uint32_t rate_hz) GW_REALTIME {
    // A process call can find the server's frame time where it stood for the block before: the server
    // calls a client that missed a cycle twice in a row, and the first call's block never went out in the
    // cycle it was for. The second call's block goes out in the cycle both read.
    if (previous_ && reading.read && previous_->counted && reading.frame == previous_->frame) {
      return previous_->date;
    }
    const std::uint64_t rate = rate_hz > 0 ? rate_hz : 1;
    const std::uint64_t period_us = std::uint64_t{frames} * 1'000'000U / rate;
    const std::optional<clock::Instant> measured =
        reading.read ? jack_cycle_start(now, reading.server_now_us, reading.start_us, period_us) : std::nullopt;

    const std::chrono::nanoseconds nominal = span(frames, rate);
    std::chrono::nanoseconds length = nominal;
    if (reading.read && reading.next_us > reading.start_us) {
      const std::chrono::nanoseconds told = std::chrono::microseconds(reading.next_us - reading.start_us);
      const auto slack = nominal * kLengthSlackPerMille / 1000;
      if (told >= nominal - slack && told <= nominal + slack) length = told;
    }

    clock::Instant at = measured.value_or(now);
    if (previous_) {
      const Block& p = *previous_;
      const clock::Instant played_out = p.date + p.length;
      // The frames since the block before: the cycles that ran, ours or not. A count that does not fit
      // (no reading, a server that started its count again) leaves only the block before to go by.
      const std::uint32_t moved = reading.frame - p.frame;
      const bool counted = reading.read && p.counted && p.frames > 0 && moved >= p.frames && moved <= rate;
      const clock::Instant expected = counted ? p.date + p.length * moved / p.frames : played_out;
      if (!measured) {
        at = counted ? expected : std::max(now, played_out);
        astray_ahead_ = false;
      } else {
        const auto off = *measured - expected;
        const bool near = off <= kTolerance && off >= -kTolerance;
        // Ahead twice running: the server's timeline moved on (a stalled server starts again later).
        const bool moved_on = off > kTolerance && astray_ahead_;
        at = near || moved_on || !counted ? *measured : expected;
        astray_ahead_ = off > kTolerance && !moved_on;
      }
      at = std::max(at, played_out);
    }
    previous_ = Block{at, length, reading.frame, frames, reading.read};
    return at;
  }

  // The stream starts again: nothing before counts.
  void reset() {
    previous_.reset();
    astray_ahead_ = false;
  }

 private:
  struct Block {
    clock::Instant date;
    std::chrono::nanoseconds length{0};  // how long the server takes the cycle to last
    std::uint32_t frame = 0;
    std::uint32_t frames = 0;
    bool counted = false;  // `frame` is the server's
  };
  static std::chrono::nanoseconds span(std::uint64_t frames, std::uint64_t rate) GW_REALTIME {
    return std::chrono::nanoseconds(static_cast<std::int64_t>(frames * 1'000'000'000ULL / rate));
  }

  std::optional<Block> previous_;
  bool astray_ahead_ = false;
};

}  // namespace gw::audio::devices
