#include "audio/engine/render.h"

#include <SoundTouch.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "audio/engine/engine_math.h"
#include "audio/engine/mix_kernels.h"
#include "base/log.h"

namespace gw::audio {

struct RenderWriter {
  static constexpr RenderWrite token{};
};

namespace {

constexpr RenderWrite kRenderWrite = RenderWriter::token;
constexpr std::string_view kLogTarget = "app_lib::audio";
constexpr size_t kStretchOutputFloats = 16384;
constexpr size_t kStagingFloats = 32768;
constexpr double kTwoPow53 = 9007199254740992.0;
// While resting: how soon it retries releasing what a real-time reader still held, and how long it waits before
// the pass that reports underruns counted since the last report.
constexpr std::chrono::milliseconds kReclaimRetry{250};
constexpr std::chrono::seconds kUnderrunReportWait{1};

void add_stem(const LoadedStem& stem, uint64_t source_frame, double ratio, int64_t delay, std::span<float> dst) {
  const size_t frames = dst.size() / 2;
  const uint64_t length = stem.frames;
  const float* x = stem.pcm ? stem.pcm->samples() : nullptr;
  const uint64_t stored = stem.pcm ? stem.pcm->frames() : 0;
  if (length == 0) return;
  const float volume = stem.volume;

  // Same rate and exact integer positions: every w is a whole frame, so interpolation is a plain read.
  if (ratio == 1.0 && static_cast<double>(source_frame) + static_cast<double>(frames) < kTwoPow53 &&
      std::abs(static_cast<double>(delay)) < kTwoPow53) {
    const int64_t first = static_cast<int64_t>(source_frame) - delay;  // w of destination frame 0
    const int64_t begin = std::max<int64_t>(0, -first);
    const int64_t readable = static_cast<int64_t>(std::min(length, stored));
    const int64_t end = std::min<int64_t>(static_cast<int64_t>(frames), readable - first);
    if (end > begin) {
      kernels::add_scaled(dst.data() + 2 * begin, x + 2 * (first + begin), volume,
                          2 * static_cast<size_t>(end - begin));
    }
    return;
  }

  for (size_t j = 0; j < frames; ++j) {
    const double w =
        ratio * static_cast<double>(saturating_add<uint64_t>(source_frame, j)) - static_cast<double>(delay);
    if (!(w >= 0.0) || w >= static_cast<double>(length)) continue;
    const uint64_t i0 = static_cast<uint64_t>(w);
    const uint64_t i1 = std::min(i0 + 1, length - 1);
    const float f = static_cast<float>(w - static_cast<double>(i0));
    for (size_t ch = 0; ch < 2; ++ch) {
      const float x0 = i0 < stored ? x[2 * i0 + ch] : 0.0f;
      const float x1 = i1 < stored ? x[2 * i1 + ch] : 0.0f;
      dst[2 * j + ch] += ((x1 - x0) * f + x0) * volume;
    }
  }
}

// Copies `frames` interleaved frames into the queue's free space as one chunk.
void put(RouteQueue& queue, const float* samples, size_t frames, double time, double step) {
  const auto area = queue.write_area(frames);
  std::copy_n(samples, area[0].size(), area[0].data());
  std::copy_n(samples + area[0].size(), area[1].size(), area[1].data());
  queue.commit(frames, time, step);
}

}  // namespace

void render_stems(const LoadedStemSet& set, uint64_t source_frame, uint32_t output_rate, int64_t offset_ms,
                  uint64_t lane_mask, std::span<float> destination) {
  if (destination.size() < 2) return;
  const double e = static_cast<double>(std::max<uint32_t>(set.sample_rate, 1));
  const double ratio = e / static_cast<double>(std::max<uint32_t>(output_rate, 1));
  const int64_t global = round_saturating<int64_t>(static_cast<double>(offset_ms) / 1000.0 * e);
  for (const LoadedStem& stem : set.stems) {
    if (!stem.enabled || !(stem.volume > 0.0f) || (stem.route_mask & lane_mask) == 0) continue;
    const int64_t delay =
        saturating_add<int64_t>(global, round_saturating<int64_t>(static_cast<double>(stem.offset_ms) / 1000.0 * e));
    add_stem(stem, source_frame, ratio, delay, destination);
  }
}

struct Renderer::Lane {
  uint64_t output_counter = 0;
  std::unique_ptr<soundtouch::SoundTouch> stretcher;
  std::vector<float> output;   // receive buffer of the stretcher
  std::vector<float> input;    // one chunk
  std::vector<float> staging;  // what this pass pushes
  std::vector<float> carry;    // frames held back until the carry switch
  size_t direct = 0;           // frames of this pass rendered straight into the route queue
};

Renderer::Renderer(std::shared_ptr<EngineState> state)
    : state_(std::move(state)), last_underrun_log_(std::chrono::steady_clock::now()) {}

Renderer::~Renderer() = default;

size_t Renderer::lane_count() const { return lanes_.size(); }

bool Renderer::lane_stretches(size_t lane) const { return lane < lanes_.size() && lanes_[lane].stretcher != nullptr; }

void Renderer::report_underruns() {
  const uint64_t count = state_->output.underrun_counter.load();
  if (count == logged_underruns_) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_underrun_log_ < std::chrono::seconds(1)) return;
  log::error(kLogTarget, "audio render underruns: +{} (total {})", count - logged_underruns_, count);
  logged_underruns_ = count;
  last_underrun_log_ = now;
}

