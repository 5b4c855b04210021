#pragma once
// Carries input messages from the MIDI server's real-time thread to an ordinary thread of ours, which hands
// them on one at a time in arrival order. The real-time side only copies into a fixed ring: it never locks,
// allocates, logs or waits. A full ring drops the message and counts it, as does a message the input drops
// because its bytes break the grammar; once the ring has run empty again the burst's drops are logged in
// one line each.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/realtime.h"
#include "base/result.h"
#include "base/thread.h"
#include "midi/port_layer.h"

namespace gw::midi {

struct InputRelayOptions {
  // Messages the ring holds: a burst of 10,000 a second (a test's, and more than a controller's wire
  // carries) with the relay thread kept from running for that whole second.
  std::size_t capacity = 16384;
  std::chrono::microseconds poll{1000};  // how often the relay thread looks into the ring
  std::string thread_name = "gigwarden-midi-in";
};

class InputRelay {
 public:
  // Starts the relay thread; `deliver` runs on it. "failed to spawn thread" when it cannot start.
  static Result<std::unique_ptr<InputRelay>> start(std::string port_name, InputHandler deliver,
                                                   InputRelayOptions options = {});
  ~InputRelay();  // stops the thread; messages still in the ring are dropped

  InputRelay(const InputRelay&) = delete;
  InputRelay& operator=(const InputRelay&) = delete;

  // Producer side (one thread at a time): copies at most 3 bytes. False when the ring was full.
  bool push(std::uint64_t timestamp_us, std::span<const std::uint8_t> bytes) GW_REALTIME;

  // Counts one message dropped for bytes that break the grammar (any thread).
  void count_malformed() GW_REALTIME { malformed_.fetch_add(1, std::memory_order_relaxed); }

  // Messages dropped so far because the ring was full.
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  struct Slot {
    std::uint64_t timestamp_us = 0;
    std::uint8_t size = 0;
    std::array<std::uint8_t, 3> bytes{};
  };

  InputRelay(std::string port_name, InputHandler deliver, InputRelayOptions options);
  void run();
  bool drain();

  std::string port_name_;
  InputHandler deliver_;
  InputRelayOptions options_;
  std::vector<Slot> ring_;                        // allocated up front
  alignas(64) std::atomic<std::size_t> head_{0};  // next slot to write (producer)
  alignas(64) std::atomic<std::size_t> tail_{0};  // next slot to read (relay thread)
  alignas(64) std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> malformed_{0};
  std::uint64_t reported_ = 0;
  std::uint64_t reported_malformed_ = 0;
  std::atomic<bool> stop_{false};
  std::optional<Thread<void>> thread_;
};

}  // namespace gw::midi
