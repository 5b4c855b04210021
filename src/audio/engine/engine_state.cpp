#include "audio/engine/engine_state.h"

#include <algorithm>
#include <bit>
#include <utility>

namespace gw::audio {

RouteQueue::RouteQueue(size_t capacity)
    : cells_(new Cell[std::bit_ceil(std::max<size_t>(capacity, 1))]),
      mask_(std::bit_ceil(std::max<size_t>(capacity, 1)) - 1),
      capacity_(std::max<size_t>(capacity, 1)) {
  for (uint64_t i = 0; i <= mask_; ++i) cells_[i].sequence.store(i, std::memory_order_relaxed);
}

bool RouteQueue::push(const FrameQueueItem& item) {
  uint64_t pos = enqueue_pos_.load(std::memory_order_relaxed);
  for (;;) {
    // A stale dequeue position only makes the queue look fuller; producers racing past this check together
    // overshoot the capacity by at most their number, which the larger ring absorbs. A `pos` behind the
    // dequeue position is stale itself and gets reloaded below.
    const uint64_t tail = dequeue_pos_.load(std::memory_order_acquire);
    if (pos >= tail && pos - tail >= capacity_) return false;
    Cell& cell = cells_[pos & mask_];
    uint64_t seq = cell.sequence.load(std::memory_order_acquire);
    auto diff = static_cast<int64_t>(seq - pos);
    if (diff == 0) {
      if (enqueue_pos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        cell.item = item;
        cell.sequence.store(pos + 1, std::memory_order_release);
        return true;
      }
    } else if (diff < 0) {
      return false;
    } else {
      pos = enqueue_pos_.load(std::memory_order_relaxed);
    }
  }
}

bool RouteQueue::pop(FrameQueueItem& out) {
  uint64_t pos = dequeue_pos_.load(std::memory_order_relaxed);
  for (;;) {
    Cell& cell = cells_[pos & mask_];
    uint64_t seq = cell.sequence.load(std::memory_order_acquire);
    auto diff = static_cast<int64_t>(seq - (pos + 1));
    if (diff == 0) {
      if (dequeue_pos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        out = cell.item;
        cell.sequence.store(pos + mask_ + 1, std::memory_order_release);
        return true;
      }
    } else if (diff < 0) {
      return false;
    } else {
      pos = dequeue_pos_.load(std::memory_order_relaxed);
    }
  }
}

size_t RouteQueue::len() const {
  uint64_t tail = dequeue_pos_.load(std::memory_order_acquire);
  uint64_t head = enqueue_pos_.load(std::memory_order_acquire);
  if (head <= tail) return 0;
  uint64_t n = head - tail;
  return n > capacity_ ? capacity_ : static_cast<size_t>(n);
}

void RouteQueue::clear() {
  FrameQueueItem dropped;
  while (pop(dropped)) {
  }
  clears_.fetch_add(1, std::memory_order_release);
}

namespace {
template <size_t... I>
std::array<RouteQueue, kRouteQueueCount> make_route_queues(size_t capacity, std::index_sequence<I...>) {
  return {{((void)I, RouteQueue(capacity))...}};
}
}  // namespace

EngineState::EngineState(const EngineSettings& settings)
    : route_queues(make_route_queues(settings.queue_capacity, std::make_index_sequence<kRouteQueueCount>{})),
      output(settings.render_fill_frames),
      epoch_(std::chrono::steady_clock::now()) {}

double engine_time_ms(const EngineState& state) {
  auto elapsed = std::chrono::steady_clock::now() - state.epoch();
  return std::chrono::duration<double, std::milli>(elapsed).count();
}

uint64_t engine_whole_ms(const EngineState& state) {
  auto elapsed = std::chrono::steady_clock::now() - state.epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  return ns <= 0 ? 0 : static_cast<uint64_t>(ns) / 1000000u;
}

}  // namespace gw::audio
