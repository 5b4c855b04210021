/*
 * Moves short MIDI messages from one producer thread to a relay thread through a lock-free ring.
 * push() writes at head_ and drain() reads at tail_; each side stores only its own index, so
 * neither has to lock. run() drains until the ring is empty, reports new drops, then sleeps for
 * one poll interval, until stop_ is set.
 */
#include "midi/input_relay.h"

#include <algorithm>
#include <thread>

#include "base/log.h"

namespace gw::midi {

namespace {
constexpr std::string_view kLogTarget = "app_lib::midi";
}

// One slot always stays empty, so that equal indices mean empty and never full: capacity 8 makes 9
// slots, and capacity 0 makes 2, which hold one message.
InputRelay::InputRelay(std::string port_name, InputHandler deliver, InputRelayOptions options)
    : port_name_(std::move(port_name)),
      deliver_(std::move(deliver)),
      options_(std::move(options)),
      ring_(std::max<std::size_t>(options_.capacity, 1) + 1) {}

Result<std::unique_ptr<InputRelay>> InputRelay::start(std::string port_name, InputHandler deliver,
                                                      InputRelayOptions options) {
  std::unique_ptr<InputRelay> relay(new InputRelay(std::move(port_name), std::move(deliver), std::move(options)));
  GW_TRY(auto thread, spawn_thread({.name = relay->options_.thread_name}, [r = relay.get()] { r->run(); }));
  relay->thread_.emplace(std::move(thread));
  return relay;
}

InputRelay::~InputRelay() {
  stop_.store(true, std::memory_order_release);
  if (thread_) (void)thread_->join();
}

bool InputRelay::push(std::uint64_t timestamp_us, std::span<const std::uint8_t> bytes) GW_REALTIME {
  const std::size_t head = head_.load(std::memory_order_relaxed);
  std::size_t next = head + 1;
  if (next == ring_.size()) next = 0;
  if (next == tail_.load(std::memory_order_acquire)) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  Slot& slot = ring_[head];
  slot.timestamp_us = timestamp_us;
  slot.size = static_cast<std::uint8_t>(std::min<std::size_t>(bytes.size(), slot.bytes.size()));
  for (std::size_t i = 0; i < slot.size; ++i) slot.bytes[i] = bytes[i];
  // Publishes the slot: this release pairs with the acquire load in drain(), so the index may move
  // only after the bytes are written.
  head_.store(next, std::memory_order_release);
  return true;
}

bool InputRelay::drain() {
  bool any = false;
  std::size_t tail = tail_.load(std::memory_order_relaxed);
  while (tail != head_.load(std::memory_order_acquire)) {
    const Slot slot = ring_[tail];
    tail = tail + 1 == ring_.size() ? 0 : tail + 1;
    // The slot has been copied, so it goes back to the producer before a delivery that may take
    // long.
    tail_.store(tail, std::memory_order_release);
    deliver_(slot.timestamp_us, std::span<const std::uint8_t>(slot.bytes.data(), slot.size));
    any = true;
  }
  return any;
}

void InputRelay::run() {
  while (!stop_.load(std::memory_order_acquire)) {
    if (drain()) continue;
    // The ring ran empty: whatever was dropped since the last report belongs to one burst.
    const std::uint64_t dropped = dropped_.load(std::memory_order_relaxed);
    // reported_ is the total already logged: with 24 dropped and 12 reported, the line says 12.
    if (dropped != reported_) {
      log::warn(kLogTarget, "MIDI input {}: {} messages dropped, the input queue was full", port_name_,
                dropped - reported_);
      reported_ = dropped;
    }
    const std::uint64_t malformed = malformed_.load(std::memory_order_relaxed);
    if (malformed != reported_malformed_) {
      log::warn(kLogTarget, "MIDI input {}: {} messages dropped, their bytes break the MIDI message grammar",
                port_name_, malformed - reported_malformed_);
      reported_malformed_ = malformed;
    }
    std::this_thread::sleep_for(options_.poll);
  }
}

}  // namespace gw::midi
