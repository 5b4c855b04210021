#pragma once
// The engine's only producer of audio: renders the loaded stems per lane, time-stretches them to the
// playback rate and writes chunks of frames into the route queues, one time stamp a chunk, about half a second
// ahead. A song that does not loop is rendered up to its last frame; a follow-on armed behind it is rendered
// from there on, from a seam in each queue.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "audio/engine/engine_state.h"

namespace soundtouch {
class SoundTouch;
}

namespace gw::audio {

inline constexpr size_t kRenderChunkFrames = 2048;
inline constexpr uint64_t kCarrySwitchMarginFrames = 4096;
// While playing, the render thread lets the queues fall this far below its fill target (at most a third of
// it) before it tops them up, chunk after chunk in one wake.
inline constexpr uint64_t kRenderBatchFrames = 4 * kRenderChunkFrames;

// Adds the stems of `set` that play on `lane_mask` into `destination` (interleaved stereo), starting at
// `source_frame` (frames of `output_rate` at rate 1). Used for the song's stems and for a plan block's own.
void render_stems(const LoadedStemSet& set, uint64_t source_frame, uint32_t output_rate, int64_t offset_ms,
                  uint64_t lane_mask, std::span<float> destination);

// One pass at a time of the render loop; the thread body sleeps between passes as the result says.
class Renderer {
 public:
  enum class Pass { Rendered, Dropped, Ahead, Idle, StretchError };

  explicit Renderer(std::shared_ptr<EngineState> state);
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  Pass run_pass();
  // After an `Ahead` pass while playing: how long until the queues have room for a batch of chunks.
  std::chrono::milliseconds ahead_wait(std::chrono::milliseconds least) const;

  uint64_t source_frame() const { return source_frame_; }
  bool carrying() const { return carry_; }
  size_t lane_count() const;
  bool lane_stretches(size_t lane) const;

 private:
  struct Lane;
  // What is rendered: the loaded song, or the follow-on that comes after it.
  struct Song {
    std::shared_ptr<const LoadedStemSet> stems;
    std::shared_ptr<const CompiledPerformancePlan> plan;
    uint32_t rate_pm = 1000;
    int64_t offset_ms = 0;
  };

  void report_underruns();
  void rebuild(uint64_t generation, double rate);
  void reset_lanes(uint64_t position, double rate);
  std::optional<Song> song();
  bool follow();
  void render_lane(std::span<float> buffer, uint64_t first, uint64_t mask, const LoadedStemSet& song,
                   const CompiledPerformancePlan* plan, uint32_t rate, int64_t offset_ms);
  bool stretch_lane(size_t index, Lane& lane, size_t frames);
  bool push(uint32_t sample_rate, double rate, uint64_t end);

  std::shared_ptr<EngineState> state_;
  uint64_t current_generation_ = ~uint64_t{0};
  uint64_t source_frame_ = 0;
  std::vector<Lane> lanes_;
  bool carry_ = false;
  uint64_t carry_start_ = 0;
  std::shared_ptr<const FollowOn> follow_;  // the follow-on rendered since the loaded song's end, until it settles
  bool seam_pending_ = false;               // its first frames go into the queues with this pass
  uint64_t ahead_frames_ = 0;               // to be played before the next batch, at the last `Ahead` pass
  uint32_t sample_rate_ = 1;
  uint64_t logged_underruns_ = 0;
  std::chrono::steady_clock::time_point last_underrun_log_;
};

// The re-render protocol every change of rendered material follows: keep = true when the queued audio stays
// playable (carried over until the new frames are ready); keep = false empties every route queue. Advances
// `render_generation` either way, under `render_lock`.
void notify_state_changed(EngineState& state, bool keep);
// After a rate change: the queued audio, rendered at `old_rate`, keeps playing while the new frames come.
void notify_rate_changed(EngineState& state, double old_rate);

// The render thread body: never returns unless `stop` is requested.
void run_engine_thread(std::shared_ptr<EngineState> state, EngineSettings settings, std::stop_token stop = {});

}  // namespace gw::audio