void Renderer::reset_lanes(uint64_t position, double rate) {
  EngineState& st = *state_;
  const uint32_t sample_rate = std::max<uint32_t>(st.transport.sample_rate.load(), 1);
  const size_t lanes =
      st.output.bridge_mode.load() ? 1 : std::clamp<uint32_t>(st.output.route_count.load(), 1, kRouteQueueCount);
  source_frame_ = round_saturating<uint64_t>(static_cast<double>(position) * rate);
  lanes_.clear();
  lanes_.resize(lanes);
  for (Lane& lane : lanes_) {
    lane.output_counter = position;
    if (std::abs(rate - 1.0) >= 0.0005) {
      lane.stretcher = std::make_unique<soundtouch::SoundTouch>();
      lane.stretcher->setChannels(2);
      lane.stretcher->setSampleRate(sample_rate);
      lane.stretcher->setTempo(rate);
      lane.stretcher->setSetting(SETTING_USE_QUICKSEEK, 0);
      lane.output.assign(kStretchOutputFloats, 0.0f);
    }
    lane.input.assign(2 * kRenderChunkFrames, 0.0f);
    lane.staging.reserve(kStagingFloats);
  }
}

void Renderer::rebuild(uint64_t generation, double rate) {
  EngineState& st = *state_;
  const uint64_t position = st.transport.position.load();
  reset_lanes(position, rate);
  carry_ = st.render.carry_generation.load() == generation;
  if (carry_) carry_start_ = position;
  seam_pending_ = false;
  current_generation_ = generation;
}

std::optional<Renderer::Song> Renderer::song() {
  EngineState& st = *state_;
  const auto from_follow = [](const FollowOn& f) { return Song{f.stems, f.plan, f.playback_rate_pm, f.offset_ms}; };
  // The state before the slots and the settings: a follow-on settles into them before its state clears.
  const uint32_t state = st.transport.follow_state.load();
  if (follow_) {
    const std::shared_ptr<const FollowOn> armed = st.follow_slot.load();
    if (state != kFollowNone && armed == follow_) return from_follow(*follow_);
    // Settled: the slots hold what this renderer moved on to.
    if (st.stems_slot.load() == follow_->stems && st.plan_slot.load() == follow_->plan) {
      const Song song = from_follow(*follow_);
      follow_.reset();
      return song;
    }
    return std::nullopt;  // withdrawn after its frames were queued: nothing more until the next rebuild
  }
  if (state == kFollowStarting || state == kFollowStarted) {
    // Started but not yet settled, and the queues were rebuilt meanwhile.
    if (const std::shared_ptr<const FollowOn> f = st.follow_slot.load()) return from_follow(*f);
  }
  const std::shared_ptr<const MixParams> mix = st.mix.load();
  return Song{st.stems_slot.load(), st.plan_slot.load(), mix->playback_rate_pm, mix->offset_ms};
}

