#pragma once
// The shared engine state: every field that commands, the render thread, the output thread and the device
// callbacks exchange. Scalars are individually atomic; multi-field changes are made under `transport_lock`
// and readers outside it rely on the generation counters to notice a mixed snapshot.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "audio/engine/compiled_plan.h"
#include "audio/engine/loaded_stems.h"
#include "base/poison_mutex.h"
#include "base/realtime.h"

namespace gw::audio {

inline constexpr size_t kRouteQueueCount = 16;
inline constexpr size_t kRouteQueueCapacity = 48000;
inline constexpr uint32_t kNoIndex = 0xFFFFFFFFu;  // set-list indexes: all ones = none

// One time-stamped stereo frame from the render thread to the mixer.
struct FrameQueueItem {
  double time = 0.0;  // source seconds of this frame
  double step = 0.0;  // source seconds per output frame at the rate it was rendered with
  float left = 0.0f;
  float right = 0.0f;
};
static_assert(sizeof(FrameQueueItem) == 24);

// Bounded lock-free multi-producer multi-consumer ring (per-cell sequence numbers). Push fails when full,
// pop fails when empty; neither ever waits. Any capacity works; the cells round up to a power of two.
class RouteQueue {
 public:
  explicit RouteQueue(size_t capacity = kRouteQueueCapacity);
  RouteQueue(const RouteQueue&) = delete;
  RouteQueue& operator=(const RouteQueue&) = delete;

  bool push(const FrameQueueItem& item) GW_REALTIME;
  bool pop(FrameQueueItem& out) GW_REALTIME;
  size_t len() const GW_REALTIME;
  size_t capacity() const { return capacity_; }
  void clear() GW_REALTIME;
  // Completed clears so far. A consumer that popped during a clear may hold a frame from anywhere in the
  // old contents; this tells it to let go.
  uint64_t clears() const GW_REALTIME { return clears_.load(std::memory_order_acquire); }

 private:
  struct Cell {
    std::atomic<uint64_t> sequence;
    FrameQueueItem item;
  };
  std::unique_ptr<Cell[]> cells_;
  uint64_t mask_;    // ring size - 1; the ring is a power of two so indexing needs no division
  size_t capacity_;  // items a push may hold, at most the ring size
  alignas(64) std::atomic<uint64_t> enqueue_pos_{0};
  alignas(64) std::atomic<uint64_t> dequeue_pos_{0};
  std::atomic<uint64_t> clears_{0};
};

// Marks a real-time reader of the shared slots. While any guard lives, values swapped out of a slot are kept
// alive, so audio threads read slots through plain pointers and never drop the last reference.
class RtReadGuard {
 public:
  explicit RtReadGuard(std::atomic<uint64_t>& readers) GW_REALTIME : readers_(readers) {
    readers_.fetch_add(1, std::memory_order_seq_cst);
  }
  ~RtReadGuard() GW_REALTIME { readers_.fetch_sub(1, std::memory_order_seq_cst); }
  RtReadGuard(const RtReadGuard&) = delete;
  RtReadGuard& operator=(const RtReadGuard&) = delete;

 private:
  std::atomic<uint64_t>& readers_;
};

// An atomically replaceable optional shared value. Other threads copy the handle; real-time readers peek at
// the pointer under an RtReadGuard. Replaced values are released by `store` or `reclaim`, never by a reader.
template <class T>
class SharedSlot {
 public:
  explicit SharedSlot(std::atomic<uint64_t>& rt_readers) : rt_readers_(rt_readers) {}
  SharedSlot(const SharedSlot&) = delete;
  SharedSlot& operator=(const SharedSlot&) = delete;

  std::shared_ptr<const T> load() const {
    std::lock_guard lock(mutex_);
    return current_;
  }

  void store(std::shared_ptr<const T> value) {
    {
      std::lock_guard lock(mutex_);
      raw_.store(value.get(), std::memory_order_seq_cst);
      if (current_) retired_.push_back(std::move(current_));
      current_ = std::move(value);
    }
    reclaim();
  }

  void reset() { store(nullptr); }

  const T* peek(const RtReadGuard&) const GW_REALTIME { return raw_.load(std::memory_order_seq_cst); }

  // Releases replaced values once no real-time reader is inside a guard (any moment of zero readers after
  // the swap proves nobody still holds the old pointer).
  void reclaim() {
    std::vector<std::shared_ptr<const T>> released;
    {
      std::lock_guard lock(mutex_);
      if (retired_.empty() || rt_readers_.load(std::memory_order_seq_cst) != 0) return;
      released.swap(retired_);
    }
  }

  size_t retired_count() const {
    std::lock_guard lock(mutex_);
    return retired_.size();
  }

 private:
  std::atomic<uint64_t>& rt_readers_;
  mutable std::mutex mutex_;
  std::shared_ptr<const T> current_;
  std::atomic<const T*> raw_{nullptr};
  std::vector<std::shared_ptr<const T>> retired_;
};

// Lock with no data of its own; a holder that fails marks it, and later holders carry on.
using EngineLock = PoisonMutex<std::monostate>;

struct EngineSettings {
  size_t queue_capacity = kRouteQueueCapacity;
  uint64_t render_fill_frames = 24000;  // the render thread rests while its fullest queue holds this many
  std::chrono::microseconds render_ahead_sleep{2000};
  std::chrono::microseconds render_idle_sleep{4000};
};

struct EngineState {
  explicit EngineState(const EngineSettings& settings = {});
  EngineState(const EngineState&) = delete;
  EngineState& operator=(const EngineState&) = delete;

