#include "audio/engine/mixer.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "audio/engine/engine_math.h"
#include "audio/engine/mix_kernels.h"
#include "audio/engine/output_status.h"
#include "audio/engine/transport.h"

namespace gw::audio {

namespace {

struct ClickGrid {
  bool mute = false;
  bool allowed = false;
  double phase = 0.0;   // H, output seconds
  double beat = 1.0;    // E, output seconds
  double anchor = 0.0;  // A, output seconds
  uint32_t beats_per_bar = 1;
};

struct ClickSettings {
  bool on = false;
  double beat = 1.0;
  uint32_t beats_per_bar = 1;
  double phase = 0.0;
  double anchor = 0.0;
  double rate = 1.0;
};

ClickGrid click_grid(const ClickSettings& c, const CompiledPerformancePlan* plan, double w) GW_REALTIME {
  ClickGrid g;
  if (!plan) {
    g.allowed = c.on;
    g.phase = c.phase;
    g.beat = c.beat;
    g.anchor = c.anchor;
    g.beats_per_bar = c.beats_per_bar;
    return g;
  }
  const bool loops = plan->loops();
  double j = w;
  double shift = 0.0;  // M: output-time shift of the loop
  if (loops) {
    const double end = *plan->duration_seconds;
    const double start = *plan->loop_start_seconds;
    if (w >= end) {
      const double len = end - start;
      double rem = std::fmod(w - end, len);
      if (rem < 0) rem += std::abs(len);
      j = start + rem;
    }
    shift = (w - j) / c.rate;
  }
  if (!plan->blocks.empty()) {
    const CompiledPlanBlock& b = plan->blocks[plan->block_index_at(j)];
    g.beat = (60.0 / b.bpm) / c.rate;
    g.phase = shift + b.phase_seconds / c.rate;
    g.anchor = b.seconds / c.rate + shift;
    g.beats_per_bar = b.beats;
  } else {
    g.beat = c.beat;
    g.phase = c.phase + shift;
    g.beats_per_bar = c.beats_per_bar;
    g.anchor = (shift > 0.0 && loops) ? *plan->loop_start_seconds / c.rate + shift : c.anchor;
  }
  if (!plan->loop_start_seconds) {
    g.mute = plan->duration_seconds.has_value() && w >= *plan->duration_seconds;
    g.allowed = c.on && !g.mute;
  } else {
    g.mute = false;
    g.allowed = c.on;
  }
  return g;
}

// Of a device sample: far above the clock's rounding error, far below anything audible.
constexpr double kClickSnap = 1e-6;

// How far a song may fall behind its device's timeline before it skips ahead to it.
constexpr std::chrono::nanoseconds kCatchUpAfter = std::chrono::milliseconds(1);

bool within(const FrameQueueItem& item, double w) GW_REALTIME { return std::abs(item.time - w) <= item.step * 0.5001; }

// Finds the frame for output time w: skips stale frames (at most four), holds a future one.
inline bool match_frame(MixerRoute& route, const RouteQueue& queue, double w, FrameQueueItem& out) GW_REALTIME {
  for (int attempt = 0; attempt < 4; ++attempt) {
    FrameQueueItem candidate;
    if (route.next) {
      candidate = *route.next;
      route.next.reset();
    } else if (!queue.read(route.cursor, candidate)) {
      return false;
    }
    const double tolerance = candidate.step * 0.5001;
    if (candidate.time < w - tolerance) {
      route.previous = candidate;
      continue;
    }
    if (candidate.time > w + tolerance) {
      route.next = candidate;
      if (route.previous && within(*route.previous, w)) {
        out = *route.previous;
        return true;
      }
      return false;
    }
    route.previous = candidate;
    out = candidate;
    return true;
  }
  return false;
}

// Whether frames [pos, pos + run) of the cursor's chunk all lie within `tolerance` of the output times `w`,
// with the same answer as testing each frame. Frame times and output times both grow linearly, so their
// difference is largest at an end of the run; where both ends hold with a margin far above the rounding of
// the values (bounded through `w_scale`), every frame between holds too.
// The test of both ends, with `w0` and `w1` the output times of the run's first and last frames.
bool on_clock_ends(const RouteCursor& c, uint64_t pos, size_t run, double w0, double w1, double tolerance,
                   double w_scale) GW_REALTIME {
  const double t0 = c.chunk_time + static_cast<double>(pos - c.chunk_start) * c.step;
  const double t1 = c.chunk_time + static_cast<double>(pos + run - 1 - c.chunk_start) * c.step;
  const double slack = tolerance * 0x1p-10;
  const double magnitude =
      std::max({std::abs(t0), std::abs(t1), std::abs(c.chunk_time), std::abs(w0), std::abs(w1), w_scale});
  return std::abs(t0 - w0) <= tolerance - slack && std::abs(t1 - w1) <= tolerance - slack &&
         magnitude * 0x1p-40 <= slack;
}

bool on_clock(const RouteCursor& c, uint64_t pos, size_t run, const double* w, double tolerance,
              double w_scale) GW_REALTIME {
  if (on_clock_ends(c, pos, run, w[0], w[run - 1], tolerance, w_scale)) return true;
  unsigned off = 0;
  for (size_t j = 0; j < run; ++j) {
    const double t = c.chunk_time + static_cast<double>(pos + j - c.chunk_start) * c.step;
    off |= static_cast<unsigned>(t < w[j] - tolerance) | static_cast<unsigned>(t > w[j] + tolerance);
  }
  return off == 0;
}

// Below this a sum of soft adds equals the plain sum: the limiter starts at 0.92, and the margin covers the
// rounding of the bound itself.
constexpr float kPlainSumBound = 0.919f;

// Makes up for a start that begins late: the frames it would have played are dropped at once, rather than
// four per output frame while the route stays silent.
void drop_stale(MixerRoute& route, const RouteQueue& queue, double w) GW_REALTIME {
  for (;;) {
    FrameQueueItem candidate;
    if (route.next) {
      candidate = *route.next;
      route.next.reset();
    } else if (!queue.read(route.cursor, candidate)) {
      return;
    }
    if (candidate.time < w - candidate.step * 0.5001) {
      route.previous = candidate;
      continue;
    }
    route.next = candidate;
    return;
  }
}

void clear_held(MixerContext& x) GW_REALTIME {
  for (MixerRoute& r : x.routes) {
    r.next.reset();
    r.previous.reset();
  }
}

void zero(const OutputPlanes& out, size_t frames) GW_REALTIME {
  if (!out.whole.empty()) {
    std::fill(out.whole.begin(), out.whole.end(), 0.0f);
    return;
  }
  for (size_t c = 0; c < out.channels; ++c) std::fill_n(out.channel[c], frames, 0.0f);
}

void zero_channel(float* channel, size_t stride, size_t frames) GW_REALTIME {
  for (size_t i = 0; i < frames; ++i) channel[i * stride] = 0.0f;
}

// Silences what no route sets: the channels no route plays on, and an interleaved block's trailing partial
// frame. An interleaved block with channels no route plays on is silenced whole, faster than a sample every
// channel apart, and so is one whose sound starts late: the routes then add to silence. True when the whole
// block was silenced.
bool zero_unwritten(const MixerContext& x, const OutputPlanes& out, size_t frames, size_t head) GW_REALTIME {
  if (head > 0 || (!out.whole.empty() && !x.silent_channels.empty())) {
    zero(out, frames);
    return true;
  }
  if (!out.whole.empty()) {
    std::fill(out.whole.begin() + static_cast<ptrdiff_t>(frames * out.channels), out.whole.end(), 0.0f);
    return false;
  }
  for (size_t c : x.silent_channels) zero_channel(out.channel[c], out.stride, frames);
  for (size_t c = x.channels; c < out.channels; ++c) zero_channel(out.channel[c], out.stride, frames);
  return false;
}

void measure_latency(const LatencyProbe& probe, const OutputTimestamps& timing) GW_REALTIME {
  if (!probe.on || !probe.state) return;
  if (probe.output_generation != probe.state->output.output_generation.load()) return;
  if (timing.playback < timing.callback) return;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(timing.playback - timing.callback).count();
  record_output_latency(*probe.state, static_cast<uint32_t>(std::min<int64_t>(us, 2000000)));
}

template <class Sample, class Convert>
void mix_16(OutputCallback16& cb, std::span<Sample> device, const OutputTimestamps& timing,
            Convert convert) GW_REALTIME {
  const size_t channels = static_cast<size_t>(std::max<uint64_t>(cb.mixer.channels, 1));
  const size_t frames = device.size() / channels;
  const size_t piece_frames = std::max<size_t>(cb.scratch.size() / channels, 1);
  size_t done = 0;
  do {
    const size_t n = std::min(frames - done, piece_frames);
    std::span<float> scratch(cb.scratch.data(), n * channels);
    // Each piece goes out after the ones before it.
    const double rate = static_cast<double>(std::max<uint32_t>(cb.mixer.device_rate_hz, 1));
    OutputTimestamps piece = timing;
    piece.callback += std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(done) * 1e9 / rate));
    mix_output_block(cb.mixer, scratch, &piece);
    for (size_t i = 0; i < scratch.size(); ++i) device[done * channels + i] = convert(scratch[i]);
    done += n;
  } while (done < frames);
  for (size_t i = frames * channels; i < device.size(); ++i) device[i] = convert(0.0f);
}

}  // namespace

