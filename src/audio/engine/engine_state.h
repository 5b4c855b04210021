#pragma once
// The shared engine state: every field that commands, the render thread, the output thread and the device
// callbacks exchange, grouped by the one module that writes each group. Writing takes the group's token,
// which only that module (and the test builder) can make; anyone may read. Multi-field changes are made
// under `transport_lock`; readers outside it take the transport as one snapshot (transport.h).
// The settings the mixer and the render thread use together (rate, click grid, levels, offset, click routes)
// are one value, replaced whole.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "audio/engine/compiled_plan.h"
#include "audio/engine/loaded_stems.h"
#include "base/poison_mutex.h"
#include "base/realtime.h"
#include "base/result.h"

namespace gw::audio {

inline constexpr size_t kRouteQueueCount = 16;
inline constexpr size_t kRouteQueueCapacity = 48000;
inline constexpr uint32_t kNoIndex = 0xFFFFFFFFu;  // set-list indexes: all ones = none

// One time-stamped stereo frame, as the mixer sees it.
struct FrameQueueItem {
  double time = 0.0;  // source seconds of this frame
  double step = 0.0;  // source seconds per output frame at the rate it was rendered with
  float left = 0.0f;
  float right = 0.0f;
};

// The consumer's place in a RouteQueue. It reads in place between `begin_read` and `end_read`; nothing is
// released until `end_read`.
struct RouteCursor {
  uint64_t position = 0;    // next frame to read
  uint64_t end = 0;         // written frames at `begin_read`
  uint64_t committed = 0;   // read position at `begin_read`
  uint64_t chunk = 0;       // chunk holding `position`
  uint64_t chunk_end = 0;   // first frame after that chunk, as far as known at `begin_read`
  uint64_t chunks_end = 0;  // published chunks at `begin_read`
  uint64_t clears_seen = 0;
  double chunk_time = 0.0;  // time of the chunk's first frame
  double step = 0.0;
  uint64_t chunk_start = 0;
};

// Bounded ring of interleaved stereo frames from one producer (the render thread, or a command emptying it,
// under `render_lock`) to one consumer. Frames come in chunks that carry one time stamp and step each; the
// consumer reads them in place and releases a block at a time. Capacity is in frames; the ring holds twice
// that, so a consumer still reading frames that a clear released never sees them overwritten.
class RouteQueue {
 public:
  explicit RouteQueue(size_t capacity = kRouteQueueCapacity);
  RouteQueue(const RouteQueue&) = delete;
  RouteQueue& operator=(const RouteQueue&) = delete;

  // Producer. Room for `frames` more frames at the write end, in at most two pieces (the ring wraps).
  size_t free_frames() const GW_REALTIME;
  std::array<std::span<float>, 2> write_area(size_t frames) GW_REALTIME;
  // Publishes the next `frames` frames of the write area as one chunk; a chunk that continues the last one
  // in time joins it. False (nothing published) when they do not fit.
  bool commit(size_t frames, double time, double step) GW_REALTIME;
  bool push(const FrameQueueItem& item) GW_REALTIME;
  void clear() GW_REALTIME;
  // Marks where the frames written next begin: the first frame of a song queued behind another.
  void set_seam() GW_REALTIME { seam_.store(write_pos_.load(std::memory_order_relaxed), std::memory_order_release); }