  // Route queues and clock.
  std::array<RouteQueue, kRouteQueueCount> route_queues;
  std::chrono::steady_clock::time_point epoch;

  // Transport.
  std::atomic<uint64_t> position{0};
  std::atomic<uint64_t> duration_frames{0};
  std::atomic<uint64_t> duration_out_frames{0};
  std::atomic<uint64_t> latency_frames{0};
  std::atomic<uint64_t> start_frame{0};
  std::atomic<uint64_t> audible_start_ms{0};
  std::atomic<uint64_t> song_end_ms{0};
  std::atomic<bool> playing{false};
  std::atomic<uint32_t> output_state{0};  // 0 running, 1 starved, 2 device stopped or failed, 3 connecting
  std::atomic<uint32_t> output_latency_us{0};
  std::atomic<uint32_t> sample_rate{48000};
  std::atomic<uint32_t> playback_rate_pm{1000};
  std::atomic<int64_t> offset_ms{0};

  // Loaded material. `rt_readers` counts real-time readers inside an RtReadGuard; it must precede the slots.
  std::atomic<uint64_t> rt_readers{0};
  SharedSlot<LoadedStemSet> stems_slot{rt_readers};
  SharedSlot<CompiledPerformancePlan> plan_slot{rt_readers};
  SharedSlot<std::string> setlist_plan_id_slot{rt_readers};

  // Generation and change counters.
  std::atomic<uint64_t> render_generation{0};
  std::atomic<uint64_t> carry_generation{~uint64_t{0}};
  std::atomic<uint32_t> carry_rate_pm{1000};
  std::atomic<uint64_t> output_generation{0};
  std::atomic<uint64_t> transport_generation{0};
  std::atomic<uint64_t> config_counter{0};
  std::atomic<uint64_t> start_counter{0};
  std::atomic<uint64_t> loop_counter{0};
  std::atomic<uint64_t> timeline_resync_counter{0};
  std::atomic<uint64_t> underrun_counter{0};
  std::atomic<uint64_t> setlist_generation{0};
  std::atomic<uint64_t> setlist_song_counter{0};

  // Mix and click.
  std::atomic<uint32_t> backing_gain_pm{1000};
  std::atomic<uint32_t> backing_volume_pm{1000};
  std::atomic<bool> click_enabled{false};
  std::atomic<uint32_t> click_sound{0};
  std::atomic<uint32_t> click_volume_pm{650};
  std::atomic<uint32_t> click_frames_per_beat{24000};
  std::atomic<uint32_t> click_beats_per_bar{4};
  std::atomic<uint64_t> click_phase_frames{0};
  std::atomic<uint64_t> click_anchor_frames{0};
  std::atomic<uint64_t> click_route_mask{1};

  // Routes.
  std::atomic<uint32_t> route_count{1};
  PoisonMutex<std::vector<std::string>> route_ids{std::vector<std::string>{"output-1"}};
  std::atomic<bool> bridge_mode{false};
  std::atomic<bool> bridge_stalled{false};

  // Set list and pedalboard.
  std::atomic<bool> setlist_active{false};
  std::atomic<bool> transition_barrier{false};
  std::atomic<uint32_t> setlist_index{kNoIndex};
  std::atomic<uint32_t> setlist_permitted_index{kNoIndex};
  std::atomic<uint32_t> setlist_prepared_index{kNoIndex};
  std::atomic<uint32_t> setlist_confirmed_index{kNoIndex};
  std::atomic<uint64_t> confirmation_valid_until_ms{0};
  std::atomic<uint64_t> transition_wait_until_ms{0};
  PoisonMutex<std::optional<std::string>> setlist_error;
  PoisonMutex<std::optional<std::string>> warning;
  std::atomic<bool> pedalboard_preparing{false};
  std::atomic<bool> pedalboard_pending{false};
  std::atomic<bool> pedalboard_failed{false};

  // Render thread fill target in frames (raised in companion-channel mode).
  std::atomic<uint64_t> render_fill_frames{24000};

  // `transport_lock` before `render_lock`; nothing else is taken while `render_lock` is held.
  EngineLock transport_lock;
  EngineLock render_lock;
};

// Counts the loop passes between two positions and adds them to `loop_counter`, `timeline_resync_counter`
// and `start_counter`. `plan` is the caller's snapshot of `plan_slot` (none: nothing happens).
void advance_plan_position(EngineState& state, const CompiledPerformancePlan* plan, uint64_t old_position,
                           uint64_t new_position) GW_REALTIME;
// The same with the plan in `plan_slot`.
void advance_plan_position(EngineState& state, uint64_t old_position, uint64_t new_position) GW_REALTIME;

// Engine time: milliseconds since `epoch`.
double engine_time_ms(const EngineState& state);
// Whole engine milliseconds (nanoseconds / 1,000,000, truncated).
uint64_t engine_whole_ms(const EngineState& state);

}  // namespace gw::audio