MixerRoute make_mixer_route(uint64_t route, uint64_t left_channel, uint64_t right_channel, bool mono) {
  MixerRoute r;
  r.route = route;
  r.left_channel = left_channel;
  r.right_channel = right_channel;
  r.mono = mono;
  return r;
}

MixerContext build_mixer_context(std::shared_ptr<EngineState> state, uint64_t output_generation, uint64_t channels,
                                 std::vector<MixerRoute> routes, uint32_t device_rate, bool primary) {
  MixerContext x;
  x.routes = std::move(routes);
  x.click_bank = synthesize_click_bank(std::max<uint32_t>(device_rate, 1));
  x.device_rate = static_cast<double>(std::max<uint32_t>(device_rate, 1));
  x.state = std::move(state);
  x.output_generation = output_generation;
  x.channels = std::max<uint64_t>(channels, 1);
  x.device_rate_hz = device_rate;
  x.channel_bound.assign(static_cast<size_t>(x.channels), 0.0f);
  x.interleaved.assign(static_cast<size_t>(x.channels), nullptr);
  std::vector<bool> written(static_cast<size_t>(x.channels), false);
  for (MixerRoute& r : x.routes) {
    const auto lc = static_cast<size_t>(std::min(r.left_channel, x.channels - 1));
    const auto rc = static_cast<size_t>(std::min(r.right_channel, x.channels - 1));
    r.first_left = !written[lc];
    written[lc] = true;
    r.first_right = false;
    if (!r.mono && lc != rc) {
      r.first_right = !written[rc];
      written[rc] = true;
    }
  }
  for (size_t c = 0; c < written.size(); ++c) {
    if (!written[c]) x.silent_channels.push_back(c);
  }
  x.primary = primary;
  x.start_serial_seen = x.state->transport.start_serial.load();
  x.keeps_timeline = x.state->transport.start_keeps_timeline.load();
  x.handovers_seen = x.state->transport.handover_counter.load();
  return x;
}