// At the loaded song's last frame: moves on to the follow-on armed behind it, when it still fits the engine.
bool Renderer::follow() {
  EngineState& st = *state_;
  if (carry_ || follow_ || st.transport.follow_state.load() != kFollowArmed) return false;
  std::shared_ptr<const FollowOn> f = st.follow_slot.load();
  if (!f || !f->stems || f->transport_generation != st.transport.transport_generation.load() ||
      f->sample_rate != st.transport.sample_rate.load() || f->playback_rate_pm == 0) {
    return false;
  }
  follow_ = std::move(f);
  reset_lanes(follow_->position, rate_from_pm(follow_->playback_rate_pm));
  seam_pending_ = true;
  return true;
}

void Renderer::render_lane(std::span<float> buffer, uint64_t first, uint64_t mask, const LoadedStemSet& song,
                           const CompiledPerformancePlan* plan, uint32_t rate, int64_t offset_ms) {
  std::fill(buffer.begin(), buffer.end(), 0.0f);
  const size_t frames = buffer.size() / 2;
  if (!plan) {
    render_stems(song, first, rate, offset_ms, mask, buffer);
    return;
  }

  const double s = static_cast<double>(rate);
  const bool loops = plan->loops();
  uint64_t loop_end = 0, loop_start = 0, loop_len = 1;
  if (loops) {
    loop_end = saturating_cast<uint64_t>(std::ceil(*plan->duration_seconds * s));
    loop_start = saturating_cast<uint64_t>(std::ceil(*plan->loop_start_seconds * s));
    loop_len = loop_end > loop_start ? loop_end - loop_start : 1;
  }

  size_t a = 0;
  while (a < frames) {
    const uint64_t before = saturating_add<uint64_t>(first, a);
    uint64_t p = before;
    uint64_t limit = kU64Max;
    if (loops) {
      if (p < loop_end) {
        limit = loop_end - p;
      } else {
        const uint64_t into = (before - loop_end) % loop_len;
        p = loop_start + into;
        limit = loop_len - into;
      }
    }
    const LoadedStemSet* set = &song;
    if (!plan->blocks.empty()) {
      const size_t b = plan->block_index_at(static_cast<double>(p) / s);
      if (b + 1 < plan->blocks.size()) {
        const uint64_t next = saturating_cast<uint64_t>(std::ceil(plan->blocks[b + 1].seconds * s));
        limit = std::min(limit, next > p ? next - p : 0);
      }
      if (plan->blocks[b].stems) set = &*plan->blocks[b].stems;
    }
    const size_t k = static_cast<size_t>(std::max<uint64_t>(std::min<uint64_t>(limit, frames - a), 1));
    render_stems(*set, p, rate, offset_ms, mask, buffer.subspan(2 * a, 2 * k));
    a += k;
  }
}

bool Renderer::stretch_lane(size_t index, Lane& lane, size_t frames) {
  lane.staging.clear();
  const size_t floats = 2 * frames;
  if (!lane.stretcher) {
    lane.staging.insert(lane.staging.end(), lane.input.begin(), lane.input.begin() + static_cast<ptrdiff_t>(floats));
    return true;
  }
  if (floats % 2 != 0) {
    log::error(kLogTarget, "output {} timestretch error: {}", index, "stereo input must contain complete frames");
    return false;
  }
  lane.stretcher->putSamples(lane.input.data(), static_cast<unsigned>(frames));
  for (;;) {
    const unsigned available = lane.stretcher->numSamples();
    if (available < 1) break;
    lane.output.resize(2 * static_cast<size_t>(available), 0.0f);
    const unsigned got = lane.stretcher->receiveSamples(lane.output.data(), available);
    if (got == 0) break;
    lane.staging.insert(lane.staging.end(), lane.output.begin(), lane.output.begin() + 2 * static_cast<ptrdiff_t>(got));
  }
  return true;
}