  // Consumer.
  void begin_read(RouteCursor& cursor) const GW_REALTIME;
  // Finds the chunk that holds the cursor's read position; false when nothing is left to read.
  bool locate(RouteCursor& cursor) const GW_REALTIME {
    if (cursor.position >= cursor.end) return false;
    if (cursor.position >= cursor.chunk_end || cursor.position < cursor.chunk_start) load_chunk(cursor);
    return true;
  }
  bool read(RouteCursor& cursor, FrameQueueItem& out) const GW_REALTIME {
    if (!locate(cursor)) return false;
    const uint64_t at = cursor.position & mask_;
    out.time = cursor.chunk_time + static_cast<double>(cursor.position - cursor.chunk_start) * cursor.step;
    out.step = cursor.step;
    out.left = frames_[2 * at];
    out.right = frames_[2 * at + 1];
    ++cursor.position;
    return true;
  }
  // The frame at a position the cursor may read (between its read position and `end`).
  const float* frame_at(uint64_t position) const GW_REALTIME { return frames_.get() + 2 * (position & mask_); }
  // Frames from `position` to where the ring wraps.
  uint64_t frames_before_wrap(uint64_t position) const GW_REALTIME { return mask_ + 1 - (position & mask_); }
  // Releases what the cursor read; false when a clear came in between (nothing released, the cursor is stale).
  bool end_read(RouteCursor& cursor) GW_REALTIME;
  bool pop(FrameQueueItem& out) GW_REALTIME;

  size_t len() const GW_REALTIME;
  size_t capacity() const { return capacity_; }
  // Completed clears so far. A consumer holding frames from before a clear lets go of them.
  uint64_t clears() const GW_REALTIME { return clears_.load(std::memory_order_acquire); }
  // Reads past everything before the seam (the song that ended); false when the cursor is already beyond it.
  bool skip_to_seam(RouteCursor& cursor) const GW_REALTIME {
    const uint64_t seam = seam_.load(std::memory_order_acquire);
    if (cursor.position > seam) return false;
    cursor.position = std::min(seam, cursor.end);
    return true;
  }

 private:
  struct Chunk {
    uint64_t start = 0;
    double time = 0.0;
    double step = 0.0;
  };
  static constexpr uint64_t kChunkSlots = 4096;

  void load_chunk(RouteCursor& cursor) const GW_REALTIME;

  std::unique_ptr<float[]> frames_;
  std::unique_ptr<Chunk[]> chunks_;
  uint64_t mask_;    // ring frames - 1
  size_t capacity_;  // frames a producer may hold unread
  // Producer-only.
  uint64_t oldest_chunk_ = 0;  // chunks before it are fully read
  bool open_ = false;          // the last chunk may be continued
  RouteCursor pop_cursor_;     // consumer-only, for `pop`
  alignas(64) std::atomic<uint64_t> write_pos_{0};
  std::atomic<uint64_t> chunk_count_{0};
  std::atomic<uint64_t> clear_chunk_{0};  // first chunk after the latest clear
  std::atomic<uint64_t> seam_{0};
  alignas(64) std::atomic<uint64_t> read_pos_{0};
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
// the pointer under an RtReadGuard. Replaced values are released by a writer or by `reclaim`, never by a
// reader. Writing takes a `Write` token.
template <class T, class Write>
class SharedSlot {
 public:
  explicit SharedSlot(std::atomic<uint64_t>& rt_readers, std::shared_ptr<const T> initial = nullptr)
      : rt_readers_(rt_readers), current_(std::move(initial)), raw_(current_.get()) {}
  SharedSlot(const SharedSlot&) = delete;
  SharedSlot& operator=(const SharedSlot&) = delete;

  std::shared_ptr<const T> load() const {
    std::lock_guard lock(mutex_);
    return current_;
  }

  void store(Write, std::shared_ptr<const T> value) {
    {
      std::lock_guard lock(mutex_);
      swap_in(std::move(value));
    }
    reclaim();
  }

  void reset(Write write) { store(write, nullptr); }

  // Replaces the value with a changed copy; updates never lose one another. `change` runs under the slot's
  // lock, so it must not take another lock.
  void update(Write, const std::function<void(T&)>& change) {
    {
      std::lock_guard lock(mutex_);
      auto next = current_ ? std::make_shared<T>(*current_) : std::make_shared<T>();
      change(*next);
      swap_in(std::move(next));
    }
    reclaim();
  }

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
  void swap_in(std::shared_ptr<const T> value) {
    raw_.store(value.get(), std::memory_order_seq_cst);
    if (current_) retired_.push_back(std::move(current_));
    current_ = std::move(value);
  }

