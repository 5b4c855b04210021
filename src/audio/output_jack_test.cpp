// The engine's outputs on a real audio server: a JACK dummy server the test starts, a capture client the
// engine's stream plays into, and the server killed under a playing stream.

#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <thread>

#include "audio/audio_engine.h"
#include "audio/audio_test_support.h"
#include "audio/devices/rtaudio_layer.h"
#include "audio/fake_companion_bridge.h"
#include "jack_harness.h"

namespace gw::audio {
namespace {

using namespace std::chrono_literals;
using jack_harness::JackCapture;
using jack_harness::JackServer;

constexpr uint32_t kRate = 48000;

template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = clock::now() + timeout;
  while (!pred()) {
    if (clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A tone whose frequency rises, so a stretch of it matches in one place only.
float chirp(uint64_t frame, double start_hz) {
  const double t = double(frame) / kRate;
  return float(0.4 * std::sin(2 * M_PI * (start_hz * t + 120.0 * t * t)));
}

struct Rig {
  std::unique_ptr<JackServer> server;
  std::unique_ptr<JackCapture> capture;
  std::shared_ptr<AudioEngine> engine;
  testing::FakeCompanionBridge companion;
};

// An engine whose one route plays into a capture client of a fresh server.
std::unique_ptr<Rig> start_rig() {
  auto rig = std::make_unique<Rig>();
  auto server = JackServer::start({.sample_rate = kRate, .period = 256});
  if (!server.ok()) {
    ADD_FAILURE() << server.error_text();
    return nullptr;
  }
  rig->server = std::move(server).value();
  auto capture = JackCapture::open({.client_name = "gw-engine-ears", .channels = 2, .capacity_frames = kRate * 20});
  if (!capture.ok()) {
    ADD_FAILURE() << capture.error_text();
    return nullptr;
  }
  rig->capture = std::move(capture).value();

  EngineStartOptions options;
  options.sweep_temp_files = false;
  options.device_layer = devices::make_rtaudio_layer({.watch_interval = 5ms});
  rig->engine = AudioEngine::start({}, std::move(options));
  auto opened = rig->engine->configure_outputs(
      rig->companion, {AudioRouteInput{"main", "JACK::" + rig->capture->client_name(), RouteChannelMode::Stereo, {0, 1}}},
      "main", std::nullopt, false);
  if (!opened.ok()) {
    ADD_FAILURE() << opened.error_text();
    return nullptr;
  }
  EXPECT_EQ(*opened, kRate);
  return rig;
}

// Engine before server: the engine's client goes first.
void stop_rig(std::unique_ptr<Rig>& rig) {
  rig->engine.reset();
  rig->capture.reset();
  rig->server.reset();
}

void load_chirp(EngineState& st, double seconds) {
  const uint64_t frames = static_cast<uint64_t>(seconds * kRate);
  st.stems_slot.store(testing::stem_set(
      {testing::make_stem(frames, [](uint64_t i) { return chirp(i, 200); }, [](uint64_t i) { return chirp(i, 700); })},
      kRate));
  st.duration_frames = frames;
  st.duration_out_frames = frames;
  AudioEngine::notify_state_changed(st, false);
}

TEST(OutputOnJack, PlaysTheMixSampleExactOnTheRoutesDevice) {
  auto rig = start_rig();
  ASSERT_TRUE(rig);
  EngineState& st = *rig->engine->state;
  load_chirp(st, 8.0);
  ASSERT_TRUE(wait_until([&] { return st.route_queues[0].len() >= 8192; })) << "the render thread fills the queue";

  rig->capture->start();
  AudioEngine::play(rig->engine->state);
  ASSERT_TRUE(wait_until([&] { return rig->capture->frames() >= 3 * kRate; }));
  rig->capture->stop();
  EXPECT_TRUE(st.playing.load());
  EXPECT_EQ(st.output_state.load(), 0u);

  // Stretches of the song are found intact in the recording, on both channels at one lag. A loaded machine
  // may make the server skip a client for a cycle (an xrun), which moves everything after it by whole
  // server periods; a fault of our own (a dropped, repeated or misplaced frame) would not.
  const auto left = rig->capture->channel(0);
  const auto right = rig->capture->channel(1);
  std::vector<float> song_left(3 * kRate), song_right(3 * kRate);
  for (uint64_t i = 0; i < song_left.size(); ++i) {
    song_left[i] = chirp(i, 200);
    song_right[i] = chirp(i, 700);
  }
  constexpr size_t kNeedle = 1024;
  std::vector<int64_t> lags;
  std::string seen;
  for (size_t from = kRate / 4; from + kNeedle < 5 * kRate / 2; from += kRate / 6) {
    const auto l = jack_harness::best_match(left, std::span(song_left).subspan(from, kNeedle));
    const auto r = jack_harness::best_match(right, std::span(song_right).subspan(from, kNeedle));
    seen += " [" + std::to_string(l.offset) + " " + std::to_string(l.score) + " " + std::to_string(r.offset) + "]";
    if (l.score > 0.999 && r.score > 0.999 && l.offset == r.offset) lags.push_back(int64_t(l.offset) - int64_t(from));
  }
  ASSERT_GE(lags.size(), 4u) << seen;
  EXPECT_GE(lags[0], 0) << seen;
  EXPECT_LT(lags[0], int64_t{kRate}) << seen;
  const int64_t period = rig->capture->period();
  for (int64_t lag : lags) EXPECT_EQ((lag - lags[0]) % period, 0) << seen;

  stop_rig(rig);
}

TEST(OutputOnJack, AServerThatDiesStopsPlaybackWithTheOutputFailure) {
  auto rig = start_rig();
  ASSERT_TRUE(rig);
  EngineState& st = *rig->engine->state;
  load_chirp(st, 30.0);
  AudioEngine::play(rig->engine->state);
  ASSERT_TRUE(wait_until([&] { return st.position.load() >= kRate / 2; }));
  ASSERT_TRUE(st.playing.load());

  rig->capture.reset();
  ASSERT_TRUE(rig->server->stop(SIGKILL).ok());
  ASSERT_TRUE(wait_until([&] { return st.output_state.load() == 2; }));
  EXPECT_FALSE(st.playing.load());
  EXPECT_EQ(AudioEngine::status_snapshot(st).error, std::string(kStopOutputFailed));

  stop_rig(rig);
}

}  // namespace
}  // namespace gw::audio
