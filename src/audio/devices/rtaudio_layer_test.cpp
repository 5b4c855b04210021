#include "audio/devices/rtaudio_layer.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <thread>

#include "audio/devices/device_listing.h"
#include "jack_harness.h"

namespace gw::audio::devices {
namespace {

using namespace std::chrono_literals;
using jack_harness::JackCapture;
using jack_harness::JackServer;

constexpr uint32_t kRate = 48000;
constexpr uint32_t kPeriod = 256;

template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = clock::now() + timeout;
  while (!pred()) {
    if (clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

std::unique_ptr<JackServer> start_server() {
  auto server = JackServer::start({.sample_rate = kRate, .period = kPeriod});
  if (!server.ok()) ADD_FAILURE() << server.error_text();
  return server.ok() ? std::move(server).value() : nullptr;
}

TEST(DescribeAlsaOpenFailure, AsksAlsaWhyThePcmWouldNotOpen) {
  const std::string text = "RtApiAlsa::probeDeviceOpen: pcm device (hw:1,0) won't open for output.";
  std::string asked;
  const auto answer = [&](int code) {
    return [&asked, code](const std::string& pcm) {
      asked = pcm;
      return code;
    };
  };
  EXPECT_EQ(detail::describe_alsa_open_failure(text, answer(-EBUSY)),
            "audio device is in use by another application (0x8889000A): " + text);
  EXPECT_EQ(asked, "hw:1,0");
  EXPECT_EQ(detail::describe_alsa_open_failure(text, answer(-ENOENT)), text + " (No such file or directory)");
  EXPECT_EQ(detail::describe_alsa_open_failure(text, answer(0)), text);
  asked.clear();
  EXPECT_EQ(detail::describe_alsa_open_failure("RtApiAlsa: no devices found!", answer(-EBUSY)),
            "RtApiAlsa: no devices found!");
  EXPECT_EQ(asked, "");
  // The busy wording is what the engine turns into its advice.
  EXPECT_NE(device_error_text(detail::describe_alsa_open_failure(text, answer(-EBUSY))).find("Звуковая карта занята"),
            std::string::npos);
}

// The desktop audio (ALSA) has a default output device of its own on this machine.
bool desktop_has_default(DeviceLayer& layer) {
  auto system = layer.open_host(HostRole::System);
  return system.ok() && (*system)->default_output_device() != nullptr;
}

TEST(RtAudioLayer, WithoutAJackServerTheJackHostOffersNothing) {
  setenv("JACK_DEFAULT_SERVER", ("gw-none-" + std::to_string(getpid())).c_str(), 1);
  auto layer = make_rtaudio_layer();
  for (const auto& info : list_output_info(*layer, false)) EXPECT_NE(info.backend, "JACK") << info.id;
  EXPECT_EQ(find_output_device(*layer, "JACK::system").error_text(), "cannot connect to the JACK server");
  if (!desktop_has_default(*layer)) {
    EXPECT_EQ(find_output_device(*layer, std::nullopt).error_text(), "no default output device");
  }
  unsetenv("JACK_DEFAULT_SERVER");
}

// One server for the suite; each test closes its own clients.
class RtAudioLayerOnJack : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = start_server(); }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override { ASSERT_TRUE(server_); }

  static std::unique_ptr<JackServer> server_;
};
std::unique_ptr<JackServer> RtAudioLayerOnJack::server_;

TEST_F(RtAudioLayerOnJack, ListsJackClientsAsDriverHostDevices) {
  auto capture = JackCapture::open({.client_name = "gw-listing", .channels = 3, .capacity_frames = 1});
  ASSERT_TRUE(capture.ok()) << capture.error_text();
  auto layer = make_rtaudio_layer();

  const auto hosts = layer->available_hosts();
  ASSERT_GE(hosts.size(), 1u);
  EXPECT_EQ(hosts[0], (HostId{HostRole::Driver, "JACK"}));

  // The dummy server's playback ports, then the capture client's inputs; whatever ALSA offers comes after.
  const auto list = list_output_info(*layer, false);
  ASSERT_GE(list.size(), 2u);
  EXPECT_EQ(list[0], (AudioOutputInfo{"JACK::system", "system", "JACK", 2, false}));
  EXPECT_EQ(list[1], (AudioOutputInfo{"JACK::gw-listing", "gw-listing", "JACK", 3, false}));
  for (const auto& info : list_output_info(*layer, true)) EXPECT_EQ(info.backend, "ALSA") << info.id;

  auto device = find_output_device(*layer, "jack::system");
  ASSERT_TRUE(device.ok()) << device.error_text();
  EXPECT_EQ((*device)->default_output_config().value(), (OutputConfig{2, kRate, SampleFormat::F32}));
  EXPECT_EQ((*device)->supported_output_configs().value(),
            (std::vector<SupportedOutputRange>{{2, kRate, kRate, SampleFormat::F32}}));
  auto u16 = (*device)->build_output_stream({2, kRate}, DataCallback<uint16_t>([](auto, const auto&) {}), nullptr);
  EXPECT_EQ(u16.error_text(), "unsupported sample format u16");
  EXPECT_EQ(find_output_device(*layer, "JACK::nobody").error_text(), "output not found: nobody");
}

// A machine that plays through a JACK server alone: a route without a device plays on JACK's system device,
// which the listing still does not mark as the desktop's default.
TEST_F(RtAudioLayerOnJack, WithoutADesktopDefaultJacksSystemDeviceTakesItsPlace) {
  auto layer = make_rtaudio_layer();
  if (desktop_has_default(*layer)) GTEST_SKIP() << "the desktop audio has a default output here";
  auto device = find_output_device(*layer, std::nullopt);
  ASSERT_TRUE(device.ok()) << device.error_text();
  EXPECT_EQ((*device)->name().value(), "system");
  EXPECT_EQ((*device)->default_output_config().value(), (OutputConfig{2, kRate, SampleFormat::F32}));
  for (const auto& info : list_output_info(*layer, false)) EXPECT_FALSE(info.is_default) << info.id;
}

// A tone whose frequency rises, so a stretch of it matches in one place only.
float chirp(uint64_t frame, double start_hz) {
  const double t = double(frame) / kRate;
  return float(0.5 * std::sin(2 * M_PI * (start_hz * t + 150.0 * t * t)));
}

TEST_F(RtAudioLayerOnJack, PlaysAToneWithSaneTiming) {
  auto capture = JackCapture::open({.channels = 2, .capacity_frames = kRate * 5});
  ASSERT_TRUE(capture.ok()) << capture.error_text();
  auto layer = make_rtaudio_layer();
  auto device = find_output_device(*layer, "JACK::system");
  ASSERT_TRUE(device.ok()) << device.error_text();

  // Filled on the audio thread: everything is allocated before the stream starts.
  constexpr size_t kMaxFrames = kRate * 20;
  constexpr size_t kMaxCalls = kMaxFrames / kPeriod;
  std::vector<float> left(kMaxFrames), right(kMaxFrames);
  std::vector<StreamTiming> timings(kMaxCalls);
  std::vector<size_t> sizes(kMaxCalls);
  std::atomic<size_t> frames{0}, calls{0};
  std::atomic<int> errors{0};
  auto stream = (*device)->build_output_stream(
      {2, kRate}, DataCallback<float>([&](std::span<float> out, const StreamTiming& timing) {
        const size_t call = calls.load(std::memory_order_relaxed);
        size_t at = frames.load(std::memory_order_relaxed);
        if (call < kMaxCalls) {
          timings[call] = timing;
          sizes[call] = out.size();
        }
        for (size_t i = 0; i + 1 < out.size(); i += 2, ++at) {
          out[i] = chirp(at, 300);
          out[i + 1] = chirp(at, 900);
          if (at < kMaxFrames) {
            left[at] = out[i];
            right[at] = out[i + 1];
          }
        }
        frames.store(at, std::memory_order_release);
        calls.store(call + 1, std::memory_order_release);
      }),
      [&](const StreamError&) { errors.fetch_add(1); });
  ASSERT_TRUE(stream.ok()) << stream.error_text();
  ASSERT_TRUE((*stream)->play().ok());
  auto followed = (*capture)->follow({"system:playback_1", "system:playback_2"});
  ASSERT_TRUE(followed.ok()) << followed.error_text();
  (*capture)->start();
  ASSERT_TRUE(wait_until([&] { return (*capture)->frames() >= kRate / 4; }));
  (*capture)->stop();
  const size_t captured = (*capture)->frames();
  ASSERT_TRUE((*stream)->pause().ok());
  const size_t generated = std::min(frames.load(), kMaxFrames);
  const size_t n_calls = std::min(calls.load(), kMaxCalls);

  // Paused means no more callbacks, and it is no failure; playing again resumes them.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls.load(), n_calls);
  ASSERT_TRUE((*stream)->play().ok());
  EXPECT_TRUE(wait_until([&] { return calls.load() > n_calls + 2; }));
  ASSERT_TRUE((*stream)->pause().ok());
  EXPECT_EQ(errors.load(), 0);

  // One callback per server period, each with the playback instant one output latency after the callback.
  ASSERT_GT(n_calls, 10u);
  for (size_t i = 0; i < n_calls; ++i) {
    ASSERT_EQ(sizes[i], 2 * kPeriod) << i;
    const auto latency = timings[i].playback - timings[i].callback;
    ASSERT_GE(latency, std::chrono::nanoseconds(1'000'000'000LL * kPeriod / kRate)) << i;
    ASSERT_LE(latency, 100ms) << i;
    if (i > 0) {
      ASSERT_GT(timings[i].callback, timings[i - 1].callback) << i;
    }
  }
  const auto period = std::chrono::duration<double>(1.0 * kPeriod / kRate);
  const auto spacing =
      std::chrono::duration<double>(timings[n_calls - 1].callback - timings[0].callback) / double(n_calls - 1);
  EXPECT_GT(spacing, period * 0.5);
  EXPECT_LT(spacing, period * 2.0);

  // The capture holds what was generated, each channel on its port, both at the same offset. A loaded machine
  // may drop a cycle now and then (an xrun), so a few stretches are tried; one clean one is enough.
  constexpr size_t kNeedle = 1024;
  ASSERT_GE(generated, captured / 2 + 2 * kNeedle);
  bool found = false;
  std::string tried;
  for (size_t k = 0; k < 4 && !found; ++k) {
    const size_t from = generated - captured / 2 - kNeedle + k * kNeedle / 2;
    const auto l = jack_harness::best_match((*capture)->channel(0), std::span(left).subspan(from, kNeedle));
    const auto r = jack_harness::best_match((*capture)->channel(1), std::span(right).subspan(from, kNeedle));
    found = l.score > 0.9999 && r.score > 0.9999 && l.offset == r.offset;
    tried += " [" + std::to_string(l.offset) + " " + std::to_string(l.score) + ", " + std::to_string(r.offset) + " " +
             std::to_string(r.score) + "]";
  }
  EXPECT_TRUE(found) << tried;
}

// A scheduled start is placed by the block's time, so that time is when the server holds the cycle's first frame
// to go out (its frame clock), not when our process call happened to run after the cycle began.
TEST_F(RtAudioLayerOnJack, DatesEachBlockByTheServersCycle) {
  auto capture = JackCapture::open({.client_name = "gw-dating", .channels = 2, .capacity_frames = kRate});
  ASSERT_TRUE(capture.ok()) << capture.error_text();
  auto layer = make_rtaudio_layer();
  auto device = find_output_device(*layer, "JACK::" + (*capture)->client_name());
  ASSERT_TRUE(device.ok()) << device.error_text();

  constexpr size_t kMaxCalls = 4096;
  std::vector<clock::Instant> dated(kMaxCalls);
  std::atomic<size_t> calls{0};
  auto stream = (*device)->build_output_stream(
      {2, kRate}, DataCallback<float>([&](std::span<float> out, const StreamTiming& timing) {
        const size_t call = calls.load(std::memory_order_relaxed);
        if (call < kMaxCalls) dated[call] = timing.callback;
        std::fill(out.begin(), out.end(), 0.0f);
        calls.store(call + 1, std::memory_order_release);
      }),
      nullptr);
  ASSERT_TRUE(stream.ok()) << stream.error_text();
  ASSERT_TRUE((*stream)->play().ok());
  ASSERT_TRUE(wait_until([&] { return calls.load() > 2; }));
  (*capture)->start();
  // Enough cycles whose start the server tells plausibly (a loaded server holds some up).
  ASSERT_TRUE(wait_until([&] { return (*capture)->cycle_starts().size() >= 40 || (*capture)->frames() >= kRate; }));
  (*capture)->stop();
  ASSERT_TRUE((*stream)->pause().ok());
  const size_t n = std::min(calls.load(), kMaxCalls);
  const auto starts = (*capture)->cycle_starts();
  ASSERT_GE(starts.size(), 10u);

  // Both clients read the same cycle's start; only the two clock readings of each can differ. A reading
  // held up between its two clocks (the thread preempted) may stand apart now and then.
  std::vector<double> off_us;
  for (const clock::Instant start : starts) {
    double nearest = 1e12;
    for (size_t i = 0; i < n; ++i) {
      const double d = std::chrono::duration<double, std::micro>(dated[i] - start).count();
      if (std::abs(d) < std::abs(nearest)) nearest = d;
    }
    off_us.push_back(std::abs(nearest));
  }
  std::sort(off_us.begin(), off_us.end());
  const double median = off_us[off_us.size() / 2];
  EXPECT_LT(median, 10.0) << "blocks dated " << median << " µs off their cycles (" << off_us.size() << " cycles, "
                          << "worst " << off_us.back() << " µs)";
}

// Its own server, since it kills it.
TEST(RtAudioLayerJackLoss, ServerLossReachesTheErrorCallback) {
  auto server = start_server();
  ASSERT_TRUE(server);
  auto layer = make_rtaudio_layer();
  auto device = find_output_device(*layer, "JACK::system");
  ASSERT_TRUE(device.ok()) << device.error_text();
  std::atomic<int> calls{0};
  std::mutex errors_mutex;
  std::vector<std::string> errors;
  auto stream = (*device)->build_output_stream(
      {2, kRate}, DataCallback<float>([&](std::span<float>, const StreamTiming&) { calls.fetch_add(1); }),
      [&](const StreamError& e) {
        std::lock_guard lock(errors_mutex);
        errors.push_back(e.text);
      });
  ASSERT_TRUE(stream.ok()) << stream.error_text();
  ASSERT_TRUE((*stream)->play().ok());
  ASSERT_TRUE(wait_until([&] { return calls.load() > 4; }));

  ASSERT_TRUE(server->stop(SIGKILL).ok());
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(errors_mutex);
    return !errors.empty();
  }));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("the JACK server went away; the output stream was closed")) << errors[0];
  EXPECT_FALSE((*stream)->play().ok());
  // As the program's status does: the devices are asked for again before the stream is closed.
  EXPECT_EQ(find_output_device(*layer, "JACK::system").error_text(), "cannot connect to the JACK server");
  stream->reset();
}

}  // namespace
}  // namespace gw::audio::devices