  std::atomic<uint64_t>& rt_readers_;
  mutable std::mutex mutex_;
  std::shared_ptr<const T> current_;
  std::atomic<const T*> raw_{nullptr};
  std::vector<std::shared_ptr<const T>> retired_;
};

// An atomic field that anyone reads and only the holder of a `Write` token changes.
template <class T, class Write>
class Owned {
 public:
  constexpr explicit Owned(T initial) noexcept : value_(initial) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;

  T load() const noexcept GW_REALTIME { return value_.load(); }

  void store(Write, T value) noexcept GW_REALTIME { value_.store(value); }
  T exchange(Write, T value) noexcept GW_REALTIME { return value_.exchange(value); }
  bool compare_exchange_strong(Write, T& expected, T desired) noexcept GW_REALTIME {
    return value_.compare_exchange_strong(expected, desired);
  }
  bool compare_exchange_weak(Write, T& expected, T desired) noexcept GW_REALTIME {
    return value_.compare_exchange_weak(expected, desired);
  }
  T fetch_add(Write, T delta) noexcept GW_REALTIME
    requires std::is_integral_v<T>
  {
    return value_.fetch_add(delta);
  }

 private:
  std::atomic<T> value_;
};

// A lock-protected field that anyone reads (as a copy) and only the holder of a `Write` token changes. A
// holder that fails marks the lock; readers decide whether to carry on.
template <class T, class Write>
class OwnedLocked {
 public:
  OwnedLocked() = default;
  explicit OwnedLocked(T initial) : value_(std::move(initial)) {}

  T read() const { return *value_.lock_ignoring_poison(); }
  // The value, or `poisoned_text` when a holder failed while holding the lock.
  Result<T> read_or(std::string poisoned_text) const {
    GW_TRY(auto guard, value_.lock_or(std::move(poisoned_text)));
    return *guard;
  }
  typename PoisonMutex<T>::Guard lock(Write) { return value_.lock(); }

 private:
  mutable PoisonMutex<T> value_;
};

// Wakes a thread that waits for work: the render thread (every change of what it renders or whether it
// plays signals) and the output thread's resting streams (a start, or one scheduled soon, signals). Commands
// and start threads only; audio threads never signal.
class RenderWake {
 public:
  void signal();
  uint64_t count() const;
  // Returns once the count differs from `seen`, stop is requested or `limit` passed.
  void wait(uint64_t seen, std::stop_token stop, std::chrono::milliseconds limit);
  // As above, without a limit.
  void wait(uint64_t seen, std::stop_token stop);

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  uint64_t count_ = 0;
};

// Lock with no data of its own; a holder that fails marks it, and later holders carry on.
using EngineLock = PoisonMutex<std::monostate>;

struct EngineSettings {
  size_t queue_capacity = kRouteQueueCapacity;
  uint64_t render_fill_frames = 24000;  // the render thread rests while its fullest queue holds this many
  std::chrono::microseconds render_ahead_sleep{2000};
  std::chrono::microseconds render_idle_sleep{4000};
};

namespace testing {
class EngineStateBuilder;
}

// Write tokens. Each is made only in the module named beside it, and by the test builder.
class TransportWrite {  // transport.cpp
  constexpr TransportWrite() = default;
  friend struct TransportWriter;
  friend class testing::EngineStateBuilder;
};
class MixWrite {  // mix_params.cpp
  constexpr MixWrite() = default;
  friend struct MixWriter;
  friend class testing::EngineStateBuilder;
};
class RenderWrite {  // render.cpp
  constexpr RenderWrite() = default;
  friend struct RenderWriter;
  friend class testing::EngineStateBuilder;
};
class OutputWrite {  // output_status.cpp
  constexpr OutputWrite() = default;
  friend struct OutputWriter;
  friend class testing::EngineStateBuilder;
};
class SetlistWrite {  // setlist_state.cpp
  constexpr SetlistWrite() = default;
  friend struct SetlistWriter;
  friend class testing::EngineStateBuilder;
};

// Whether the outputs can play.
enum class OutputState : uint32_t {
  Running = 0,
  Starved = 1,     // the mixer stopped playback because audio data was not ready
  Failed = 2,      // the output device stopped or failed
  Connecting = 3,  // outputs are being opened
};

// Failed or connecting outputs refuse every start.
constexpr bool output_unavailable(OutputState state) {
  return state == OutputState::Failed || state == OutputState::Connecting;
}

// The settings the mixer and the render thread use together, replaced whole so that one block or pass never
// mixes an old setting with a new one. Frame counts are in frames of the output rate at the current rate.
// Written by mix_params.cpp: the metronome, level and offset commands, the output configuration's click
// routes, and the transport's rate and sample-rate changes. Lock: the slot's own, taken for nothing else.
struct MixParams {
  uint32_t playback_rate_pm = 1000;
  int64_t offset_ms = 0;  // added to every stem's own offset