float soft_mix_add(float a, float b) {
  if (b == 0.0f) return std::clamp(a, -1.0f, 1.0f);
  const float s = a + b;
  const float m = std::abs(s);
  if (m <= 0.92f) return s;
  return std::copysign(0.92f + 0.08f * (1.0f - std::exp(-(m - 0.92f) / 0.08f)), s);
}

namespace {

// Whether the group lets set-list entry `index` start now.
bool group_allows(const EngineState& st, uint32_t index) GW_REALTIME {
  const SetlistFields& l = st.setlist;
  if (!l.transition_barrier.load()) return true;
  if (index == l.setlist_permitted_index.load()) return true;
  return index == l.setlist_confirmed_index.load() &&
         static_cast<double>(l.confirmation_valid_until_ms.load()) > engine_time_ms(st);
}

// The armed follow-on may start: its first frames are queued behind this song's and nothing it was armed
// under has moved.
bool follow_ready(const EngineState& st, const FollowOn& f, uint64_t render_generation) GW_REALTIME {
  const TransportFields& t = st.transport;
  return f.serial == t.follow_serial.load() && f.serial == st.render.follow_queued_serial.load() &&
         st.render.follow_queued_generation.load() == render_generation &&
         f.transport_generation == t.transport_generation.load() &&
         f.setlist_generation == st.setlist.setlist_generation.load() && f.sample_rate == t.sample_rate.load() &&
         st.output.output_state.load() == OutputState::Running && !st.output.bridge_stalled.load() &&
         group_allows(st, f.entry_index);
}

// How a segment ended: mixed through; at the song's end where the follow-on started (on the next frame, or
// after its gap, which the rest of the block is part of) or could not.
enum class Segment { Mixed, FollowOnStarted, FollowOnAfterGap, EndedShort };

struct SegmentPlace {
  const OutputPlanes* out = nullptr;
  size_t first = 0;  // the segment's first frame in the block
  size_t frames = 0;
  bool zeroed = false;      // the block was silenced first: every route adds to it
  size_t block_offset = 0;  // frames of the device block before this segment
  uint64_t position = 0;    // what the transport held
  uint64_t from = 0;        // the song frame the segment begins with
  bool scheduled_start = false;
  uint64_t caught_up = 0;         // frames skipped to keep to the device's timeline
  bool caught_up_to_end = false;  // up to the song's last frame: its queued frames end at the follow-on's seam
  bool may_follow = false;        // may end early where the armed follow-on starts
};

// Mixes one stretch of a device block from one song. With `may_follow` it stops after the song's last frame
// when the armed follow-on starts there (`done` frames mixed), so the caller mixes the rest from that song.
Segment mix_segment(MixerContext& x, const SegmentPlace& at, const OutputTimestamps* timing, const RtReadGuard& guard,
                    uint64_t generation, size_t& done, bool& starved) GW_REALTIME {
  EngineState& st = *x.state;
  const uint64_t channels = std::max<uint64_t>(x.channels, 1);
  const double s = static_cast<double>(std::max<uint32_t>(st.transport.sample_rate.load(), 1));
  const uint64_t config = st.transport.config_counter.load();
  const uint64_t from = at.from;
  const OutputPlanes& planes = *at.out;

  // A follow-on started since this stream's last block: the frames of the song before it that are still
  // queued are gone, and the clock re-bases on its position.
  const uint64_t handovers = st.transport.handover_counter.load();
  const bool handed_over = handovers != x.handovers_seen;
  if (handed_over) {
    x.handovers_seen = handovers;
    x.clock_valid = false;
    clear_held(x);
  }
  if (x.primary) {
    x.clock_s = static_cast<double>(from) / s;
  } else if (!(config == x.config_seen && x.clock_valid)) {
    x.clock_s = static_cast<double>(from) / s;
    x.config_seen = config;
    clear_held(x);
  } else {
    x.clock_s += static_cast<double>(at.caught_up) / s;
  }
  const bool valid = x.clock_valid;

  // One reading of the settings for the whole segment. A follow-on that started and is not yet in the slots
  // is the song.
  const uint32_t follow_state = st.transport.follow_state.load();
  const FollowOn* playing_follow =
      follow_state == kFollowStarting || follow_state == kFollowStarted ? st.follow_slot.peek(guard) : nullptr;
  MixParams mix = *st.mix.peek(guard);
  const CompiledPerformancePlan* plan = st.plan_slot.peek(guard);
  bool stems_present = st.stems_slot.peek(guard) != nullptr;
  if (playing_follow) {
    mix.playback_rate_pm = playing_follow->playback_rate_pm;
    mix.offset_ms = playing_follow->offset_ms;
    mix.backing_volume_pm = playing_follow->backing_volume_pm;
    plan = playing_follow->plan.get();
    stems_present = playing_follow->stems != nullptr;
  }

  const float gain = static_cast<float>(mix.backing_gain_pm) / 1000.0f;
  const float target = static_cast<float>(mix.backing_volume_pm) / 1000.0f;
  if (!valid) x.ramp = target;

  ClickSettings click;
  click.on = mix.click_enabled && st.transport.playing.load();
  click.beat = static_cast<double>(std::max<uint32_t>(mix.click_frames_per_beat, 1)) / s;
  click.beats_per_bar = std::max<uint32_t>(mix.click_beats_per_bar, 1);
  click.phase = static_cast<double>(mix.click_phase_frames) / s;
  click.anchor = static_cast<double>(mix.click_anchor_frames) / s;
  click.rate = rate_from_pm(mix.playback_rate_pm);
  const float click_gain = static_cast<float>(mix.click_volume_pm) / 1000.0f;
  const uint32_t sound = std::min<uint32_t>(mix.click_sound, kClickSoundCount - 1);
  const uint64_t click_mask = mix.click_route_mask;

  // Where this song's last frame is mixed, when an armed follow-on is to start right after it.
  const std::optional<SongEnd> song_ends = song_end(plan, st.transport.duration_frames.load(), s, click.rate);
  const bool ends = song_ends.has_value();
  const uint64_t end_out = ends ? song_ends->frame : 0;
  const FollowOn* next = nullptr;
  size_t mixed = at.frames;
  // A song whose last frame ends the block hands over at the block's end: stopped there, it would leave the
  // follow-on nothing to start from.
  if (at.may_follow && x.primary && ends && follow_state == kFollowArmed &&
      end_out <= saturating_add<uint64_t>(from, mixed) &&
      from <= saturating_add<uint64_t>(end_out, st.transport.latency_frames.load())) {
    const FollowOn* f = st.follow_slot.peek(guard);
    if (f && follow_ready(st, *f, generation)) {
      next = f;
      mixed = end_out > from ? static_cast<size_t>(end_out - from) : 0;
    }
  }

  const double d = x.device_rate_hz >= 2 ? static_cast<double>(x.device_rate_hz) : 1.0;
  const float ramp_step = (target - x.ramp) / static_cast<float>(std::max(d * 0.02, 1.0));
  const ClickGrid fixed_grid = click_grid(click, nullptr, 0.0);
  const double half_sample = 0.5 / x.device_rate;
  // Without the click the grid only tells where a plan without a loop ends (its frames are muted).
  const bool grid_per_frame = click.on && (plan != nullptr || fixed_grid.allowed);
  const double end_w = ends ? song_ends->seconds : 0.0;
  const bool bounded = x.channel_bound.size() >= channels;

  // A clear since the last block: frames held from before it are gone with it.
  for (MixerRoute& route : x.routes) {
    if (route.route >= kRouteQueueCount) continue;
    const uint64_t clears = route.cursor.clears_seen;
    RouteQueue& queue = st.route_queues[route.route];
    queue.begin_read(route.cursor);
    if (route.cursor.clears_seen != clears) {
      route.next.reset();
      route.previous.reset();
    }
    if (handed_over) queue.skip_to_seam(route.cursor);
    if (at.scheduled_start || (at.caught_up > 0 && !at.caught_up_to_end)) {
      drop_stale(route, queue, click.rate * x.clock_s);
    }
  }

  MixPiece& p = *x.piece;
  // Bounds the rounding of the frame times, for `on_clock`.
  const double w_scale = std::abs(click.rate) * (std::abs(x.clock_s) + static_cast<double>(mixed) / d + 1.0);
  for (size_t at_frame = 0; at_frame < mixed; at_frame += kMixPieceFrames) {
    const size_t n = std::min(kMixPieceFrames, mixed - at_frame);
    float click_peak = 0.0f;
    size_t gain_set = n;  // frames of p.gain set so far; the rest repeat the last
    for (size_t i = 0; i < n; ++i) {
      const uint32_t before = std::bit_cast<uint32_t>(x.ramp);
      x.ramp += ramp_step;
      x.ramp = ramp_step >= 0.0f ? std::min(x.ramp, target) : std::max(x.ramp, target);
      p.gain[i] = x.ramp * gain;
      // The ramp stands still from here to the end of the piece.
      if (std::bit_cast<uint32_t>(x.ramp) == before) {
        gain_set = i + 1;
        break;
      }
    }
    const double first = static_cast<double>(at_frame);
    // The same value as converting at_frame + i: both are whole numbers far below 2^53.
    const auto w_at = [&](size_t i) GW_REALTIME {
      return click.rate * ((first + static_cast<double>(static_cast<int32_t>(i))) / d + x.clock_s);
    };
    // The per-frame values, for routes that take their frames one by one or with a click.
    bool prepared = false;
    const auto prepare = [&]() GW_REALTIME {
      if (prepared) return;
      prepared = true;
      std::fill(p.gain.begin() + static_cast<ptrdiff_t>(gain_set), p.gain.begin() + static_cast<ptrdiff_t>(n),
                p.gain[gain_set - 1]);
      for (size_t i = 0; i < n; ++i) p.w[i] = w_at(i);
      for (size_t i = 0; i < n; ++i) p.mute[i] = ends && p.w[i] >= end_w ? 1 : 0;
      if (grid_per_frame) {
        for (size_t i = 0; i < n; ++i) {
          const double v = static_cast<double>(at_frame + i) / d + x.clock_s;
          const double w = p.w[i];
          p.click[i] = 0.0f;
          ClickGrid grid = plan ? click_grid(click, plan, w) : fixed_grid;
          // Past the end of a song without a plan nothing sounds, as past a plan's end.
          if (!plan && ends && w >= end_w) {
            grid.mute = true;
            grid.allowed = false;
          }
          p.mute[i] = grid.mute ? 1 : 0;

          // v is a sum of rounded terms: a hair below a whole beat or sample counts as reaching it, or the
          // click would start a frame late and repeat or skip samples.
          const double from_phase = v - grid.phase + kClickSnap / x.device_rate;
          const double beats = std::floor(from_phase / grid.beat);
          const uint64_t beat_index = saturating_cast<uint64_t>(beats);
          const double beat_start = grid.beat * beats + grid.phase;
          const bool sounds = grid.allowed && from_phase >= 0.0;
          if (!sounds || !(grid.anchor <= beat_start + half_sample)) continue;
          const double since = std::max(std::fmod(from_phase, grid.beat), 0.0);
          const bool accent = beat_index % std::max<uint32_t>(grid.beats_per_bar, 1) == 0;
          const std::vector<float>& click_buffer = x.click_bank.entry(sound, accent);
          const uint64_t j = saturating_cast<uint64_t>(std::floor(x.device_rate * since));
          if (j < click_buffer.size()) {
            p.click[i] = click_gain * click_buffer[j];
            click_peak = std::max(click_peak, std::abs(p.click[i]));
          }
        }
        for (size_t i = 0; i < n; ++i) p.click2[2 * i] = p.click2[2 * i + 1] = p.click[i];
      }
      for (size_t i = 0; i < n; ++i) p.k2[2 * i] = p.k2[2 * i + 1] = p.mute[i] ? 0.0f : p.gain[i];
    };
    // The click's peak counts for every route that has it.
    if (grid_per_frame) prepare();
    // One level for the whole piece and nothing muted in it: a route in step with the clock is levelled
    // straight into its channels. (The output times only grow along the piece.)
    const bool none_muted = grid_per_frame ? std::none_of(p.mute.begin(), p.mute.begin() + static_cast<ptrdiff_t>(n),
                                                          [](uint8_t m) GW_REALTIME { return m != 0; })
                                           : !ends || w_at(n - 1) < end_w;
    const bool direct = gain_set == 1 && none_muted && bounded && !at.zeroed;
    if (bounded) std::fill(x.channel_bound.begin(), x.channel_bound.end(), 0.0f);

    for (MixerRoute& route : x.routes) {
      const bool clicks = route.route < 64 && ((click_mask >> route.route) & 1);
      const size_t lc = static_cast<size_t>(std::min(route.left_channel, channels - 1));
      const size_t rc = static_cast<size_t>(std::min(route.right_channel, channels - 1));
      const bool mono = route.mono || lc == rc;
      const size_t stride = planes.stride;
      float* const out_l = planes.channel[lc] + (at.first + at_frame) * stride;
      float* const out_r = planes.channel[rc] + (at.first + at_frame) * stride;

      // The usual case: a stereo route that sets its channels, without fade or click, whose next frames lie in
      // one piece of the ring and on the clock throughout.
      if (direct && route.first_left && route.first_right && !mono && !(clicks && grid_per_frame) &&
          route.route < kRouteQueueCount && route.fade == 0 && !route.next) {
        const RouteQueue& queue = st.route_queues[route.route];
        RouteCursor& c = route.cursor;
        if (queue.locate(c) && c.position >= c.chunk_start && c.chunk_end - c.position >= n &&
            queue.frames_before_wrap(c.position) >= n &&
            on_clock_ends(c, c.position, n, w_at(0), w_at(n - 1), c.step * 0.5001, w_scale)) {
          const float* in = queue.frame_at(c.position);
          const float k = p.gain[0];
          const float peak = kernels::level_into(in, k, out_l, out_r, stride, n);
          const float l_bound = x.channel_bound[lc] + peak;
          const float r_bound = x.channel_bound[rc] + peak;
          x.channel_bound[lc] = l_bound;
          x.channel_bound[rc] = r_bound;
          if (!(std::isfinite(peak) && l_bound <= kPlainSumBound && r_bound <= kPlainSumBound)) {
            for (size_t i = 0; i < n; ++i) {
              out_l[i * stride] = soft_mix_add(0.0f, soft_mix_add(in[2 * i] * k, 0.0f));
              out_r[i * stride] = soft_mix_add(0.0f, soft_mix_add(in[2 * i + 1] * k, 0.0f));
            }
          }
          const uint64_t last = c.position + n - 1;
          route.previous = FrameQueueItem{c.chunk_time + static_cast<double>(last - c.chunk_start) * c.step, c.step,
                                          in[2 * (n - 1)], in[2 * (n - 1) + 1]};
          c.position += n;
          continue;
        }
      }

      prepare();
      float peak = 0.0f;
      float* const lr = p.lr.data();
      if (route.route < kRouteQueueCount) {
        const RouteQueue& queue = st.route_queues[route.route];
        for (size_t i = 0; i < n; ++i) {
          // In step with the clock, each next frame of the chunk is the match: read them in place.
          RouteCursor& c = route.cursor;
          if (!route.next && c.position >= c.chunk_start && c.position < c.chunk_end) {
            const double tolerance = c.step * 0.5001;
            uint64_t pos = c.position;
            bool off = false;  // a frame off the clock lies ahead: frame by frame up to it
            while (i < n && pos < c.chunk_end) {
              // The usual case, a run of frames without fade that lies in one piece of the ring and on the
              // clock throughout, goes in vector loops.
              const size_t run =
                  static_cast<size_t>(std::min<uint64_t>({n - i, c.chunk_end - pos, queue.frames_before_wrap(pos)}));
              if (route.fade == 0 && !off && run > 1) {
                if (on_clock(c, pos, run, p.w.data() + i, tolerance, w_scale)) {
                  peak = std::max(peak, kernels::level(queue.frame_at(pos), p.k2.data() + 2 * i, lr + 2 * i, 2 * run));
                  pos += run;
                  i += run;
                  continue;
                }
                off = true;
              }
              const double time = c.chunk_time + static_cast<double>(pos - c.chunk_start) * c.step;
              if (time < p.w[i] - tolerance || time > p.w[i] + tolerance) break;
              const float* frame = queue.frame_at(pos);
              const uint32_t f = route.fade;
              route.fade = f > 0 ? f - 1 : 0;
              const float k = p.mute[i] ? 0.0f : (1.0f - static_cast<float>(f) / 64.0f) * p.gain[i];
              lr[2 * i] = frame[0] * k;
              lr[2 * i + 1] = frame[1] * k;
              peak = std::max(peak, std::max(std::abs(lr[2 * i]), std::abs(lr[2 * i + 1])));
              ++pos;
              ++i;
            }
            if (pos != c.position) {
              const float* last = queue.frame_at(pos - 1);
              route.previous = FrameQueueItem{c.chunk_time + static_cast<double>(pos - 1 - c.chunk_start) * c.step,
                                              c.step, last[0], last[1]};
              c.position = pos;
            }
            if (i == n) break;
          }
          // Past the song's end nothing sounds: what is queued there (the next song's frames) is not this
          // frame's to take.
          if (p.mute[i]) {
            lr[2 * i] = 0.0f;
            lr[2 * i + 1] = 0.0f;
            continue;
          }
          FrameQueueItem frame;
          if (match_frame(route, queue, p.w[i], frame)) {
            const uint32_t f = route.fade;
            route.fade = f > 0 ? f - 1 : 0;
            const float k = (1.0f - static_cast<float>(f) / 64.0f) * p.gain[i];
            lr[2 * i] = frame.left * k;
            lr[2 * i + 1] = frame.right * k;
            peak = std::max(peak, std::max(std::abs(lr[2 * i]), std::abs(lr[2 * i + 1])));
          } else {
            lr[2 * i] = 0.0f;
            lr[2 * i + 1] = 0.0f;
            if (stems_present) {
              route.fade = 64;
              starved = true;
            }
          }
        }
      } else {
        std::fill_n(lr, 2 * n, 0.0f);
        if (stems_present) {
          route.fade = 64;
          starved = true;
        }
      }

      const float reach = peak + (clicks ? click_peak : 0.0f);
      bool plain = false;
      if (bounded) {
        const float l_bound = x.channel_bound[lc] + reach;
        const float r_bound = mono ? l_bound : x.channel_bound[rc] + reach;
        plain = std::isfinite(reach) && l_bound <= kPlainSumBound && r_bound <= kPlainSumBound;
        x.channel_bound[lc] = l_bound;
        if (!mono) x.channel_bound[rc] = r_bound;
      }
      if (!at.zeroed) {
        if (route.first_left) zero_channel(out_l, stride, n);
        if (!mono && route.first_right) zero_channel(out_r, stride, n);
      }
      const float* c2 = clicks && grid_per_frame ? p.click2.data() : p.zero2.data();
      if (plain && mono) {
        for (size_t i = 0; i < n; ++i) out_l[i * stride] += (lr[2 * i] + lr[2 * i + 1]) * 0.5f + c2[2 * i];
      } else if (plain) {
        kernels::add_pairs(out_l, out_r, stride, lr, c2, n);
      } else if (mono) {
        for (size_t i = 0; i < n; ++i) {
          float& o = out_l[i * stride];
          o = soft_mix_add(o, soft_mix_add((lr[2 * i] + lr[2 * i + 1]) * 0.5f, c2[2 * i]));
        }
      } else {
        for (size_t i = 0; i < n; ++i) {
          float& ol = out_l[i * stride];
          ol = soft_mix_add(ol, soft_mix_add(lr[2 * i], c2[2 * i]));
          float& orr = out_r[i * stride];
          orr = soft_mix_add(orr, soft_mix_add(lr[2 * i + 1], c2[2 * i + 1]));
        }
      }
    }
  }

  // Releases what was read; a clear in between leaves the held frames stale.
  for (MixerRoute& route : x.routes) {
    if (route.route >= kRouteQueueCount) continue;
    if (!st.route_queues[route.route].end_read(route.cursor)) {
      route.next.reset();
      route.previous.reset();
    }
  }

  x.clock_s += static_cast<double>(mixed) / d;
  x.clock_valid = true;
  done = mixed;

  if (!x.primary || st.output.output_generation.load() != x.output_generation) return Segment::Mixed;
  const uint64_t position = at.position;
  const uint64_t advanced = saturating_add<uint64_t>(from, mixed);
  if (ends) {
    const uint64_t end = saturating_add<uint64_t>(end_out, st.transport.latency_frames.load());
    const uint64_t moved = std::max(std::min(advanced, end), position);
    if (!advance_position(st, position, moved, mix, plan)) return Segment::Mixed;
    if (next) {
      // Heard at the instant this song's last frame ends: on the device clock when the block has one.
      const double block_ms = timing
                                  ? std::chrono::duration<double, std::milli>(timing->callback).count() -
                                        std::chrono::duration<double, std::milli>(st.epoch().time_since_epoch()).count()
                                  : engine_time_ms(st);
      const double seam_ms = block_ms + static_cast<double>(at.block_offset + mixed) * 1000.0 / d;
      const double heard_ms = seam_ms + static_cast<double>(st.transport.latency_frames.load()) * 1000.0 / s;
      // The rest of the block goes over to it as every stream does: past the seam, on its clock.
      if (start_follow_on(st, *next, round_saturating<uint64_t>(std::max(seam_ms, 0.0) * s / 1000.0), heard_ms)) {
        return next->gap_frames > 0 ? Segment::FollowOnAfterGap : Segment::FollowOnStarted;
      }
      return Segment::EndedShort;
    }
    if (advanced >= end && st.render.render_generation.load() == generation) {
      const double remaining = static_cast<double>(saturating_sub<uint64_t>(end, position));
      stop_at_song_end(st, saturating_cast<uint64_t>(std::ceil(engine_time_ms(st) + remaining / s * 1000.0)));
    }
  } else {
    advance_position(st, position, advanced, mix, plan);
  }
  return Segment::Mixed;
}

}  // namespace