bool Renderer::push(uint32_t sample_rate, double r, uint64_t end) {
  EngineState& st = *state_;
  auto lock = st.render_lock.lock_ignoring_poison();
  if (st.render.render_generation.load() != current_generation_) return false;
  const double s = static_cast<double>(sample_rate);
  const double step = r / s;
  // Nothing past the song's last frame: what follows it, if anything, is another song.
  const auto room = [end](const Lane& lane) { return end > lane.output_counter ? end - lane.output_counter : 0; };

  if (!carry_) {
    if (seam_pending_) {
      for (size_t l = 0; l < lanes_.size() && l < kRouteQueueCount; ++l) st.route_queues[l].set_seam();
    }
    for (size_t l = 0; l < lanes_.size() && l < kRouteQueueCount; ++l) {
      Lane& lane = lanes_[l];
      const uint64_t c0 = lane.output_counter;
      RouteQueue& queue = st.route_queues[l];
      const double time = static_cast<double>(c0) / s * r;
      if (lane.direct > 0) {
        lane.output_counter = saturating_add<uint64_t>(lane.output_counter, lane.direct);
        queue.commit(lane.direct, time, step);
        continue;
      }
      const size_t staged = static_cast<size_t>(std::min<uint64_t>(lane.staging.size() / 2, room(lane)));
      lane.output_counter = saturating_add<uint64_t>(lane.output_counter, staged);
      put(queue, lane.staging.data(), std::min(staged, queue.free_frames()), time, step);
    }
    if (seam_pending_ && follow_) {
      st.render.follow_queued_serial.store(kRenderWrite, follow_->serial);
      st.render.follow_queued_generation.store(kRenderWrite, current_generation_);
      seam_pending_ = false;
    }
    return true;
  }

  size_t shortest = kU64Max;
  for (Lane& lane : lanes_) {
    const size_t staged = static_cast<size_t>(std::min<uint64_t>(lane.staging.size() / 2, room(lane)));
    lane.carry.insert(lane.carry.end(), lane.staging.begin(),
                      lane.staging.begin() + 2 * static_cast<ptrdiff_t>(staged));
    lane.output_counter = saturating_add<uint64_t>(lane.output_counter, staged);
    shortest = std::min(shortest, lane.carry.size() / 2);
  }
  // `position` is already in frames of the new rate, so the frames played since the rebuild map one to one.
  const uint64_t offset = saturating_sub<uint64_t>(st.transport.position.load(), carry_start_);
  // Near a song's end there may never be a margin's worth: the carried frames reach its last frame.
  const bool complete = lanes_.empty() || room(lanes_.front()) == 0;
  if (shortest < saturating_add<uint64_t>(offset, kCarrySwitchMarginFrames) && !complete) return true;

  for (size_t l = 0; l < lanes_.size() && l < kRouteQueueCount; ++l) {
    Lane& lane = lanes_[l];
    RouteQueue& queue = st.route_queues[l];
    queue.clear();
    const size_t carried = lane.carry.size() / 2;
    if (offset < carried) {
      put(queue, lane.carry.data() + 2 * offset, std::min<size_t>(carried - offset, queue.free_frames()),
          static_cast<double>(carry_start_ + offset) / s * r, step);
    }
  }
  for (Lane& lane : lanes_) {
    lane.carry.clear();
  }
  carry_ = false;
  return true;
}

namespace {

// The first frame after a song that ends (at its rate); none for a song that loops or has no end. The mixer
// stops it at the same frame.
uint64_t end_frame(const CompiledPerformancePlan* plan, uint32_t sample_rate, uint32_t rate_pm) {
  if (!plan || !plan->duration_seconds || plan->loop_start_seconds) return kU64Max;
  const double s = static_cast<double>(std::max<uint32_t>(sample_rate, 1));
  return saturating_cast<uint64_t>(std::ceil(*plan->duration_seconds * s / rate_from_pm(rate_pm)));
}

}  // namespace