  bool click_enabled = false;
  uint32_t click_sound = 0;  // ClickSound index 0..4
  uint32_t click_frames_per_beat = 24000;
  uint32_t click_beats_per_bar = 4;
  uint64_t click_phase_frames = 0;
  uint64_t click_anchor_frames = 0;  // position when the grid was last set
  uint64_t click_route_mask = 1;     // bit i = route i

  uint32_t backing_gain_pm = 1000;    // applied at once
  uint32_t backing_volume_pm = 1000;  // the mixer ramps towards it
  uint32_t click_volume_pm = 650;
};

// Lets a reader outside `transport_lock` take the transport fields, the plan and the rate as one value: every
// change of them is made inside a write section. Audio threads write without the lock, so several sections
// may be open at once: the word counts open sections (low half) and closed ones (high half). A read holds
// when no section was open as it began and the word has not moved since. Writers never wait.
class TransportSequence {
 public:
  void begin(TransportWrite) noexcept GW_REALTIME { word_.fetch_add(1); }
  void end(TransportWrite) noexcept GW_REALTIME { word_.fetch_add(kClosed - 1); }

  uint64_t read_begin() const noexcept { return word_.load(); }
  bool read_holds(uint64_t begun) const noexcept { return (begun & (kClosed - 1)) == 0 && word_.load() == begun; }

 private:
  static constexpr uint64_t kClosed = uint64_t{1} << 32;
  std::atomic<uint64_t> word_{0};
};

// Where the song stands and whether it plays. Written by transport.cpp only: commands and the start threads
// under `transport_lock` (so is the output thread's sample-rate change); the audio threads' position advance
// and stops without a lock, the position by compare-and-swap so that a concurrent seek wins. Every write is
// made inside a section of `sequence`.
struct TransportFields {
  TransportSequence sequence;

  Owned<uint64_t, TransportWrite> position{0};
  Owned<uint64_t, TransportWrite> duration_frames{0};      // song length at rate 1
  Owned<uint64_t, TransportWrite> duration_out_frames{0};  // song length at the current rate
  Owned<uint64_t, TransportWrite> latency_frames{0};       // `position` runs this far ahead of what is heard
  Owned<uint64_t, TransportWrite> start_frame{0};          // the audible position never goes below it
  Owned<uint64_t, TransportWrite> audible_start_ms{0};
  Owned<uint64_t, TransportWrite> song_end_ms{0};  // 0 = none
  Owned<bool, TransportWrite> playing{false};
  Owned<uint32_t, TransportWrite> sample_rate{48000};