namespace {

// Fills `frames` frames of every channel of `out`.
void mix_block(MixerContext& x, const OutputPlanes& out, size_t frames, const OutputTimestamps* timing) GW_REALTIME {
  EngineState& st = *x.state;
  if (st.output.output_generation.load() != x.output_generation) {
    zero(out, frames);
    return;
  }
  // A scheduled start is decided one block ahead of its deadline.
  if (timing && x.primary) record_output_block(st, static_cast<uint32_t>(std::min<size_t>(frames, UINT32_MAX)));
  if (!st.transport.playing.load()) {
    zero(out, frames);
    x.clock_valid = false;
    x.timeline_valid = false;
    x.starved_frames = 0;
    return;
  }

  const double s = static_cast<double>(std::max<uint32_t>(st.transport.sample_rate.load(), 1));
  const uint64_t position = st.transport.position.load();
  const uint64_t generation = st.render.render_generation.load();

  // A new start. A scheduled one waits for its frame on the engine clock, begins inside the block that holds
  // it, or, begun late, skips what it would have played by now (one on an agreed instant; a lone machine's
  // keeps its opening); its first block counts no underrun.
  size_t head = 0;        // silent frames before the start
  uint64_t catch_up = 0;  // frames the start is late by
  bool scheduled_start = false;
  const uint64_t serial = st.transport.start_serial.load();
  if (serial != x.start_serial_seen) {
    const uint64_t at = st.transport.start_clock_frame.load();
    x.keeps_timeline = st.transport.start_keeps_timeline.load();
    if (at != 0 && timing) {
      const std::chrono::duration<double> since_epoch = timing->callback - st.epoch().time_since_epoch();
      const double ahead = std::round(static_cast<double>(at) - since_epoch.count() * s);
      if (ahead >= static_cast<double>(frames)) {
        zero(out, frames);
        x.clock_valid = false;
        x.timeline_valid = false;
        x.starved_frames = 0;
        return;
      }
      if (ahead > 0.0) {
        head = static_cast<size_t>(ahead);
      } else if (x.keeps_timeline) {
        catch_up = saturating_cast<uint64_t>(-ahead);
      }
    }
    scheduled_start = at != 0;
    x.start_serial_seen = serial;
    x.clock_valid = false;
    x.timeline_valid = false;  // the start sets where the song stands on the timeline
  }

  // The device lost frames since its last block (cycles it skipped, a timeline that moved on): a song started
  // on an agreed instant keeps to the timeline it began on, as every other machine of its group does, and
  // skips what it would have played meanwhile; a lone machine's plays on. A loss is made up for once the next block
  // still shows it (a device may call again at once for the block it missed, which makes up for it by itself); less
  // than a millisecond is left to add up first.
  uint64_t caught_up = 0;
  const bool on_timeline = timing && timing->on_timeline;
  if (on_timeline && x.timeline_valid && x.keeps_timeline) {
    x.timeline_behind += timing->callback - x.timeline_next;
    const std::chrono::nanoseconds shown = std::min(x.timeline_behind, x.timeline_behind_before);
    if (shown >= kCatchUpAfter) {
      caught_up = saturating_cast<uint64_t>(std::floor(std::chrono::duration<double>(shown).count() * s));
      x.timeline_behind -=
          std::chrono::nanoseconds(static_cast<int64_t>(std::llround(static_cast<double>(caught_up) * 1e9 / s)));
    }
  } else {
    x.timeline_behind = std::chrono::nanoseconds{0};
  }
  x.timeline_behind_before = x.timeline_behind;
  x.timeline_valid = on_timeline;
  if (on_timeline) {
    x.timeline_next =
        timing->callback +
        std::chrono::nanoseconds(static_cast<int64_t>(std::llround(static_cast<double>(frames) * 1e9 / x.device_rate)));
  }

  if (generation != x.render_generation_seen) {
    x.render_generation_seen = generation;
    x.clock_valid = false;
    x.starved_frames = 0;
    clear_held(x);
  }

  const bool zeroed = zero_unwritten(x, out, frames, head);
  RtReadGuard guard(st.rt_readers);
  bool caught_up_to_end = false;
  if (caught_up > 0 && x.primary && st.transport.follow_state.load() == kFollowArmed) {
    // The next song is armed to follow this one's last frame: the skip stops there (the frames queued past
    // it are the next song's, from its seam on), and what is left of it is made up in the next song.
    const CompiledPerformancePlan* plan = st.plan_slot.peek(guard);
    if (plan && !plan->loop_start_seconds && plan->duration_seconds) {
      const double rate = rate_from_pm(st.mix.peek(guard)->playback_rate_pm);
      const uint64_t end_out = saturating_cast<uint64_t>(std::ceil(*plan->duration_seconds * s / rate));
      const uint64_t from = saturating_add<uint64_t>(position, catch_up);
      const uint64_t room = end_out > from ? end_out - from : 0;
      if (caught_up >= room) {
        const auto left = std::chrono::nanoseconds(
            static_cast<int64_t>(std::llround(static_cast<double>(caught_up - room) * 1e9 / s)));
        x.timeline_behind += left;
        x.timeline_behind_before += left;
        caught_up = room;
        caught_up_to_end = true;
      }
    }
  }
  bool starved = false;
  size_t done = 0;
  SegmentPlace place{.out = &out,
                     .first = head,
                     .frames = frames - head,
                     .zeroed = zeroed,
                     .block_offset = head,
                     .position = position,
                     .from = saturating_add<uint64_t>(position, saturating_add<uint64_t>(catch_up, caught_up)),
                     .scheduled_start = scheduled_start,
                     .caught_up = caught_up,
                     .caught_up_to_end = caught_up_to_end,
                     .may_follow = true};
  const Segment first = mix_segment(x, place, timing, guard, generation, done, starved);
  size_t covered = head + done;
  if (first != Segment::Mixed && first != Segment::FollowOnAfterGap && done < place.frames) {
    // The rest of the block: the follow-on from its first frame, or (withdrawn at the last moment) what is
    // left of the song that ended.
    const uint64_t now = st.transport.position.load();
    SegmentPlace rest{.out = &out,
                      .first = head + done,
                      .frames = place.frames - done,
                      .zeroed = zeroed,
                      .block_offset = head + done,
                      .position = now,
                      .from = now};
    size_t more = 0;
    mix_segment(x, rest, timing, guard, generation, more, starved);
    covered += more;
  }
  // A segment cut short by a position that moved meanwhile leaves the rest of the block silent.
  if (!zeroed && covered < frames) {
    for (size_t c = 0; c < out.channels; ++c)
      zero_channel(out.channel[c] + covered * out.stride, out.stride, frames - covered);
  }

  if (starved && !scheduled_start && (x.primary || st.output.bridge_mode.load())) {
    count_underrun(st);
    x.starved_frames = saturating_add<uint64_t>(x.starved_frames, frames);
    if (x.starved_frames >= 2 * static_cast<uint64_t>(x.device_rate_hz)) {
      stop_for_reason(st, StopReason::Starved);
    }
  } else {
    x.starved_frames = 0;
  }
}

}  // namespace