Renderer::Pass Renderer::run_pass() {
  EngineState& st = *state_;
  report_underruns();

  // The generation before the settings: a change swaps the settings first, then moves the generation.
  const uint64_t generation = st.render.render_generation.load();
  if (generation != current_generation_) {
    follow_.reset();
    const std::optional<Song> now = song();
    rebuild(generation, rate_from_pm(now ? now->rate_pm : st.mix.load()->playback_rate_pm));
  }
  sample_rate_ = std::max<uint32_t>(st.transport.sample_rate.load(), 1);

  size_t fullest = 0;
  for (size_t l = 0; l < lanes_.size(); ++l) {
    fullest = std::max(fullest, carry_ ? lanes_[l].carry.size() / 2 : st.route_queues[l].len());
  }
  const uint64_t fill = st.output.render_fill_frames.load();
  if (fullest >= fill) {
    // The mixer takes nothing from what is carried: that waits for the next pass only. Otherwise each wake
    // costs more than the chunk it renders (the caches are cold again after a sleep), so it waits for a batch.
    ahead_frames_ = carry_ ? 0 : fullest - fill + std::min<uint64_t>(kRenderBatchFrames, fill / 3);
    return Pass::Ahead;
  }

  st.stems_slot.reclaim();
  st.plan_slot.reclaim();
  st.setlist_plan_id_slot.reclaim();
  st.mix.reclaim();
  st.follow_slot.reclaim();
  std::optional<Song> now = song();
  if (!now) {
    ahead_frames_ = kU64Max;
    return Pass::Ahead;
  }
  if (!now->stems) return Pass::Idle;
  const uint32_t sample_rate = sample_rate_;
  const bool one_lane = st.output.bridge_mode.load();
  // The companion channel fills its ring from the queue, past a song's end too.
  uint64_t end = one_lane ? kU64Max : end_frame(now->plan.get(), sample_rate, now->rate_pm);
  if (!lanes_.empty() && lanes_.front().output_counter >= end) {
    if (!follow()) {
      ahead_frames_ = kU64Max;
      return Pass::Ahead;
    }
    now = song();
    if (!now || !now->stems) return Pass::Idle;
    end = end_frame(now->plan.get(), sample_rate, now->rate_pm);
  }
  const double rate = rate_from_pm(now->rate_pm);
  const LoadedStemSet& stems = *now->stems;
  const CompiledPerformancePlan* plan = now->plan.get();
  const int64_t offset_ms = now->offset_ms;

  size_t frames =
      static_cast<size_t>(std::max<uint64_t>(std::min<uint64_t>(kRenderChunkFrames, kU64Max - source_frame_), 1));
  if (!lanes_.empty() && !lanes_.front().stretcher && end != kU64Max) {
    // Frame for frame: the song's last frame ends this pass.
    frames = static_cast<size_t>(std::min<uint64_t>(frames, end - lanes_.front().output_counter));
  }
  for (size_t l = 0; l < lanes_.size(); ++l) {
    Lane& lane = lanes_[l];
    const uint64_t mask = one_lane ? kU64Max : (uint64_t{1} << l);
    lane.direct = 0;
    // Unstretched frames go straight into the queue's free space; they count once `push` publishes them.
    if (!carry_ && !lane.stretcher && l < kRouteQueueCount && st.route_queues[l].free_frames() >= frames) {
      const auto area = st.route_queues[l].write_area(frames);
      render_lane(area[0], source_frame_, mask, stems, plan, sample_rate, offset_ms);
      render_lane(area[1], source_frame_ + area[0].size() / 2, mask, stems, plan, sample_rate, offset_ms);
      lane.direct = frames;
      continue;
    }
    render_lane(std::span<float>(lane.input.data(), 2 * frames), source_frame_, mask, stems, plan, sample_rate,
                offset_ms);
  }
  for (size_t l = 0; l < lanes_.size(); ++l) {
    if (lanes_[l].direct > 0) continue;
    if (!stretch_lane(l, lanes_[l], frames)) {
      source_frame_ = saturating_add<uint64_t>(source_frame_, frames);
      return Pass::StretchError;
    }
  }
  const bool pushed = push(sample_rate, rate, end);
  source_frame_ = saturating_add<uint64_t>(source_frame_, frames);
  return pushed ? Pass::Rendered : Pass::Dropped;
}

