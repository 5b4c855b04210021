#pragma once
// Scheduled starts on a real audio server, for the JACK test and the lateness benchmark: a private JACK dummy
// server, a capture client the engine's one route plays into, a generated song, and the instant at which a
// given song frame was heard.
//
// Clock mapping: the capture client stamps each cycle with steady_clock, the clock of the engine's `epoch`, when
// its process call runs, just after the engine's stream produced that cycle's block. The capture client stands
// for the device: a frame is heard at its cycle's stamp, plus its place in the cycle, plus the playback latency
// the server reports for the capture ports (which is also what the engine measures as its output latency).

#include <chrono>
#include <cmath>
#include <memory>
#include <numbers>
#include <optional>
#include <thread>

#include "audio/devices/rtaudio_layer.h"
#include "audio/engine/render.h"
#include "audio/facade/audio_engine.h"
#include "audio/testing/audio_test_support.h"
#include "audio/testing/engine_state_builder.h"
#include "audio/testing/fake_companion.h"
#include "jack_harness.h"

namespace gw::audio::testing {

inline constexpr uint32_t kStartRigRate = 48000;

// A tone whose frequency rises, so a stretch of it matches in one place only.
inline float rising_tone(uint64_t frame) {
  const double t = double(frame) / kStartRigRate;
  return float(0.4 * std::sin(2 * std::numbers::pi * (200.0 * t + 120.0 * t * t)));
}

struct StartRig {
  std::unique_ptr<jack_harness::JackServer> server;
  std::unique_ptr<jack_harness::JackCapture> capture;
  std::shared_ptr<AudioEngine> engine;
  FakeCompanion companion;

  // Engine before server: the engine's client goes first.
  ~StartRig() {
    engine.reset();
    capture.reset();
    server.reset();
  }
  EngineState& state() { return *engine->state; }
};

// An engine whose route plays into a capture client heard `latency_frames` after each cycle.
inline Result<std::unique_ptr<StartRig>> open_start_rig(uint32_t period, uint32_t latency_frames,
                                                        size_t capture_frames) {
  auto rig = std::make_unique<StartRig>();
  GW_TRY(auto server, jack_harness::JackServer::start({.sample_rate = kStartRigRate, .period = period}));
  rig->server = std::move(server);
  GW_TRY(auto capture, jack_harness::JackCapture::open({.client_name = "gw-start-ears",
                                                        .channels = 2,
                                                        .capacity_frames = capture_frames,
                                                        .playback_latency_frames = latency_frames}));
  rig->capture = std::move(capture);

  EngineStartOptions options;
  options.sweep_temp_files = false;
  options.device_layer = devices::make_rtaudio_layer();
  rig->engine = AudioEngine::start({}, std::move(options));
  GW_TRY(const uint32_t rate,
         rig->engine->configure_outputs(
             rig->companion,
             {AudioRouteInput{"main", "JACK::" + rig->capture->client_name(), RouteChannelMode::Stereo, {0, 1}}},
             "main", std::nullopt, false));
  if (rate != kStartRigRate) return err("the output opened at " + std::to_string(rate) + " Hz");
  return rig;
}

inline void load_rising_tone(EngineState& st, double seconds) {
  const auto frames = static_cast<uint64_t>(seconds * kStartRigRate);
  testing::arrange(st)
      .stems(stem_set({make_stem(frames, rising_tone, rising_tone)}, kStartRigRate))
      .duration_frames(frames)
      .duration_out_frames(frames);
  notify_state_changed(st, false);
}

inline double engine_ms_at(const EngineState& st, std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(t - st.epoch()).count();
}

struct HeardStart {
  double song_frame_ms = 0;     // engine time at which the start's song frame was (or would have been) heard
  double first_audible_ms = 0;  // engine time at which the first non-silent frame was heard
  double cycle_ms = 0;          // how long the cycle before the first sound really lasted
};

// The first non-silent frame of the recording from `recorded_from` on, and the start of its cycle.
struct FirstSound {
  size_t frame = 0;
  size_t cycle = 0;
};
inline Result<FirstSound> first_sound(const jack_harness::JackCapture& capture, size_t recorded_from) {
  const auto left = capture.channel(0);
  size_t first = recorded_from;
  while (first < left.size() && left[first] == 0.0f) ++first;
  if (first == left.size()) return err("the song does not sound in the recording");
  const auto cycle = capture.cycle_start(first);
  if (!cycle || *cycle <= recorded_from) return err("the recording starts with sound: it started too late");
  return FirstSound{first, *cycle};
}

// Engine time at which recorded `frame` was heard: when its cycle ran, plus the output's latency.
inline double heard_at_ms(const jack_harness::JackCapture& capture, const EngineState& st, size_t frame) {
  return engine_ms_at(st, *capture.frame_instant(frame)) + capture.playback_latency() * 1000.0 / capture.sample_rate();
}

// Engine time at which the first non-silent frame of the recording (from `recorded_from` on) was heard. What
// sounds is not looked at, so a cycle a loaded server skipped just after the first sound does not count.
inline Result<double> first_audible_ms(const jack_harness::JackCapture& capture, const EngineState& st,
                                       size_t recorded_from = 0) {
  GW_TRY(const FirstSound sound, first_sound(capture, recorded_from));
  return heard_at_ms(capture, st, sound.frame);
}

// Finds where the song begins to sound in the recording, which song frame that is, and projects back to
// `song_frame`, the frame the start names. Everything is taken from the first sounding cycle, so a server
// that runs late later on does not blur the figure. A frame the start skipped to make up for its own lateness
// counts at the instant it would have sounded: from its first block the output runs frame for frame with the
// song, silent while the mixer catches up.
inline Result<HeardStart> find_heard_start(const jack_harness::JackCapture& capture, const EngineState& st,
                                           uint64_t song_frame, size_t recorded_from = 0) {
  constexpr size_t kInto = 128;  // past the fade-in after a catch-up
  constexpr size_t kNeedle = 1024;
  const auto left = capture.channel(0);
  GW_TRY(const FirstSound sound, first_sound(capture, recorded_from));
  const size_t first = sound.frame;
  if (first + kInto + kNeedle > left.size()) return err("the song does not sound in the recording");
  const size_t cycle = sound.cycle;
  const auto previous = capture.cycle_start(cycle - 1);

  const uint64_t from = song_frame > kStartRigRate / 2 ? song_frame - kStartRigRate / 2 : 0;
  std::vector<float> song(kStartRigRate * 2);
  for (size_t i = 0; i < song.size(); ++i) song[i] = rising_tone(from + i);
  const auto match = jack_harness::best_match(song, std::span(left).subspan(first + kInto, kNeedle));
  if (match.score < 0.999) return err("the sound is not the song (score " + std::to_string(match.score) + ")");
  const double at_cycle = double(from + match.offset) - double(first + kInto - cycle);

  const double latency_ms = capture.playback_latency() * 1000.0 / capture.sample_rate();
  const double cycle_ms = engine_ms_at(st, *capture.frame_instant(cycle));
  HeardStart heard;
  heard.song_frame_ms = cycle_ms + latency_ms - (at_cycle - double(song_frame)) * 1000.0 / kStartRigRate;
  heard.first_audible_ms = heard_at_ms(capture, st, first);
  heard.cycle_ms = cycle_ms - engine_ms_at(st, *capture.frame_instant(*previous));
  return heard;
}

}  // namespace gw::audio::testing