void mix_output_block(MixerContext& x, std::span<float> buffer, const OutputTimestamps* timing) {
  const size_t channels = static_cast<size_t>(std::max<uint64_t>(x.channels, 1));
  for (size_t c = 0; c < channels; ++c) x.interleaved[c] = buffer.data() + c;
  const OutputPlanes out{.channel = x.interleaved.data(), .channels = channels, .stride = channels, .whole = buffer};
  mix_block(x, out, buffer.size() / channels, timing);
}

void mix_output_planes(MixerContext& x, std::span<float* const> channels, size_t frames,
                       const OutputTimestamps* timing) {
  if (channels.size() < std::max<uint64_t>(x.channels, 1)) {
    for (float* c : channels) std::fill_n(c, frames, 0.0f);
    return;
  }
  const OutputPlanes out{.channel = channels.data(), .channels = channels.size(), .stride = 1, .whole = {}};
  mix_block(x, out, frames, timing);
}

int16_t sample_to_i16(float x) {
  if (std::isnan(x)) return 0;
  return static_cast<int16_t>(std::clamp(x * 32768.0f, -32768.0f, 32767.0f));
}

uint16_t sample_to_u16(float x) { return static_cast<uint16_t>(static_cast<int32_t>(sample_to_i16(x)) + 32768); }