  Owned<uint64_t, TransportWrite> transport_generation{0};  // withdraws starts and loads in flight
  Owned<uint64_t, TransportWrite> config_counter{0};        // the mixer re-bases its clock
  Owned<uint64_t, TransportWrite> start_counter{0};
  Owned<uint64_t, TransportWrite> loop_counter{0};
  Owned<uint64_t, TransportWrite> timeline_resync_counter{0};
  // Each start gets a new serial; a scheduled one also names the engine-clock frame (frames of
  // `sample_rate` since `epoch`) at which the position's frame goes out (0: at the next block).
  Owned<uint64_t, TransportWrite> start_serial{0};
  Owned<uint64_t, TransportWrite> start_clock_frame{0};
  // The start was placed on an agreed instant (a group's): the song keeps to the timeline that instant began,
  // making up for frames the device loses on the way. A lone machine's plays every frame.
  Owned<bool, TransportWrite> start_keeps_timeline{false};
  // The song armed to follow this one without a gap (`follow_slot`): the mixer starts it on the frame after
  // this song's last. While it is started but not yet settled into the slots, the mixer and the render
  // thread take the song from `follow_slot`.
  Owned<uint32_t, TransportWrite> follow_state{0};  // FollowState
  Owned<uint64_t, TransportWrite> follow_serial{0};
  Owned<uint64_t, TransportWrite> handover_counter{0};  // a follow-on started: queued frames before the seam go
};

enum FollowState : uint32_t {
  kFollowNone = 0,
  kFollowArmed = 1,
  kFollowStarting = 2,  // the mixer is starting it
  kFollowStarted = 3,   // started; the slots still hold the song before it
};

// A set list's next song as the mixer and the render thread take it over from the current one.
struct FollowOn {
  std::shared_ptr<const LoadedStemSet> stems;
  std::shared_ptr<const CompiledPerformancePlan> plan;
  uint64_t serial = 0;
  uint64_t transport_generation = 0;  // armed under it: any transport command since withdraws the follow-on
  uint64_t setlist_generation = 0;    // and so does a new or cancelled set list
  uint32_t entry_index = kNoIndex;
  uint32_t sample_rate = 0;  // what its frame counts are in
  uint32_t playback_rate_pm = 1000;
  int64_t offset_ms = 0;
  uint32_t backing_volume_pm = 1000;
  uint64_t position = 0;  // where it starts, in frames at its own rate
  uint64_t duration_frames = 0;
  uint64_t duration_out_frames = 0;
  uint64_t gap_frames = 0;      // the break before it, in output frames: silence from the seam on
  bool keeps_timeline = false;  // after its break, it starts on a group's agreed instant
};

// The re-render protocol's counters. Written by render.cpp only, under `render_lock`.
struct RenderFields {
  Owned<uint64_t, RenderWrite> render_generation{0};
  Owned<uint64_t, RenderWrite> carry_generation{~uint64_t{0}};  // u64::MAX: the queues were emptied
  Owned<uint32_t, RenderWrite> carry_rate_pm{1000};             // the rate the queued frames were rendered at
  // The follow-on whose first frames are queued behind the current song's (from each queue's seam), and the
  // render generation they belong to.
  Owned<uint64_t, RenderWrite> follow_queued_serial{0};
  Owned<uint64_t, RenderWrite> follow_queued_generation{~uint64_t{0}};
};

// The outputs and the routes. Written by output_status.cpp only: the output configuration and the output
// thread (under `transport_lock` where a stop goes with it), the device callbacks and the companion channel
// pump (latency, underruns, starvation, stall) without a lock. The route ids have their own lock.
struct OutputFields {
  Owned<OutputState, OutputWrite> output_state{OutputState::Running};
  Owned<uint32_t, OutputWrite> output_latency_us{0};  // at most 2,000,000
  Owned<uint64_t, OutputWrite> output_generation{0};  // a callback of another generation outputs silence
  Owned<uint64_t, OutputWrite> underrun_counter{0};
  Owned<uint32_t, OutputWrite> route_count{1};  // at most 16
  OwnedLocked<std::vector<std::string>, OutputWrite> route_ids{std::vector<std::string>{"output-1"}};
  Owned<bool, OutputWrite> bridge_mode{false};          // the companion audio channel is the output: one lane
  Owned<bool, OutputWrite> bridge_stalled{false};       // the companion application stopped taking sound
  Owned<uint64_t, OutputWrite> render_fill_frames;      // the render thread's fill target, raised for the channel
  Owned<uint32_t, OutputWrite> output_block_frames{0};  // the primary device's last block; 0 = none yet

