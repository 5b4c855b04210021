#pragma once
// Turns the route queues into device blocks: matches time-stamped frames against the playback clock, ramps
// the backing level, adds the click, limits softly and advances the play position. Works a piece of a block
// at a time, route after route; the soft limit is skipped where the piece's peaks cannot reach it (it is the
// identity there). Runs on audio threads:
// no lock, allocation, free, log or system call in anything marked GW_REALTIME.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "audio/engine/click.h"
#include "audio/engine/engine_state.h"
#include "base/realtime.h"

namespace gw::audio {

struct MixerRoute {
  std::optional<FrameQueueItem> next;      // a frame taken from the queue that lies in the future
  std::optional<FrameQueueItem> previous;  // the last frame taken that was not in the future
  uint64_t route = 0;                      // route index = queue index
  uint64_t left_channel = 0;
  uint64_t right_channel = 1;
  RouteCursor cursor;  // its clear count tells whether `next` and `previous` still belong to the queue
  uint32_t fade = 0;   // frames left of the fade-in after a gap
  bool mono = false;   // left and right averaged into `left_channel`
  // The first route of the stream to write its left (right) channel: its frames are the channel's from
  // silence, set rather than added to what the block held.
  bool first_left = false;
  bool first_right = false;
};

MixerRoute make_mixer_route(uint64_t route, uint64_t left_channel, uint64_t right_channel, bool mono);

// Where a block goes: frame i of channel c is channel[c][i * stride]; `whole` is the interleaved buffer when the
// block is one (a trailing partial frame included).
struct OutputPlanes {
  float* const* channel = nullptr;
  size_t channels = 0;
  size_t stride = 1;
  std::span<float> whole;
};

// Per-frame values of one piece of a block, shared by every route.
inline constexpr size_t kMixPieceFrames = 256;
struct MixPiece {
  std::array<double, kMixPieceFrames> w{};      // source seconds of each output frame
  std::array<float, kMixPieceFrames> gain{};    // backing level with the ramp
  std::array<float, kMixPieceFrames> click{};   // click sample for the click routes
  std::array<uint8_t, kMixPieceFrames> mute{};  // the song has ended (plan without loop)
  // Per sample of interleaved stereo, so that whole frames are levelled in vector loops.
  std::array<float, 2 * kMixPieceFrames> k2{};      // the level, 0 where muted
  std::array<float, 2 * kMixPieceFrames> click2{};  // the click on both channels
  std::array<float, 2 * kMixPieceFrames> zero2{};   // the click of a route without it
  std::array<float, 2 * kMixPieceFrames> lr{};      // one route's frames, levelled
};

struct MixerContext {
  std::vector<MixerRoute> routes;
  ClickBank click_bank;
  double device_rate = 1.0;  // max(device rate, 1)
  std::shared_ptr<EngineState> state;
  uint64_t output_generation = 0;
  uint64_t channels = 1;
  double clock_s = 0.0;  // output seconds of the next block's first frame
  uint64_t config_seen = ~uint64_t{0};
  uint64_t render_generation_seen = ~uint64_t{0};
  uint64_t starved_frames = 0;
  uint64_t start_serial_seen = 0;  // the last start this context began (or found in force when built)
  uint64_t handovers_seen = 0;     // the last follow-on start this context went over to
  // On a device that dates blocks on its own timeline: when the next block's first frame is due, and how
  // far the song has fallen behind the timeline since it began (frames the device lost, less what was made
  // up for).
  std::chrono::nanoseconds timeline_next{0};
  std::chrono::nanoseconds timeline_behind{0};
  std::chrono::nanoseconds timeline_behind_before{0};  // as it stood after the block before
  bool timeline_valid = false;
  bool keeps_timeline = false;  // the start this context began was placed on an agreed instant
  uint32_t device_rate_hz = 0;
  float ramp = 1.0f;
  std::unique_ptr<MixPiece> piece = std::make_unique<MixPiece>();
  std::vector<float> channel_bound;     // per channel: the most a piece can hold there, so far
  std::vector<float*> interleaved;      // per channel: where an interleaved block holds its first sample
  std::vector<size_t> silent_channels;  // those no route writes
  bool primary = false;                 // this stream drives the play position
  bool clock_valid = false;
};

MixerContext build_mixer_context(std::shared_ptr<EngineState> state, uint64_t output_generation, uint64_t channels,
                                 std::vector<MixerRoute> routes, uint32_t device_rate, bool primary);

// Instants on one clock, as the device layer reports them for a callback.
struct OutputTimestamps {
  std::chrono::nanoseconds callback{0};  // since the steady clock's epoch: when the block's first frame goes out
  std::chrono::nanoseconds playback{0};
  bool on_timeline = false;  // the device's own timeline: a later block than its frames give lost frames
};

// Fills `buffer` (interleaved, `channels` per frame; a trailing partial frame stays 0). With the callback's
// timing a scheduled start begins at its own frame inside the block; without it (the companion ring) a start
// begins with the block.
void mix_output_block(MixerContext& context, std::span<float> buffer,
                      const OutputTimestamps* timing = nullptr) GW_REALTIME;
// The same into one buffer per channel, `frames` samples each, as JACK's ports take them: the same samples, bit
// for bit.
void mix_output_planes(MixerContext& context, std::span<float* const> channels, size_t frames,
                       const OutputTimestamps* timing = nullptr) GW_REALTIME;

// Sum that approaches full scale without reaching it once past 0.92.
float soft_mix_add(float a, float b) GW_REALTIME;

struct LatencyProbe {
  std::shared_ptr<EngineState> state;
  uint64_t output_generation = 0;
  bool on = false;  // primary stream only
};

struct OutputCallbackF32 {
  MixerContext mixer;
  LatencyProbe probe;
};

struct OutputCallback16 {
  MixerContext mixer;
  LatencyProbe probe;
  std::vector<float> scratch;  // sized once; larger device blocks are mixed in pieces
};

inline constexpr size_t kScratchFrames = 8192;

OutputCallbackF32 make_output_callback_f32(MixerContext mixer);
OutputCallback16 make_output_callback_16(MixerContext mixer, size_t scratch_frames = kScratchFrames);

void on_output_data_f32(OutputCallbackF32& callback, std::span<float> device,
                        const OutputTimestamps& timing) GW_REALTIME;
void on_output_planes_f32(OutputCallbackF32& callback, std::span<float* const> channels, size_t frames,
                          const OutputTimestamps& timing) GW_REALTIME;
void on_output_data_i16(OutputCallback16& callback, std::span<int16_t> device,
                        const OutputTimestamps& timing) GW_REALTIME;
void on_output_data_u16(OutputCallback16& callback, std::span<uint16_t> device,
                        const OutputTimestamps& timing) GW_REALTIME;

int16_t sample_to_i16(float x) GW_REALTIME;
uint16_t sample_to_u16(float x) GW_REALTIME;

}  // namespace gw::audio
