// The engine's outputs on a real audio server: a JACK dummy server the test starts, a capture client the
// engine's stream plays into (route "a" on its channels 1-2, "b" on 3-4, the click on 5-6), and the server
// killed under a playing stream. What the capture records is compared with the mix computed here from the
// stems, the gains and the click grid.
//
// A loaded machine may make the server skip a client for a cycle (an xrun), which moves everything after it
// by whole server periods; a fault of the engine (a dropped, repeated or misplaced frame) would not. So the
// lag between song and recording may change between stretches, but only by whole periods.

#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <thread>

#include "audio/decode/peaks.h"
#include "audio/devices/rtaudio_layer.h"
#include "audio/engine/click.h"
#include "audio/engine/mix_params.h"
#include "audio/engine/stem_mix.h"
#include "audio/engine/transport.h"
#include "audio/facade/audio_engine.h"
#include "audio/testing/audio_test_support.h"
#include "audio/testing/fake_companion.h"
#include "audio/testing/test_audio_files.h"
#include "base/runtime.h"
#include "jack_harness.h"

namespace gw::audio {
namespace {

using namespace std::chrono_literals;
using jack_harness::JackCapture;
using jack_harness::JackServer;
using testing::wait_until;

constexpr uint32_t kRate = 48000;
constexpr uint32_t kPeriod = 1024;  // long cycles: fewer xruns on a busy machine
constexpr uint16_t kChannels = 6;
constexpr uint64_t kBeatFrames = kRate / 2;  // 120 bpm
constexpr uint64_t kSongFrames = 7 * kRate;
constexpr uint64_t kHeardFrames = 3 * kRate;  // what a test without a seek gets to hear
// The engine scales samples in 32-bit floats; anything beyond rounding is a fault.
constexpr float kTolerance = 1e-4f;

using Signal = std::function<float(uint64_t)>;

// A tone whose frequency rises, so a stretch of it matches in one place only.
Signal chirp(double start_hz) {
  return [start_hz](uint64_t frame) {
    const double t = double(frame) / kRate;
    return float(0.3 * std::sin(2 * M_PI * (start_hz * t + 120.0 * t * t)));
  };
}

struct TestStem {
  std::string id;
  std::string route;
  double volume;
  Signal left, right;
};

// Two stems share route "a", one plays alone on "b".
std::vector<TestStem> three_stems() {
  return {{"lead", "a", 0.75, chirp(200), chirp(330)},
          {"pad", "a", 0.5, chirp(560), chirp(760)},
          {"bass", "b", 1.0, chirp(900), chirp(1300)}};
}

// 32-bit float WAV: decodes to exactly the samples written.
void write_wav(const std::string& path, const TestStem& stem, uint64_t frames) {
  std::vector<float> samples(2 * frames);
  for (uint64_t i = 0; i < frames; ++i) {
    samples[2 * i] = stem.left(i);
    samples[2 * i + 1] = stem.right(i);
  }
  const auto u32 = [](std::ofstream& out, uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  const auto u16 = [](std::ofstream& out, uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const uint32_t data_bytes = static_cast<uint32_t>(samples.size() * sizeof(float));
  std::ofstream out(path, std::ios::binary);
  out.write("RIFF", 4);
  u32(out, 36 + data_bytes);
  out.write("WAVEfmt ", 8);
  u32(out, 16);
  u16(out, 3);  // IEEE float
  u16(out, 2);
  u32(out, kRate);
  u32(out, kRate * 8);
  u16(out, 8);
  u16(out, 32);
  out.write("data", 4);
  u32(out, data_bytes);
  out.write(reinterpret_cast<const char*>(samples.data()), data_bytes);
}

// What the capture channels should hold at each song frame.
using Channels = std::array<std::vector<float>, kChannels>;

struct Levels {
  std::map<std::string, double> volume;  // by stem id; absent: the stem's own
  double backing_gain = 1.0;
  double backing_volume = 1.0;
  double click_gain = 0.5;
  bool click = true;
  int64_t offset_frames = 0;
};

Channels expected_mix(const std::vector<TestStem>& stems, const Levels& levels, uint64_t frames) {
  Channels out;
  for (auto& c : out) c.assign(frames, 0.0f);
  const double backing = levels.backing_gain * levels.backing_volume;
  for (const TestStem& stem : stems) {
    const size_t channel = stem.route == "a" ? 0 : 2;
    const auto it = levels.volume.find(stem.id);
    const double gain = (it != levels.volume.end() ? it->second : stem.volume) * backing;
    for (uint64_t p = 0; p < frames; ++p) {
      const int64_t i = int64_t(p) - levels.offset_frames;
      if (i < 0 || uint64_t(i) >= kSongFrames) continue;
      out[channel][p] += float(stem.left(uint64_t(i)) * gain);
      out[channel + 1][p] += float(stem.right(uint64_t(i)) * gain);
    }
  }
  if (levels.click) {
    const ClickBank bank = synthesize_click_bank(kRate);
    for (uint64_t p = 0; p < frames; ++p) {
      const uint64_t beat = p / kBeatFrames, since = p % kBeatFrames;
      const auto& sound = bank.entry(0, beat % 4 == 0);
      if (since < sound.size()) out[4][p] = out[5][p] = float(levels.click_gain * sound[since]);
    }
  }
  return out;
}

struct Recording {
  Channels ch;
  int64_t period = kPeriod;
  int64_t size() const { return int64_t(ch[0].size()); }
};

// The largest difference over every channel between the recording at `lag` and the song stretch.
float deviation(const Recording& rec, const Channels& song, uint64_t from, size_t len, int64_t lag) {
  const int64_t at = int64_t(from) + lag;
  if (at < 0 || at + int64_t(len) > rec.size() || from + len > song[0].size()) return INFINITY;
  float worst = 0;
  for (size_t c = 0; c < kChannels; ++c)
    for (size_t i = 0; i < len; ++i) worst = std::max(worst, std::abs(rec.ch[c][at + i] - song[c][from + i]));
  return worst;
}

// The lag (recording index - song frame) at which the song stretch correlates best with the recording,
// searched within `radius` of `guess`.
std::optional<int64_t> locate(const Recording& rec, const Channels& song, uint64_t from, size_t len, int64_t guess,
                              int64_t radius, double* score = nullptr) {
  const int64_t lo = std::max<int64_t>(int64_t(from) + guess - radius, 0);
  const int64_t hi = std::min<int64_t>(int64_t(from) + guess + radius + int64_t(len), rec.size());
  if (hi - lo < int64_t(len)) return std::nullopt;
  const auto m =
      jack_harness::best_match(std::span(rec.ch[0]).subspan(lo, hi - lo), std::span(song[0]).subspan(from, len));
  if (score) *score = m.score;
  if (m.score < 0.999) return std::nullopt;
  return lo + int64_t(m.offset) - int64_t(from);
}

// Xruns in one short recording add up to a few periods.
constexpr int64_t kXrunSlack = 8 * kPeriod;

bool whole_periods_apart(int64_t a, int64_t b, int64_t period) {
  return (a - b) % period == 0 && std::abs(a - b) <= kXrunSlack;
}

// Checks song stretches of `len` frames at `froms` against the recording near `lag`: each must sit at a lag
// whole periods from it and equal the song on every channel. Returns how many do; `log` tells what was seen.
int matching_stretches(const Recording& rec, const Channels& song, const std::vector<uint64_t>& froms, int64_t lag,
                       std::string& log, size_t len = 2048) {
  int matched = 0;
  for (uint64_t from : froms) {
    double score = 0;
    const auto found = locate(rec, song, from, len, lag, kXrunSlack, &score);
    const float dev = found ? deviation(rec, song, from, len, *found) : INFINITY;
    log += " [" + std::to_string(from) + ": lag " + (found ? std::to_string(*found) : "-") + " score " +
           std::to_string(score) + " dev " + std::to_string(dev) + "]";
    if (found && whole_periods_apart(*found, lag, rec.period) && dev < kTolerance) ++matched;
  }
  return matched;
}

// Stretches that straddle beats, so a click where none belongs (or none where one does) shows.
std::vector<uint64_t> around_beats(uint64_t first, uint64_t last) {
  std::vector<uint64_t> out;
  for (uint64_t k = first; k <= last; ++k) out.push_back(k * kBeatFrames - 512);
  return out;
}

Result<std::unique_ptr<JackServer>> start_server() {
  return JackServer::start({.sample_rate = kRate, .period = kPeriod});
}

class PlaybackOnJack : public ::testing::Test {
 protected:
  // Starting a server costs about a second: the tests that leave it running share one.
  static void SetUpTestSuite() { shared_server_ = new Result<std::unique_ptr<JackServer>>(start_server()); }
  static void TearDownTestSuite() {
    delete shared_server_;
    shared_server_ = nullptr;
  }

  void SetUp() override {
    if (own_server_) {
      auto server = start_server();
      ASSERT_TRUE(server.ok()) << server.error_text();
      server_ = std::move(server).value();
    } else {
      ASSERT_TRUE(shared_server_->ok()) << shared_server_->error_text();
      setenv("JACK_DEFAULT_SERVER", shared_server_->value()->name().c_str(), 1);
    }
    auto capture =
        JackCapture::open({.client_name = "gw-engine-ears", .channels = kChannels, .capacity_frames = kRate * 12});
    ASSERT_TRUE(capture.ok()) << capture.error_text();
    capture_ = std::move(capture).value();

    EngineStartOptions options;
    options.sweep_temp_files = false;
    options.pcm_cache.temp_folder = cache_.path();
    options.device_layer = devices::make_rtaudio_layer();
    engine_ = AudioEngine::start({}, std::move(options));
    const std::string device = "JACK::" + capture_->client_name();
    auto opened = engine_->configure_outputs(companion_,
                                             {AudioRouteInput{"a", device, RouteChannelMode::Stereo, {0, 1}},
                                              AudioRouteInput{"b", device, RouteChannelMode::Stereo, {2, 3}},
                                              AudioRouteInput{"click", device, RouteChannelMode::Stereo, {4, 5}}},
                                             "click", std::nullopt, false);
    ASSERT_TRUE(opened.ok()) << opened.error_text();
    EXPECT_EQ(*opened, kRate);
    set_volumes(*engine_->state, std::nullopt, 0.5);
    set_metronome(*engine_->state, 120, 4, 0);
  }

  // Engine before server: the engine's client goes first.
  void TearDown() override {
    engine_.reset();
    capture_.reset();
    server_.reset();
  }

  EngineState& st() { return *engine_->state; }

  void load(const std::vector<TestStem>& stems) {
    std::vector<AudioStemInput> inputs;
    for (const TestStem& stem : stems) {
      const std::string path = src_.file(stem.id + ".wav");
      write_wav(path, stem, kSongFrames);
      inputs.push_back(AudioStemInput{stem.id, path, true, stem.volume, 0.0, stem.route});
    }
    auto loaded = runtime_.block_on(engine_->load_stems(std::move(inputs)));
    ASSERT_TRUE(loaded.ok()) << loaded.error_text();
    ASSERT_TRUE(loaded.value().ok()) << loaded.value().error_text();
    ASSERT_TRUE(wait_until([&] { return st().route_queues[0].len() >= 8192; })) << "the render thread fills the queue";
  }

  void play() {
    capture_->start();
    audio::play(engine_->state);
  }
  bool wait_song_frame(uint64_t frame) {
    return wait_until([&] { return st().transport.position.load() >= frame; });
  }
  bool wait_recorded(size_t frames) {
    return wait_until([&] { return capture_->frames() >= frames; });
  }

  Recording recording() {
    capture_->stop();
    Recording rec;
    for (uint16_t c = 0; c < kChannels; ++c) rec.ch[c] = capture_->channel(c);
    rec.period = capture_->period();
    return rec;
  }

  // Plays the three stems with the click, applies `change` half a second in and records until the stretches
  // around the beats two to four beats later have been heard; those stretches are what the change must show.
  template <class Change>
  std::vector<uint64_t> change_while_playing(Change change) {
    load(three_stems());
    set_metronome_enabled(*engine_->state, true);
    play();
    if (!wait_song_frame(kRate / 2)) {
      ADD_FAILURE() << "playback did not start";
      return {};
    }
    const uint64_t underruns = st().output.underrun_counter.load();
    change();
    const uint64_t changed_at = st().transport.position.load();
    auto froms = around_beats(changed_at / kBeatFrames + 2, changed_at / kBeatFrames + 4);
    EXPECT_TRUE(wait_song_frame(froms.back() + 4096));
    // A block or two may starve on a busy machine; a change that drops the queued audio starves for many.
    EXPECT_LE(st().output.underrun_counter.load(), underruns + 4)
        << "the queued audio plays on while the stems re-render";
    return froms;
  }

  // The lag of the song's start in a recording that began before playback did, less than a second before.
  // Changes wait for the position to pass kRate / 2, so these stretches are heard once only, even with an
  // offset; several, as an xrun may cut through one.
  std::optional<int64_t> first_lag(const Recording& rec, const Channels& song) {
    for (uint64_t from = kRate / 16; from < kRate / 4; from += kRate / 32)
      if (auto lag = locate(rec, song, from, 2048, kRate / 2, kRate / 2)) return lag;
    return std::nullopt;
  }

  static inline Result<std::unique_ptr<JackServer>>* shared_server_ = nullptr;
  bool own_server_ = false;
  testing::TempFolder src_;
  testing::TempFolder cache_;
  rt::Runtime runtime_{rt::RuntimeOptions{.worker_threads = 2}};
  std::unique_ptr<JackServer> server_;
  std::unique_ptr<JackCapture> capture_;
  std::shared_ptr<AudioEngine> engine_;
  testing::FakeCompanion companion_;
};

TEST_F(PlaybackOnJack, PlaysTheStemsOnTheirRoutesAndTheClickOnItsOwn) {
  load(three_stems());
  set_metronome_enabled(*engine_->state, true);
  play();
  ASSERT_TRUE(wait_song_frame(4 * kBeatFrames + 4096));
  const Recording rec = recording();
  EXPECT_TRUE(st().transport.playing.load());
  EXPECT_EQ(st().output.output_state.load(), OutputState::Running);

  const Channels song = expected_mix(three_stems(), {}, kHeardFrames);
  const auto lag = first_lag(rec, song);
  ASSERT_TRUE(lag) << "the song is not in the recording";
  EXPECT_LT(*lag, int64_t{kRate});
  std::string log;
  const auto froms = around_beats(1, 4);  // an accent at 2 s
  EXPECT_GE(matching_stretches(rec, song, froms, *lag, log), int(froms.size()) - 1) << log;
}

TEST_F(PlaybackOnJack, SeekPlaysFromTheNewPlaceOnTheSameClock) {
  load(three_stems());
  set_metronome_enabled(*engine_->state, true);
  play();
  ASSERT_TRUE(wait_song_frame(kRate * 6 / 10));
  seek(st(), 5.0);
  const size_t sought = capture_->frames();
  ASSERT_TRUE(wait_recorded(sought + kRate * 17 / 10));
  const Recording rec = recording();

  const Channels song = expected_mix(three_stems(), {}, kSongFrames);
  const auto lag = first_lag(rec, song);
  ASSERT_TRUE(lag);
  // Where the recording leaves the song as it was before the seek, the song from 5 s begins: the clock
  // jumps there, and the click grid with it.
  int64_t cut = *lag + kRate / 2, before = *lag;
  for (; cut < rec.size(); ++cut) {
    if (deviation(rec, song, uint64_t(cut - before), 1, before) < kTolerance) continue;
    // An xrun moves the rest by whole periods; the seek does not.
    bool moved = false;
    for (int64_t m = -8; m <= 8 && !moved; ++m) {
      const int64_t lag_m = before + m * rec.period;
      if (m != 0 && cut - lag_m >= 0 && deviation(rec, song, uint64_t(cut - lag_m), 64, lag_m) < kTolerance) {
        before = lag_m;
        moved = true;
      }
    }
    if (!moved) break;
  }
  const int64_t lag_after = cut - 5 * int64_t{kRate};
  std::string log;
  const auto froms = around_beats(11, 13);  // 5.5 s to 6.5 s, an accent at 6 s
  EXPECT_GE(matching_stretches(rec, song, froms, lag_after, log), int(froms.size()) - 1) << "cut at " << cut << log;
}

TEST_F(PlaybackOnJack, PauseSilencesAtThePositionAndPlayResumesThere) {
  load(three_stems());
  set_metronome_enabled(*engine_->state, true);
  play();
  ASSERT_TRUE(wait_song_frame(kRate * 8 / 10));
  pause(st());
  const uint64_t paused_at = st().transport.position.load();
  const size_t paused_recorded = capture_->frames();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(st().transport.position.load(), paused_at) << "the position stops";
  EXPECT_FALSE(st().transport.playing.load());
  audio::play(engine_->state);
  ASSERT_TRUE(wait_recorded(capture_->frames() + kRate));
  const Recording rec = recording();

  const Channels song = expected_mix(three_stems(), {}, kHeardFrames);
  const auto lag = first_lag(rec, song);
  ASSERT_TRUE(lag);
  const auto audible = [&](int64_t i) {
    for (const auto& c : rec.ch)
      if (c[i] != 0.0f) return true;
    return false;
  };
  // The song stops where the position stopped, and the recording stays silent for the pause.
  // The block being mixed when the pause came may reach the recording a cycle later.
  int64_t end = int64_t(paused_recorded) - 4 * rec.period;
  while (end < rec.size() && audible(end)) ++end;
  int64_t resume = end;
  while (resume < rec.size() && !audible(resume)) ++resume;
  ASSERT_LT(resume, rec.size());
  EXPECT_GT(resume - end, int64_t{kRate} / 5) << "silent while paused";
  const auto lag_paused = locate(rec, song, paused_at - 4096, 2048, *lag, kXrunSlack);
  ASSERT_TRUE(lag_paused);
  const int64_t played = end - *lag_paused;
  EXPECT_LE(std::abs(played - int64_t(paused_at)), 2) << "played to " << played << ", paused at " << paused_at;
  // Playback goes on from the paused position, on the clock of the resumed stream.
  const int64_t lag_resumed = resume - int64_t(paused_at);
  std::string log;
  EXPECT_GE(
      matching_stretches(rec, song, {paused_at + 512, paused_at + kRate / 4, paused_at + kRate / 2}, lag_resumed, log),
      2)
      << log;
}

// A song loaded without a plan plays as long as its audio (its first stem), then stops there.
TEST_F(PlaybackOnJack, ASongWithoutAPlanEndsWithItsAudio) {
  load(three_stems());
  seek(st(), 6.5);
  play();
  ASSERT_TRUE(wait_until([&] { return !st().transport.playing.load(); })) << "still playing past its end";
  const AudioStatus status = status_snapshot(st());
  EXPECT_FALSE(status.playing);
  EXPECT_EQ(status.position, double(kSongFrames) / kRate);
  EXPECT_EQ(status.position, status.duration);
  EXPECT_TRUE(status.end_remaining_ms.has_value());
  EXPECT_EQ(status.error, std::nullopt);
}

TEST_F(PlaybackOnJack, OffsetShiftsTheSongAgainstTheClick) {
  const auto froms = change_while_playing([&] { set_offset(*engine_->state, 250); });
  ASSERT_FALSE(froms.empty());
  const Recording rec = recording();

  const Channels before = expected_mix(three_stems(), {}, kHeardFrames);
  const Channels after = expected_mix(three_stems(), {.offset_frames = kRate / 4}, kHeardFrames);
  const auto lag = first_lag(rec, before);
  ASSERT_TRUE(lag);
  // The clock, and with it the click, goes on unshifted; the stems come a quarter second later.
  std::string log;
  EXPECT_GE(matching_stretches(rec, after, froms, *lag, log), int(froms.size()) - 1) << log;
}

TEST_F(PlaybackOnJack, VolumesScaleTheirRoutesAsSet) {
  const auto froms = change_while_playing([&] {
    EXPECT_TRUE(set_stem(st(), "pad", true, 0.25, 0, "a").ok());
    set_backing_volume(*engine_->state, 0.5);
    set_volumes(*engine_->state, 1.25, 0.25);
  });
  ASSERT_FALSE(froms.empty());
  const Recording rec = recording();

  const Channels before = expected_mix(three_stems(), {}, kHeardFrames);
  const Channels after = expected_mix(
      three_stems(), {.volume = {{"pad", 0.25}}, .backing_gain = 1.25, .backing_volume = 0.5, .click_gain = 0.25},
      kHeardFrames);
  const auto lag = first_lag(rec, before);
  ASSERT_TRUE(lag);
  std::string log;
  EXPECT_GE(matching_stretches(rec, after, froms, *lag, log), int(froms.size()) - 1) << log;
}

// Rising zero crossings per second over a stretch of a recorded channel.
double frequency(const std::vector<float>& x, size_t from, size_t len) {
  size_t first = 0, last = 0, count = 0;
  for (size_t i = from + 1; i < from + len && i < x.size(); ++i) {
    if (x[i - 1] < 0 && x[i] >= 0) {
      if (count++ == 0) first = i;
      last = i;
    }
  }
  return count < 2 ? 0 : double(count - 1) * kRate / double(last - first);
}

TEST_F(PlaybackOnJack, SlowerRateKeepsThePitchAndStretchesTheSong) {
  // 600 Hz for the first second of the song, then 1000 Hz.
  const Signal tone = [](uint64_t i) {
    const double t = double(i) / kRate;
    return float(0.3 * std::sin(2 * M_PI * (t < 1.0 ? 600 * t : 600 + 1000 * (t - 1.0))));
  };
  load({{"tone", "b", 1.0, tone, tone}});
  set_playback_rate(*engine_->state, 0.8);
  play();
  ASSERT_TRUE(wait_song_frame(kRate / 4));
  const size_t recorded0 = capture_->frames();
  const double song0 = playback_position_seconds(st());
  ASSERT_TRUE(wait_recorded(recorded0 + kRate));
  const double song1 = playback_position_seconds(st());
  const size_t recorded1 = capture_->frames();
  ASSERT_TRUE(wait_recorded(2 * kRate));
  const Recording rec = recording();

  EXPECT_NEAR((song1 - song0) / (double(recorded1 - recorded0) / kRate), 0.8, 0.02) << "song seconds per second";
  const auto& b = rec.ch[2];
  size_t start = 0;
  while (start < b.size() && std::abs(b[start]) < 1e-3f) ++start;
  ASSERT_LT(start + 2 * kRate * 9 / 10, b.size());
  EXPECT_NEAR(frequency(b, start + kRate / 5, kRate * 4 / 5), 600, 6);
  EXPECT_NEAR(frequency(b, start + kRate * 3 / 2, kRate / 4), 1000, 10);
  // The change of tone, one second into the song, is heard 1 / 0.8 seconds in.
  size_t change = start + kRate / 5;
  while (change < start + 2 * kRate && frequency(b, change, kRate / 50) < 800) change += kRate / 200;
  EXPECT_NEAR(double(change - start) / kRate, 1.25, 0.05);
}

TEST_F(PlaybackOnJack, NonFiniteSamplesOfAFloatStemNeverReachTheOutput) {
  // A NaN or infinity every few hundred frames of the lead, summed on route "a" with the pad.
  std::vector<TestStem> stems = three_stems();
  const Signal lead = stems[0].left;
  stems[0].left = [lead](uint64_t i) {
    if (i % 331 == 7) return std::numeric_limits<float>::quiet_NaN();
    if (i % 409 == 11) return -std::numeric_limits<float>::infinity();
    return lead(i);
  };
  load(stems);
  play();
  ASSERT_TRUE(wait_song_frame(kRate));
  ASSERT_TRUE(wait_recorded(kRate));
  const Recording rec = recording();
  size_t bad = 0, loud = 0;
  for (const auto& channel : rec.ch) {
    for (float v : channel) {
      if (!std::isfinite(v))
        ++bad;
      else if (std::fabs(v) > 0.9f)
        ++loud;  // the stems peak at 0.3 x their volume
    }
  }
  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(loud, 0u) << "full-scale garbage on the output";
  std::vector<float> peaks = loaded_stem_peaks(st().stems_slot.load(), 16, std::string("lead"));
  for (float p : peaks) EXPECT_TRUE(std::isfinite(p));
}

class ServerDeathOnJack : public PlaybackOnJack {
 protected:
  ServerDeathOnJack() { own_server_ = true; }
};

TEST_F(ServerDeathOnJack, StopsPlaybackWithTheOutputFailure) {
  load(three_stems());
  play();
  ASSERT_TRUE(wait_song_frame(kRate / 2));
  ASSERT_TRUE(st().transport.playing.load());

  capture_.reset();
  ASSERT_TRUE(server_->stop(SIGKILL).ok());
  ASSERT_TRUE(wait_until([&] { return st().output.output_state.load() == OutputState::Failed; }));
  EXPECT_FALSE(st().transport.playing.load());
  EXPECT_EQ(status_snapshot(st()).error, std::string(kStopOutputFailed));
}

TEST_F(ServerDeathOnJack, AHungServerCountsAsAStoppedDevice) {
  load(three_stems());
  play();
  ASSERT_TRUE(wait_song_frame(kRate / 2));
  ASSERT_TRUE(st().transport.playing.load());

  capture_.reset();
  ASSERT_EQ(::kill(server_->pid(), SIGSTOP), 0);
  const bool stopped = wait_until([&] { return st().output.output_state.load() == OutputState::Failed; });
  ::kill(server_->pid(), SIGCONT);
  ASSERT_TRUE(stopped) << "a server that stopped calling back went unreported";
  EXPECT_FALSE(st().transport.playing.load());
  EXPECT_EQ(status_snapshot(st()).error, std::string(kStopOutputFailed));
  ASSERT_TRUE(server_->stop(SIGKILL).ok());
}

}  // namespace
}  // namespace gw::audio