std::chrono::milliseconds Renderer::ahead_wait(std::chrono::milliseconds least) const {
  // With nothing to render until a follow-on comes, it looks again soon; a batch waits at most this long.
  constexpr std::chrono::milliseconds kUnknown{50};
  constexpr std::chrono::milliseconds kMost{250};
  if (ahead_frames_ >= kU64Max / 2) return kUnknown;
  const auto ms = static_cast<int64_t>(std::ceil(static_cast<double>(ahead_frames_ + 1) * 1000.0 / sample_rate_));
  return std::clamp(std::chrono::milliseconds(ms), least, kMost);
}

namespace {

// The frames already queued stay playable; they were rendered at `rendered_pm`.
void carry_queued(EngineState& state, uint32_t rendered_pm) {
  {
    auto lock = state.render_lock.lock_ignoring_poison();
    state.render.carry_rate_pm.store(kRenderWrite, rendered_pm);
    state.render.carry_generation.store(kRenderWrite, state.render.render_generation.load() + 1);
    state.render.render_generation.fetch_add(kRenderWrite, 1);
  }
  state.render_wake.signal();
}

}  // namespace

void notify_state_changed(EngineState& state, bool keep) {
  if (keep) {
    carry_queued(state, round_saturating<uint32_t>(rate_from_pm(state.mix.load()->playback_rate_pm) * 1000.0));
    return;
  }
  {
    auto lock = state.render_lock.lock_ignoring_poison();
    state.render.carry_generation.store(kRenderWrite, kU64Max);
    for (RouteQueue& queue : state.route_queues) queue.clear();
    state.render.render_generation.fetch_add(kRenderWrite, 1);
  }
  state.render_wake.signal();
}

void notify_rate_changed(EngineState& state, double old_rate) {
  carry_queued(state, round_saturating<uint32_t>(1000.0 * old_rate));
}

namespace {

// Releases what the slots replaced; true while a real-time reader still holds some of it.
bool release_retired(EngineState& st) {
  st.stems_slot.reclaim();
  st.plan_slot.reclaim();
  st.setlist_plan_id_slot.reclaim();
  st.mix.reclaim();
  return st.stems_slot.retired_count() + st.plan_slot.retired_count() + st.setlist_plan_id_slot.retired_count() +
             st.mix.retired_count() >
         0;
}

// Nothing to render until a command says so (every change of what is rendered, or whether it plays, signals),
// so the thread sleeps without a limit. It wakes on its own only while a replaced song still waits to be
// released, or to report underruns counted since its last report.
void rest(EngineState& st, uint64_t seen, std::stop_token stop, uint64_t& underruns_reported) {
  const uint64_t underruns = st.output.underrun_counter.load();
  if (release_retired(st)) {
    st.render_wake.wait(seen, stop, kReclaimRetry);
  } else if (underruns != underruns_reported) {
    st.render_wake.wait(seen, stop, kUnderrunReportWait);
    // A full second since the last pass: the next pass logs them.
    if (st.render_wake.count() == seen) underruns_reported = underruns;
  } else {
    st.render_wake.wait(seen, stop);
  }
}

}  // namespace

void run_engine_thread(std::shared_ptr<EngineState> state, EngineSettings settings, std::stop_token stop) {
  EngineState& st = *state;
  Renderer renderer(std::move(state));
  uint64_t underruns_reported = 0;
  while (!stop.stop_requested()) {
    // Read before the pass, so a change made during it ends the wait at once.
    const uint64_t wake = st.render_wake.count();
    switch (renderer.run_pass()) {
      case Renderer::Pass::Ahead:
        // Paused with full queues, nothing is taken from them until a start, which signals. Playing, it waits
        // until the mixer has taken a chunk's worth, or a change signals.
        if (!st.transport.playing.load()) {
          rest(st, wake, stop, underruns_reported);
        } else {
          st.render_wake.wait(
              wake, stop,
              renderer.ahead_wait(std::chrono::ceil<std::chrono::milliseconds>(settings.render_ahead_sleep)));
        }
        break;
      case Renderer::Pass::Idle:
        rest(st, wake, stop, underruns_reported);
        break;
      case Renderer::Pass::StretchError:
        std::this_thread::sleep_for(settings.render_idle_sleep);
        break;
      case Renderer::Pass::Rendered:
      case Renderer::Pass::Dropped:
        break;
    }
  }
}

}  // namespace gw::audio