OutputCallbackF32 make_output_callback_f32(MixerContext mixer) {
  LatencyProbe probe{mixer.state, mixer.output_generation, mixer.primary};
  return OutputCallbackF32{std::move(mixer), std::move(probe)};
}

OutputCallback16 make_output_callback_16(MixerContext mixer, size_t scratch_frames) {
  LatencyProbe probe{mixer.state, mixer.output_generation, mixer.primary};
  std::vector<float> scratch(
      std::max<size_t>(scratch_frames, 1) * static_cast<size_t>(std::max<uint64_t>(mixer.channels, 1)), 0.0f);
  return OutputCallback16{std::move(mixer), std::move(probe), std::move(scratch)};
}

void on_output_data_f32(OutputCallbackF32& callback, std::span<float> device, const OutputTimestamps& timing) {
  measure_latency(callback.probe, timing);
  mix_output_block(callback.mixer, device, &timing);
}

void on_output_planes_f32(OutputCallbackF32& callback, std::span<float* const> channels, size_t frames,
                          const OutputTimestamps& timing) {
  measure_latency(callback.probe, timing);
  mix_output_planes(callback.mixer, channels, frames, &timing);
}

void on_output_data_i16(OutputCallback16& callback, std::span<int16_t> device, const OutputTimestamps& timing) {
  measure_latency(callback.probe, timing);
  mix_16(callback, device, timing, [](float v) GW_REALTIME { return sample_to_i16(v); });
}

void on_output_data_u16(OutputCallback16& callback, std::span<uint16_t> device, const OutputTimestamps& timing) {
  measure_latency(callback.probe, timing);
  mix_16(callback, device, timing, [](float v) GW_REALTIME { return sample_to_u16(v); });
}

}  // namespace gw::audio