  explicit OutputFields(uint64_t fill_frames) : render_fill_frames(fill_frames) {}
};

// The set list and the pedalboard. Written by setlist_state.cpp only: the transport's and the loader's resets,
// the start threads and the pedalboard reports, most under `transport_lock`; the two texts have their own
// locks, taken after `transport_lock`, the set-list error's before the warning's.
struct SetlistFields {
  Owned<bool, SetlistWrite> setlist_active{false};
  Owned<bool, SetlistWrite> transition_barrier{false};  // the next entry needs the group's permission
  Owned<uint32_t, SetlistWrite> setlist_index{kNoIndex};
  Owned<uint32_t, SetlistWrite> setlist_permitted_index{kNoIndex};
  Owned<uint32_t, SetlistWrite> setlist_prepared_index{kNoIndex};
  Owned<uint32_t, SetlistWrite> setlist_confirmed_index{kNoIndex};
  Owned<uint64_t, SetlistWrite> confirmation_valid_until_ms{0};
  Owned<uint64_t, SetlistWrite> transition_wait_until_ms{0};
  OwnedLocked<std::optional<std::string>, SetlistWrite> setlist_error;
  OwnedLocked<std::optional<std::string>, SetlistWrite> warning;
  Owned<bool, SetlistWrite> pedalboard_preparing{false};  // a start waits while this is set
  Owned<bool, SetlistWrite> pedalboard_pending{false};
  Owned<bool, SetlistWrite> pedalboard_failed{false};
  Owned<uint64_t, SetlistWrite> setlist_generation{0};
  Owned<uint64_t, SetlistWrite> setlist_song_counter{0};  // the threads of one song stop when it moves
};

struct EngineState {
  explicit EngineState(const EngineSettings& settings = {});
  EngineState(const EngineState&) = delete;
  EngineState& operator=(const EngineState&) = delete;

  // Route queues and clock.
  std::array<RouteQueue, kRouteQueueCount> route_queues;
  std::chrono::steady_clock::time_point epoch() const { return epoch_; }

  TransportFields transport;
  RenderFields render;
  OutputFields output;
  SetlistFields setlist;

  // Loaded material (the song's slots written by transport.cpp, the set-list plan id by setlist_state.cpp)
  // and the mix settings. `rt_readers` counts real-time readers inside an RtReadGuard; it must precede the
  // slots.
  std::atomic<uint64_t> rt_readers{0};
  SharedSlot<LoadedStemSet, TransportWrite> stems_slot{rt_readers};
  SharedSlot<CompiledPerformancePlan, TransportWrite> plan_slot{rt_readers};
  SharedSlot<std::string, SetlistWrite> setlist_plan_id_slot{rt_readers};
  SharedSlot<MixParams, MixWrite> mix{rt_readers, std::make_shared<const MixParams>()};
  SharedSlot<FollowOn, TransportWrite> follow_slot{rt_readers};

  RenderWake render_wake;
  RenderWake output_wake;

  // `transport_lock` before `render_lock`; nothing else is taken while `render_lock` is held.
  EngineLock transport_lock;
  EngineLock render_lock;

 private:
  friend class testing::EngineStateBuilder;
  std::chrono::steady_clock::time_point epoch_;
};

// Engine time: milliseconds since `epoch`.
double engine_time_ms(const EngineState& state);
// Whole engine milliseconds (nanoseconds / 1,000,000, truncated).
uint64_t engine_whole_ms(const EngineState& state);

}  // namespace gw::audio
