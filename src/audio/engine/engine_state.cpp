/*
 * Moves stereo frames from one producer to one consumer through a lock-free ring, and lets waiting
 * threads sleep until a signal. Positions and chunk numbers only count upwards and are masked or
 * reduced to a slot on use, so the differences between them give fill levels. The producer fills
 * the write area and then commits it; the consumer takes a snapshot with `begin_read`, reads in
 * place and gives the frames back with `end_read`. A clear moves the read position from the
 * producer's side, which is why releasing can fail.
 */
#include "audio/engine/engine_state.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

namespace gw::audio {

// The ring size is a power of two so that `& mask_` can wrap positions: a capacity of 48000 gives
// 96000, rounded up to 131072 frames. A capacity of 0 counts as 1.
RouteQueue::RouteQueue(size_t capacity)
    : chunks_(new Chunk[kChunkSlots]),
      mask_(std::bit_ceil(2 * std::max<uint64_t>(capacity, 1)) - 1),
      capacity_(std::max<size_t>(capacity, 1)) {
  // Not zeroed: only committed frames are read, and zeroing all sixteen rings was a tenth of the program's own
  // start-up; the render thread's first writes bring the pages in.
  frames_.reset(new float[2 * (mask_ + 1)]);
}

size_t RouteQueue::free_frames() const {
  const uint64_t read = read_pos_.load(std::memory_order_acquire);
  const uint64_t used = write_pos_.load(std::memory_order_relaxed) - read;
  return used >= capacity_ ? 0 : capacity_ - static_cast<size_t>(used);
}

// Does not check for room, so ask `free_frames` first. With 131072 ring frames, 100 frames at
// index 131000 split into 72 and 28; without a wrap the second span is empty.
std::array<std::span<float>, 2> RouteQueue::write_area(size_t frames) {
  const uint64_t at = write_pos_.load(std::memory_order_relaxed) & mask_;
  const size_t first = static_cast<size_t>(std::min<uint64_t>(frames, mask_ + 1 - at));
  return {std::span<float>(frames_.get() + 2 * at, 2 * first), std::span<float>(frames_.get(), 2 * (frames - first))};
}

bool RouteQueue::commit(size_t frames, double time, double step) {
  if (frames == 0) return true;
  if (frames > free_frames()) return false;
  const uint64_t write = write_pos_.load(std::memory_order_relaxed);
  const uint64_t count = chunk_count_.load(std::memory_order_relaxed);
  bool joins = false;
  if (open_ && count > 0) {
    // With a step of 1/48000, a chunk starting at frame 1000 with time 2.0 is continued at frame
    // 1480 only by time 2.01.
    const Chunk& last = chunks_[(count - 1) % kChunkSlots];
    // Within a millionth of a frame: the producer's own rounding, not a gap.
    joins = last.step == step &&
            std::abs(last.time + static_cast<double>(write - last.start) * step - time) <= std::abs(step) * 1e-6;
  }
  if (!joins) {
    const uint64_t read = read_pos_.load(std::memory_order_acquire);
    while (oldest_chunk_ + 1 < count && chunks_[(oldest_chunk_ + 1) % kChunkSlots].start <= read) ++oldest_chunk_;
    // All 4096 chunk slots still describe unread frames, so the commit fails even though the
    // frames themselves fit.
    if (count - oldest_chunk_ >= kChunkSlots) return false;
    chunks_[count % kChunkSlots] = Chunk{write, time, step};
    chunk_count_.store(count + 1, std::memory_order_release);
    open_ = true;
  }
  // Stored after the chunk count: `begin_read` loads the two in the opposite order, so each frame
  // it sees has its chunk published.
  write_pos_.store(write + frames, std::memory_order_release);
  return true;
}

bool RouteQueue::push(const FrameQueueItem& item) {
  if (free_frames() == 0) return false;
  const std::span<float> slot = write_area(1)[0];
  slot[0] = item.left;
  slot[1] = item.right;
  return commit(1, item.time, item.step);
}

// The clear count goes up last, so a consumer that sees it also sees the new first chunk and read
// position. Closing the open chunk makes the next commit start a new one, at the number stored
// here.
void RouteQueue::clear() {
  clear_chunk_.store(chunk_count_.load(std::memory_order_relaxed), std::memory_order_release);
  read_pos_.store(write_pos_.load(std::memory_order_relaxed), std::memory_order_release);
  open_ = false;
  clears_.fetch_add(1, std::memory_order_release);
}

void RouteQueue::begin_read(RouteCursor& cursor) const {
  const uint64_t clears = clears_.load(std::memory_order_acquire);
  if (clears != cursor.clears_seen) {
    cursor.clears_seen = clears;
    cursor.chunk = clear_chunk_.load(std::memory_order_acquire);
  }
  cursor.committed = read_pos_.load(std::memory_order_acquire);
  cursor.position = cursor.committed;
  cursor.end = write_pos_.load(std::memory_order_acquire);
  cursor.chunks_end = chunk_count_.load(std::memory_order_acquire);
  // An end of 0 makes the next `locate` load the chunk afresh.
  cursor.chunk_end = 0;  // the last chunk may have grown
  cursor.chunk_start = 1;
}

void RouteQueue::load_chunk(RouteCursor& cursor) const {
  uint64_t c = cursor.chunk;
  if (cursor.chunks_end - std::min(c, cursor.chunks_end) > kChunkSlots || c >= cursor.chunks_end) {
    // The cursor's slot was reused or its number is out of range: restart at the oldest chunk
    // still held, 904 when 5000 were published.
    c = cursor.chunks_end > kChunkSlots ? cursor.chunks_end - kChunkSlots : 0;
  }
  while (c + 1 < cursor.chunks_end && chunks_[(c + 1) % kChunkSlots].start <= cursor.position) ++c;
  const Chunk& chunk = chunks_[c % kChunkSlots];
  cursor.chunk = c;
  cursor.chunk_start = chunk.start;
  cursor.chunk_time = chunk.time;
  cursor.step = chunk.step;
  cursor.chunk_end = c + 1 < cursor.chunks_end ? chunks_[(c + 1) % kChunkSlots].start : cursor.end;
}

bool RouteQueue::end_read(RouteCursor& cursor) {
  if (cursor.position == cursor.committed) return true;
  uint64_t expected = cursor.committed;
  // A plain store could move the read position back behind a clear: after reading 1000 to 1512
  // while a clear went to 3000, the exchange fails and 3000 stands.
  return read_pos_.compare_exchange_strong(expected, cursor.position, std::memory_order_acq_rel);
}

// On false, `out` may already be overwritten, because a clear can still defeat the release.
bool RouteQueue::pop(FrameQueueItem& out) {
  begin_read(pop_cursor_);
  if (!read(pop_cursor_, out)) return false;
  return end_read(pop_cursor_);
}

size_t RouteQueue::len() const {
  const uint64_t read = read_pos_.load(std::memory_order_acquire);
  const uint64_t write = write_pos_.load(std::memory_order_acquire);
  if (write <= read) return 0;
  const uint64_t n = write - read;
  // The two loads are not one snapshot; frames read and written in between can push the difference
  // past the capacity.
  return n > capacity_ ? capacity_ : static_cast<size_t>(n);
}

void RenderWake::signal() {
  {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  changed_.notify_all();
}

uint64_t RenderWake::count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

// Take `seen` from `count()` before looking for work; a signal arriving in between then ends the
// wait at once.
void RenderWake::wait(uint64_t seen, std::stop_token stop, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, stop, limit, [&] { return count_ != seen; });
}

void RenderWake::wait(uint64_t seen, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, stop, [&] { return count_ != seen; });
}

namespace {
// A RouteQueue can be neither copied nor moved, so each element is built in place; the index only
// repeats the expression.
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
  // A negative value would turn huge in the unsigned cast, so it becomes 0; 1,999,999 ns gives 1.
  return ns <= 0 ? 0 : static_cast<uint64_t>(ns) / 1000000u;
}

}  // namespace gw::audio
