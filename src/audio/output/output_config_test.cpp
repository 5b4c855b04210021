/*
 * Drives the whole configuration path through a started engine whose device layer and companion
 * are fakes. The fixture starts the engine with short sleeps and stall times, and a test sends
 * requests through init(), then compares the engine state, the fake streams, the companion's
 * recorded requests and the channel files. Tests that need a driver to misbehave edit the fake
 * hosts, or wrap the fake layer in one whose pause blocks. Much of the engine's work happens on
 * its own threads, so states they change later are polled with wait_until, while the result of a
 * request can be checked as soon as it returns.
 */
#include "audio/output/output_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "audio/devices/fake_layer.h"
#include "audio/engine/output_status.h"
#include "audio/engine/render.h"
#include "audio/engine/routes.h"
#include "audio/engine/transport.h"
#include "audio/facade/audio_engine.h"
#include "audio/testing/audio_test_support.h"
#include "audio/testing/companion_test_support.h"
#include "audio/testing/engine_state_builder.h"
#include "audio/testing/fake_companion.h"

namespace gw::audio {
namespace {

using namespace std::chrono_literals;
using devices::fake_device;
using devices::FakeDevice;
using devices::FakeDeviceLayer;
using devices::FakeHost;
using devices::FakeStream;
using devices::HostId;
using devices::HostRole;
using devices::OutputConfig;
using devices::SampleFormat;
using devices::SupportedOutputRange;
using testing::CompanionReader;
using testing::FakeCompanion;
using testing::wait_until;

// The text expected for a card in use, in whichever of the two forms below the driver words that
// error.
constexpr std::string_view kBusyText =
    "Звуковая карта занята другим приложением. Если открыт Mixloft, выберите «Настройки → Звук → Через Mixloft». "
    "Иначе закройте приложение, которое использует звук.";

// A fresh folder for the channel files of one test. Since nothing else writes there, its number of
// entries tells whether a closed channel left its file behind.
class ConfigFolder {
 public:
  ConfigFolder() {
    // mkdtemp replaces the six X in the buffer itself, which is why the pattern is a mutable
    // string and not a literal.
    std::string pattern = (std::filesystem::temp_directory_path() / "gw-outputs-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~ConfigFolder() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }
  // The distance to a default-constructed iterator, which is the end; it counts the folder's
  // direct entries.
  size_t files() const { return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(path_), {})); }

 private:
  std::filesystem::path path_;
};

// Channels count from zero, so the defaults are a device's first pair, and a route on 4 and 5
// needs a device with six channels. No device name means the system's default device.
AudioRouteInput route(std::string id, std::optional<std::string> device = std::nullopt, uint16_t left = 0,
                      uint16_t right = 1, RouteChannelMode mode = RouteChannelMode::Stereo) {
  return AudioRouteInput{std::move(id), std::move(device), mode, {left, right}};
}

// The default device is given by name and need not be in the list: one test names a device that
// belongs to another host.
FakeHost system_host(std::vector<FakeDevice> devices, std::string default_device = "Speakers") {
  return FakeHost{HostId{HostRole::System, "ALSA"}, std::move(devices), std::move(default_device), {}, {}};
}

// Tests reach into this list by index, so the order matters: hosts[1] is the system host, and its
// devices[0] is "Speakers", the default device. The driver host in front has no default of its
// own.
std::vector<FakeHost> standard_hosts() {
  return {FakeHost{HostId{HostRole::Driver, "JACK"}, {fake_device("system")}, std::nullopt, {}, {}},
          system_host({fake_device("Speakers", 2), fake_device("Interface", 8)})};
}

// Counts how often the real-time priority is held, as the output thread takes and drops it.
struct PriorityCount {
  // live falls back to 0 when the priority is dropped, while total only grows. Together they tell
  // "held once and released" from "never held" and from "taken twice".
  std::atomic<int> live{0};
  std::atomic<int> total{0};
};
// The object's lifetime stands for the time the priority is held. It keeps a bare reference, so
// the count has to outlive it; the fixture's start() hands out a callback that shares ownership of
// the count.
class CountedPriority final : public platform::AudioThreadPriority {
 public:
  explicit CountedPriority(PriorityCount& count) : count_(count) {
    ++count_.live;
    ++count_.total;
  }
  ~CountedPriority() override { --count_.live; }

 private:
  PriorityCount& count_;
};

// Members are destroyed in reverse order, so the fixture lets go of its engine before the
// companion, the fake layer and the channel folder that the engine uses. Keep the engine declared
// last.
class OutputConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  // Also called by tests that need other times or another device layer; it then replaces the
  // engine that SetUp started. The defaults keep the device stall and the rest time at two
  // seconds, long enough not to disturb tests that never pull from their streams.
  void start(std::chrono::milliseconds open_deadline = 8s, std::shared_ptr<devices::DeviceLayer> custom_layer = nullptr,
             std::chrono::milliseconds device_stall = 2000ms, std::chrono::milliseconds rest_after = 2000ms) {
    // The old engine is let go before a new one is built, so the two do not work on the same fake
    // layer and channel folder at once.
    engine.reset();
    EngineSettings settings;
    settings.render_ahead_sleep = 200us;
    settings.render_idle_sleep = 200us;
    EngineStartOptions options;
    options.sweep_temp_files = false;
    // A custom layer takes the place of the fake one for the engine alone; open_streams() keeps
    // asking the fake layer, so a custom layer has to pass its builds on to it.
    options.device_layer = custom_layer ? custom_layer : layer;
    options.output.open_deadline = open_deadline;
    options.output.channel_folder = folder.path();
    // Short enough to wait for in a test, yet far above the pause of about 5 ms between the reads
    // of a steady companion.
    options.output.channel_stall = 300ms;
    options.output.device_stall = device_stall;
    options.output.device_watch_poll = 10ms;
    options.output.stream_rest_after = rest_after;
    // Captures the shared pointer by value, so the counts live as long as the engine may still
    // call this.
    options.output.raise_priority = [count = priority] { return std::make_unique<CountedPriority>(*count); };
    engine = AudioEngine::start(settings, std::move(options));
  }

  // By default the click goes to all routes, no mode is named, which means device streams, and
  // unchanged outputs are kept.
  Result<uint32_t> init(std::vector<AudioRouteInput> routes, std::string_view metro = "*",
                        std::optional<std::string> mode = std::nullopt, bool force = false) {
    return engine->configure_outputs(companion, std::move(routes), metro, mode, force);
  }

  EngineState& st() { return *engine->state; }

  std::vector<std::shared_ptr<FakeStream>> open_streams() const { return layer->open_streams(); }

  // The companion's channel file named by the last "startAudioBridge".
  std::string channel_path() const {
    // Later requests overwrite earlier ones, so the newest channel wins. The result is empty if
    // the companion was never asked to start one.
    std::string path;
    for (const auto& r : companion.requests()) {
      if (r.value("command", "") == "startAudioBridge") path = r.value("path", "");
    }
    return path;
  }

  // After a failed request: nothing plays and nothing is left open.
  // A channel the companion accepted stays (silent, never pumped) until the next request replaces it.
  void expect_no_output(bool channel_left = false) {
    // A failure has to show in the state, in the transport and in the devices alike: a failed
    // state with a stream still open would keep the card from other programs.
    EXPECT_EQ(st().output.output_state.load(), OutputState::Failed);
    EXPECT_FALSE(st().transport.playing.load());
    EXPECT_FALSE(st().output.bridge_mode.load());
    EXPECT_TRUE(open_streams().empty());
    // No channel file may remain either, unless the caller expects an accepted channel to stay
    // behind.
    if (!channel_left) EXPECT_EQ(folder.files(), 0u);
  }

  ConfigFolder folder;
  std::shared_ptr<FakeDeviceLayer> layer = std::make_shared<FakeDeviceLayer>(standard_hosts());
  std::shared_ptr<PriorityCount> priority = std::make_shared<PriorityCount>();
  FakeCompanion companion;
  std::shared_ptr<AudioEngine> engine;
};

// Checks both spellings of a route: an object with named fields, and an array in the order id,
// device, mode, channels. In an object, device and mode may be missing and unknown fields are
// ignored, while channels are required. The mode is a case-sensitive word or an object such as
// {"mono":null}.
TEST(AudioRouteInput, ReadsObjectAndArrayForms) {
  struct Case {
    const char* json;
    std::optional<AudioRouteInput> route;
    const char* error;
  };
  // The error is compared only where no route is expected. Channels are unsigned 16-bit numbers,
  // so 70000 and -1 are refused instead of being wrapped around.
  const Case cases[] = {
      {R"({"id":"output-1","channels":[0,1]})", route("output-1"), ""},
      {R"(["a",null,"mono",[2,3]])", route("a", std::nullopt, 2, 3, RouteChannelMode::Mono), ""},
      {R"({"id":"a","device":"JACK::x","mode":{"mono":null},"channels":[4,5],"other":1})",
       route("a", "JACK::x", 4, 5, RouteChannelMode::Mono), ""},
      {R"({"id":"a","mode":"Stereo","channels":[0,1]})", std::nullopt,
       "unknown variant `Stereo`, expected `stereo` or `mono`"},
      {R"({"id":"a","mode":{"mono":1},"channels":[0,1]})", std::nullopt,
       "invalid type: integer `1`, expected unit variant"},
      {R"({"id":"a","channels":[0]})", std::nullopt, "invalid length 1, expected a tuple of size 2"},
      {R"({"id":"a","channels":[0,1,2]})", std::nullopt, "invalid length 3, expected a tuple of size 2"},
      {R"({"id":"a","channels":[70000,1]})", std::nullopt, "invalid value: integer `70000`, expected u16"},
      {R"({"id":"a","channels":[-1,1]})", std::nullopt, "invalid value: integer `-1`, expected u16"},
      {R"({"id":"a"})", std::nullopt, "missing field `channels`"},
      {R"(["a",null,"mono"])", std::nullopt, "invalid length 3, expected struct AudioRouteInput with 4 elements"},
  };
  // The JSON itself must parse in each case; the refusals under test come from reading the route,
  // not from the parser.
  for (const Case& c : cases) {
    auto parsed = json::parse(c.json);
    ASSERT_TRUE(parsed.ok()) << c.json;
    auto read = AudioRouteInput::deserialize(*parsed);
    if (c.route) {
      ASSERT_TRUE(read.ok()) << c.json << ": " << read.error_text();
      EXPECT_EQ(*read, *c.route) << c.json;
    } else {
      ASSERT_FALSE(read.ok()) << c.json;
      EXPECT_EQ(read.error_text(), c.error) << c.json;
    }
  }
}

// A refused request must be free of side effects, so a typing mistake in the settings cannot
// interrupt a show. The transport is set playing first, and its generation, the device builds and
// the pending open are compared afterwards.
TEST_F(OutputConfigTest, RefusesBadRequestsBeforeChangingAnything) {
  struct Case {
    std::vector<AudioRouteInput> routes;
    std::string metro;
    std::optional<std::string> mode;
    std::string error;
  };
  // The third case is U+3000 followed by a tab, which is blank although its first byte is no ASCII
  // space. With no routes given, the only id is the default "output-1", so "main" is unknown.
  // "Direct" fails because modes are compared exactly.
  const Case cases[] = {
      {{route("")}, "*", {}, "audio output id must not be empty"},
      {{route("a"), route("  ")}, "*", {}, "audio output id must not be empty"},
      {{route("\xe3\x80\x80\t")}, "*", {}, "audio output id must not be empty"},
      {{route("a"), route("a")}, "*", {}, "audio output ids must be unique"},
      {{route("a"), route("b")}, "c", {}, "unknown metronome output id: c"},
      {{}, "main", {}, "unknown metronome output id: main"},
      {{route("a")}, "a", "Direct", "unknown audio output mode"},
  };
  testing::arrange(st()).playing(true);
  const uint64_t transport = st().transport.transport_generation.load();
  for (const Case& c : cases) {
    EXPECT_EQ(init(c.routes, c.metro, c.mode).error_text(), c.error);
  }
  EXPECT_TRUE(st().transport.playing.load());
  EXPECT_EQ(st().transport.transport_generation.load(), transport);
  EXPECT_EQ(layer->builds_started(), 0u);
  // Validation runs before the open ticket is taken, so no pending open may be left to block the
  // next request.
  EXPECT_EQ(*engine->pending_open.lock(), nullptr);
}

TEST_F(OutputConfigTest, OpensTheDefaultRouteAndStopsWhatWasPlaying) {
  // Each field that the request should clear starts with a value other than its cleared one;
  // otherwise finding it cleared afterwards would prove nothing.
  testing::arrange(st())
      .playing(true)
      .position(4800)
      .setlist_active(true)
      .transition_wait_until_ms(99999)
      .pedalboard_preparing(true)
      .output_latency_us(5000);
  const uint64_t transport = st().transport.transport_generation.load();
  const uint64_t setlist = st().setlist.setlist_generation.load();
  const uint64_t midi = engine->midi_timeline_generation->load();
  const uint64_t preset = engine->preset_timeline_generation->load();

  // An empty list becomes the single default route, and the click can be sent to it by its id
  // "output-1".
  auto opened = init({}, "output-1", std::nullopt);
  ASSERT_TRUE(opened.ok()) << opened.error_text();
  EXPECT_EQ(*opened, 48000u);

  auto streams = open_streams();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0]->device_name(), "Speakers");
  EXPECT_EQ(streams[0]->format(), SampleFormat::F32);
  EXPECT_EQ(streams[0]->request().channels, 2);
  EXPECT_EQ(streams[0]->state(), FakeStream::State::Playing);

  EXPECT_EQ(st().output.output_state.load(), OutputState::Running);
  EXPECT_FALSE(st().transport.playing.load());
  EXPECT_EQ(st().transport.position.load(), 4800u) << "the position stays";
  // The transport and setlist generations only have to rise, since several steps of one request
  // may raise them. The two timeline generations below rise by exactly one per request.
  EXPECT_GT(st().transport.transport_generation.load(), transport);
  EXPECT_GT(st().setlist.setlist_generation.load(), setlist);
  EXPECT_FALSE(st().setlist.setlist_active.load());
  EXPECT_EQ(st().setlist.transition_wait_until_ms.load(), 0u);
  EXPECT_FALSE(st().setlist.pedalboard_preparing.load());
  EXPECT_EQ(st().output.output_latency_us.load(), 0u);
  EXPECT_EQ(engine->midi_timeline_generation->load(), midi + 1);
  EXPECT_EQ(engine->preset_timeline_generation->load(), preset + 1);
  EXPECT_EQ(st().output.route_ids.read(), std::vector<std::string>{"output-1"});
  // The only route has index 0, so the click mask and the route's own mask are both 1 << 0.
  EXPECT_EQ(st().mix.load()->click_route_mask, 1u);
  EXPECT_EQ(resolve_output_mask(st(), "output-1").value(), 1u);
  // Neither the old nor the new mode uses the companion, so it must not be asked anything, not
  // even to stop.
  EXPECT_TRUE(companion.requests().empty());
  // The priority is taken for the companion's channel, not for device streams.
  EXPECT_EQ(priority->total.load(), 0);
}

// Fourteen numbered routes plus "a" and "a " fill the sixteen places. The two similar ids are both
// kept, because ids are compared byte by byte without trimming.
TEST_F(OutputConfigTest, KeepsSixteenRoutesAndComparesIdsExactly) {
  std::vector<AudioRouteInput> routes;
  for (int i = 0; i < 14; ++i) routes.push_back(route("r" + std::to_string(i)));
  routes.push_back(route("a"));
  routes.push_back(route("a "));
  routes.push_back(route("r0"));  // the 17th: dropped before the ids are compared
  ASSERT_TRUE(init(routes, "*").ok());
  EXPECT_EQ(st().output.route_count.load(), 16u);
  // All sixteen routes carry the click: (1 << 16) - 1 is 0xFFFF.
  EXPECT_EQ(st().mix.load()->click_route_mask, 0xFFFFu);
  // "a " was added as the sixteenth route, so it has index 15. "r0" resolves to the first route,
  // which shows that its later duplicate was dropped.
  EXPECT_EQ(resolve_output_mask(st(), "a ").value(), uint64_t{1} << 15);
  EXPECT_EQ(resolve_output_mask(st(), "r0").value(), 1u);
  EXPECT_EQ(open_streams().size(), 1u) << "sixteen routes on one device share its stream";
}

// A machine that plays through JACK alone: the desktop host names no default of its own and falls back to
// JACK's system device, which only the JACK host lists.
TEST_F(OutputConfigTest, TheDefaultRouteOpensADeviceTheDesktopFallsBackTo) {
  // The system host lists no devices at all, so looking for the default among its own devices
  // finds nothing. The name's "JACK::" prefix leads to the other host, where the device is called
  // just "system".
  layer->set_hosts({FakeHost{HostId{HostRole::Driver, "JACK"}, {fake_device("system")}, std::nullopt, {}, {}},
                    system_host({}, "JACK::system")});
  auto opened = init({}, "output-1", std::nullopt);
  ASSERT_TRUE(opened.ok()) << opened.error_text();
  auto streams = open_streams();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0]->device_name(), "system");
  EXPECT_EQ(streams[0]->state(), FakeStream::State::Playing);
}

TEST_F(OutputConfigTest, EachDeviceGetsOneStreamCarryingItsRoutes) {
  // Two routes share one device and the third goes to the default device, so three routes make two
  // streams. The click goes to the third route, index 2, hence the mask 4.
  ASSERT_TRUE(init({route("main", "Interface", 0, 1), route("mono", "Interface", 2, 3, RouteChannelMode::Mono),
                    route("phones", std::nullopt, 0, 1)},
                   "phones")
                  .ok());
  EXPECT_EQ(st().mix.load()->click_route_mask, 4u);
  // A JACK host connects to its server each time; on a loaded machine each connection takes seconds.
  EXPECT_EQ(layer->hosts_opened(), 3u) << "each route's device is looked up once";
  auto streams = open_streams();
  ASSERT_EQ(streams.size(), 2u);
  // Streams follow the order in which the routes first name their devices. "Interface" comes first
  // and is therefore the primary device, the one that moves the position.
  auto interface = streams[0];
  auto speakers = streams[1];
  ASSERT_EQ(interface->device_name(), "Interface");
  ASSERT_EQ(speakers->device_name(), "Speakers");
  EXPECT_EQ(interface->request().channels, 8);

  // Frames for each route, stamped as the render thread does.
  const std::pair<float, float> values[] = {{0.1f, -0.1f}, {0.2f, 0.4f}, {0.3f, -0.3f}};
  // 1024 frames per route are more than the 256 pulled below, so no queue runs dry. Each route
  // gets its own constant values, which makes a swapped or mixed route visible in the output.
  for (size_t r = 0; r < 3; ++r) {
    for (int i = 0; i < 1024; ++i) {
      ASSERT_TRUE(st().route_queues[r].push({i / 48000.0, 1 / 48000.0, values[r].first, values[r].second}));
    }
  }
  testing::arrange(st()).playing(true);

  // The secondary device is pulled first on purpose: its block must carry sound while the position
  // still stands at 0.
  auto other = speakers->pull<float>(256);
  ASSERT_TRUE(other.ok()) << other.error_text();
  EXPECT_FLOAT_EQ((*other)[0], 0.3f);
  EXPECT_FLOAT_EQ((*other)[1], -0.3f);
  EXPECT_EQ(st().transport.position.load(), 0u) << "only the first device drives the position";

  auto primary = interface->pull<float>(256);
  ASSERT_TRUE(primary.ok()) << primary.error_text();
  const std::vector<float> frame(primary->begin(), primary->begin() + 8);
  // The stereo route fills channels 0 and 1. The mono route takes the mean of its two sides, (0.2
  // + 0.4) / 2 = 0.3, and plays it on its first channel, 2, leaving channel 3 silent.
  const std::vector<float> expected = {0.1f, -0.1f, 0.3f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  for (size_t ch = 0; ch < 8; ++ch) EXPECT_FLOAT_EQ(frame[ch], expected[ch]) << ch;
  // Exactly the 256 frames of the primary block; the 256 pulled from the other device are not
  // added.
  EXPECT_EQ(st().transport.position.load(), 256u);
}

// A device that keeps its channels apart, as JACK's ports are, is filled one buffer per channel with what an
// interleaved device gets.
TEST_F(OutputConfigTest, ADeviceThatKeepsItsChannelsApartGetsThemOneBufferEach) {
  layer->edit([](std::vector<FakeHost>& hosts) {
    // Only "Interface" is switched. The engine asks the device when it opens the stream, so the
    // edit has to come before the request.
    for (FakeDevice& d : hosts[1].devices) d.planar = d.name == "Interface";
  });
  ASSERT_TRUE(
      init({route("main", "Interface", 0, 1), route("mono", "Interface", 2, 3, RouteChannelMode::Mono)}, "main").ok());
  auto streams = open_streams();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_TRUE(streams[0]->planar());
  EXPECT_EQ(streams[0]->format(), SampleFormat::F32);
  const std::pair<float, float> values[] = {{0.1f, -0.1f}, {0.2f, 0.4f}};
  for (size_t r = 0; r < 2; ++r) {
    for (int i = 0; i < 1024; ++i) {
      ASSERT_TRUE(st().route_queues[r].push({i / 48000.0, 1 / 48000.0, values[r].first, values[r].second}));
    }
  }
  testing::arrange(st()).playing(true);
  auto block = streams[0]->pull<float>(256);
  ASSERT_TRUE(block.ok()) << block.error_text();
  // The same numbers as for an interleaved device. pull() hands the block back frame by frame, so
  // channel ch of frame i is at 8 * i + ch.
  const std::vector<float> expected = {0.1f, -0.1f, (0.2f + 0.4f) * 0.5f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  // Checks each frame and not just the first, since a wrong step between the separate buffers
  // could still leave frame 0 correct.
  for (size_t i = 0; i < 256; ++i) {
    for (size_t ch = 0; ch < 8; ++ch)
      ASSERT_FLOAT_EQ((*block)[8 * i + ch], expected[ch]) << "frame " << i << " channel " << ch;
  }
  EXPECT_EQ(st().transport.position.load(), 256u);

  // Interleaved once the device no longer keeps them apart.
  layer->edit([](std::vector<FakeHost>& hosts) {
    for (FakeDevice& d : hosts[1].devices) d.planar = false;
  });
  // Forced, because the request is the same as before and would otherwise keep the stream that was
  // opened with separate buffers.
  ASSERT_TRUE(init({route("main", "Interface", 0, 1), route("mono", "Interface", 2, 3, RouteChannelMode::Mono)}, "main",
                   {}, true)
                  .ok());
  ASSERT_EQ(open_streams().size(), 1u);
  EXPECT_FALSE(open_streams()[0]->planar());
}

// Reopening a device interrupts the sound and may take seconds, so a repeated request has to keep
// the streams. The count of builds started tells a kept stream from one that was closed and opened
// again.
TEST_F(OutputConfigTest, AnUnchangedRequestKeepsTheStreamsUnlessForcedOrFailed) {
  const std::vector<AudioRouteInput> routes = {route("main", "Interface", 0, 1)};
  ASSERT_TRUE(init(routes, "main").ok());
  const uint64_t builds = layer->builds_started();
  const uint64_t generation = st().output.output_generation.load();

  ASSERT_TRUE(init(routes, "main").ok());
  EXPECT_EQ(layer->builds_started(), builds);
  // An unchanged generation means that the streams kept from the first request still count as the
  // current ones, so their errors are still acted on.
  EXPECT_EQ(st().output.output_generation.load(), generation);
  EXPECT_EQ(st().output.output_state.load(), OutputState::Running);

  // With a single route, "main" and "*" give the same click mask, yet the request differs in its
  // metronome id and the outputs are opened again.
  ASSERT_TRUE(init(routes, "*").ok()) << "another click route is a change";
  EXPECT_EQ(layer->builds_started(), builds + 1);

  // The same routes and click as the request before; only the force flag causes this build.
  ASSERT_TRUE(init(routes, "*", std::nullopt, true).ok());
  EXPECT_EQ(layer->builds_started(), builds + 2);
  ASSERT_EQ(open_streams().size(), 1u);

  // The failure comes through the stream's own error callback, as from a real device. The request
  // after it is unchanged and not forced, so the failed state alone has to cause the third build.
  open_streams()[0]->fail("device unplugged");
  ASSERT_EQ(st().output.output_state.load(), OutputState::Failed);
  ASSERT_TRUE(init(routes, "*").ok());
  EXPECT_EQ(layer->builds_started(), builds + 3) << "a failed output is reopened without force";
  EXPECT_EQ(st().output.output_state.load(), OutputState::Running);
}

// A table of devices, each with the configuration that should be picked or the text that should
// explain the refusal. Each case runs on the same engine with the hosts replaced, so a failure
// must not spoil the case after it.
TEST_F(OutputConfigTest, ChoosesADeviceConfigurationOrExplainsWhyNot) {
  auto device = [](std::optional<OutputConfig> default_config, std::vector<SupportedOutputRange> supported) {
    FakeDevice d;
    d.name = "Card";
    d.default_config = default_config;
    d.supported = std::move(supported);
    return d;
  };
  struct Case {
    const char* name;
    FakeDevice card;
    std::vector<AudioRouteInput> routes;
    std::optional<OutputConfig> chosen;  // none: the request fails with `error`
    std::string error;
  };
  // A device that runs at 44100 and nothing else, for the case in which a second device must
  // follow the first one's 48000.
  FakeDevice slow = device(OutputConfig{2, 44100, SampleFormat::F32}, {{2, 44100, 44100, SampleFormat::F32}});
  slow.name = "Slow";
  // A default that fits the wanted rate and channels is taken even if a float range exists.
  // Otherwise the rate decides first, then the sample format, then the channels: a 2-channel float
  // range covering 48000 beats an 8-channel I16 one, but U16 at 48000 beats float at 44100. The
  // channels needed are the highest index used plus one, so channels 4 and 5 need six.
  std::vector<Case> cases = {
      {"a fitting default is used as it is",
       device(OutputConfig{2, 48000, SampleFormat::I16}, {{2, 48000, 48000, SampleFormat::F32}}),
       {route("a", "Card")},
       OutputConfig{2, 48000, SampleFormat::I16},
       ""},
      {"float at the wanted rate beats more channels",
       device(OutputConfig{2, 44100, SampleFormat::F32},
              {{2, 44100, 48000, SampleFormat::F32}, {8, 48000, 48000, SampleFormat::I16}}),
       {route("a", "Card")},
       OutputConfig{2, 48000, SampleFormat::F32},
       ""},
      {"the rate matters more than the format",
       device(OutputConfig{2, 44100, SampleFormat::F32},
              {{2, 44100, 44100, SampleFormat::F32}, {2, 48000, 48000, SampleFormat::U16}}),
       {route("a", "Card")},
       OutputConfig{2, 48000, SampleFormat::U16},
       ""},
      {"channels up to the highest one used",
       device(OutputConfig{2, 48000, SampleFormat::F32},
              {{2, 48000, 48000, SampleFormat::F32}, {6, 48000, 48000, SampleFormat::F32}}),
       {route("a", "Card", 0, 1), route("b", "Card", 4, 5)},
       OutputConfig{6, 48000, SampleFormat::F32},
       ""},
      {"too few channels",
       device(OutputConfig{2, 48000, SampleFormat::F32}, {{2, 48000, 48000, SampleFormat::F32}}),
       {route("a", "Card", 4, 5)},
       std::nullopt,
       "output does not expose 6 channels"},
      {"a fitting default in a format we cannot feed",
       device(OutputConfig{2, 48000, SampleFormat::I24}, {{2, 48000, 48000, SampleFormat::F32}}),
       {route("a", "Card")},
       std::nullopt,
       "unsupported sample format i24"},
      {"unknown device",
       device(OutputConfig{2, 48000, SampleFormat::F32}, {}),
       {route("a", "Nowhere")},
       std::nullopt,
       "output not found: Nowhere"},
      {"the second device cannot follow the first one's rate",
       device(OutputConfig{2, 48000, SampleFormat::F32}, {{2, 48000, 48000, SampleFormat::F32}}),
       {route("a", "Card"), route("b", "Slow")},
       std::nullopt,
       "аудиовыход Slow не поддерживает частоту 48000 Гц; используйте один многоканальный интерфейс или выходы с "
       "одинаковой частотой"},
  };
  // Starts from a device that would open without trouble and changes one thing, so the expected
  // error can have no other cause.
  auto failing = [&](const char* name, std::string error, auto change) {
    FakeDevice d = device(OutputConfig{2, 48000, SampleFormat::F32}, {{2, 48000, 48000, SampleFormat::F32}});
    change(d);
    cases.push_back({name, d, {route("a", "Card")}, std::nullopt, std::move(error)});
  };
  // The same Windows error in two spellings: -2004287478 is the hexadecimal 0x8889000A read as a
  // signed 32-bit number. One comes while the configuration is read, the other while the stream is
  // built, and both must give the same advice.
  failing("device in use (configuration)", std::string(kBusyText),
          [](FakeDevice& d) { d.default_error = "AUDCLNT_E_DEVICE_IN_USE (0X8889000A)"; });
  failing("device in use (build)", std::string(kBusyText),
          [](FakeDevice& d) { d.build_error = "stream open failed: HRESULT -2004287478"; });
  failing("start fails", "device vanished", [](FakeDevice& d) { d.play_error = "device vanished"; });
  // The default is moved to 44100 so that it no longer fits. With a fitting default the ranges
  // would not be needed, and their error would not show.
  failing("ranges cannot be read", "ranges unreadable", [](FakeDevice& d) {
    d.default_config->sample_rate = 44100;
    d.supported_error = "ranges unreadable";
  });

  for (const Case& c : cases) {
    layer->set_hosts({system_host({fake_device("Speakers"), c.card, slow})});
    // Puts the rate back before each case, so that no case starts from the rate an earlier one
    // left behind.
    testing::arrange(st()).sample_rate(48000);
    // Forced, because several cases ask for the same route on a device that has changed under the
    // same name.
    auto opened = init(c.routes, "*", std::nullopt, true);
    if (c.chosen) {
      ASSERT_TRUE(opened.ok()) << c.name << ": " << opened.error_text();
      auto stream = layer->last_stream();
      EXPECT_EQ(stream->format(), c.chosen->format) << c.name;
      EXPECT_EQ(stream->request().channels, c.chosen->channels) << c.name;
      EXPECT_EQ(stream->request().sample_rate, c.chosen->sample_rate) << c.name;
      EXPECT_EQ(*opened, c.chosen->sample_rate) << c.name;
    } else {
      // The text is compared first, then the state: a refused device must also leave no stream
      // open, even when the build worked and only the start failed.
      EXPECT_EQ(opened.error_text(), c.error) << c.name;
      expect_no_output();
    }
  }
}

TEST_F(OutputConfigTest, ARequestGivesUpAtTheDeadlineAndTheDriverMustLetGoBeforeTheNext) {
  // A deadline of 300 ms keeps the test short; the build below hangs until the test releases it,
  // so the request cannot succeed in time.
  start(300ms);
  // devices[0] of the system host is "Speakers", which the default route opens.
  layer->edit([](std::vector<FakeHost>& hosts) { hosts[1].devices[0].hang_on_build = true; });
  testing::arrange(st()).playing(true);

  // The request returns although the driver call has not. The hanging build stays behind on the
  // output thread, which the count of hanging builds confirms.
  EXPECT_EQ(init({}).error_text(), kOpenTimedOutText);
  expect_no_output();
  ASSERT_EQ(layer->hanging_builds(), 1u);

  // Still inside the driver: refused without touching anything.
  const uint64_t transport = st().transport.transport_generation.load();
  // This refusal comes from the open guard, not from the configuration lock, which the first
  // request gave back when it returned. It happens before anything is stopped, so the transport
  // generation stays.
  EXPECT_EQ(init({}).error_text(), kOpenStillPendingText);
  EXPECT_EQ(st().transport.transport_generation.load(), transport);

  // The driver returns; the late stream is thrown away and the next request goes through.
  layer->edit([](std::vector<FakeHost>& hosts) { hosts[1].devices[0].hang_on_build = false; });
  layer->release_hangs();
  // A placeholder that the loop overwrites. The loop also ends on any other error, so an
  // unexpected failure is reported with its text and not as a timeout.
  Result<uint32_t> again = err("");
  ASSERT_TRUE(wait_until([&] {
    again = init({});
    return again.ok() || again.error_text() != kOpenStillPendingText;
  }));
  ASSERT_TRUE(again.ok()) << again.error_text();
  EXPECT_EQ(open_streams().size(), 1u);
  // Two streams were built in all, the late one and the new one, and only one is open: the late
  // stream was closed, not taken over.
  EXPECT_EQ(layer->streams().size(), 2u);
  EXPECT_EQ(st().output.output_state.load(), OutputState::Running);
}

TEST_F(OutputConfigTest, ASecondRequestIsRefusedAtOnceWhileTheFirstWaits) {
  layer->edit([](std::vector<FakeHost>& hosts) { hosts[1].devices[0].hang_on_build = true; });
  // The first request runs on its own thread, because it blocks until the build returns and holds
  // the configuration lock all that time.
  auto first = std::async(std::launch::async, [&] { return init({}); });
  // Without this wait the second request could come first and take the lock itself.
  ASSERT_TRUE(layer->wait_for_hanging(1, 5s));

  const uint64_t transport = st().transport.transport_generation.load();
  // Even a forced request is refused. The text differs from the one for an open left behind by a
  // timeout: here another request is still waiting for its result.
  EXPECT_EQ(init({}, "*", std::nullopt, true).error_text(), kOutputConnectingText);
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout) << "refused while the first still waits";
  EXPECT_EQ(st().transport.transport_generation.load(), transport);
  // The refused request must not mark the outputs as failed while the first one is still
  // connecting them.
  EXPECT_EQ(st().output.output_state.load(), OutputState::Connecting);

  layer->edit([](std::vector<FakeHost>& hosts) { hosts[1].devices[0].hang_on_build = false; });
  layer->release_hangs();
  // The first request is not harmed by the refused one and ends as if it had been alone.
  auto opened = first.get();
  ASSERT_TRUE(opened.ok()) << opened.error_text();
  EXPECT_EQ(st().output.output_state.load(), OutputState::Running);
}

TEST_F(OutputConfigTest, SwitchesBetweenDeviceStreamsAndTheCompanionChannel) {
  const std::vector<AudioRouteInput> routes = {route("main", "Interface", 0, 1), route("click", "Interface", 2, 3),
                                               route("phones")};
  // Three routes on two devices; the click goes to the second route. Both facts are checked again
  // after the way back from the companion.
  ASSERT_TRUE(init(routes, "click").ok());
  ASSERT_EQ(open_streams().size(), 2u);

  // A rate that is no whole number, as a measured clock may report it; 44099.6 becomes 44100 in
  // the answer, in the channel file and in the transport.
  companion.answer("status", FakeCompanion::ready_status(44099.6, 256));
  auto through_channel = init(routes, "click", "mixloft");
  ASSERT_TRUE(through_channel.ok()) << through_channel.error_text();
  EXPECT_EQ(*through_channel, 44100u);
  EXPECT_TRUE(open_streams().empty()) << "the devices are let go for the companion";
  // The order counts: the status is asked first, since the channel is made from its rate and block
  // size, and only then is the companion told where the channel is.
  EXPECT_EQ(companion.commands(), (std::vector<std::string>{"status", "startAudioBridge"}));
  const std::string path = channel_path();
  EXPECT_EQ(std::filesystem::path(path).parent_path(), folder.path());
  // Maps the channel file as the companion would, so the checks read what the other program sees.
  CompanionReader reader(path);
  ASSERT_TRUE(reader.mapped());
  EXPECT_EQ(reader.magic(), "GWAB");
  EXPECT_EQ(reader.u32(companion_format::kSampleRateAt), 44100u);
  EXPECT_TRUE(st().output.bridge_mode.load());
  EXPECT_EQ(st().transport.sample_rate.load(), 44100u);
  // In the direct mode "click" has the mask 2. In the companion mode there is one lane for all
  // routes, so the click moves to bit 0.
  EXPECT_EQ(st().mix.load()->click_route_mask, 1u) << "one lane carries everything";
  EXPECT_EQ(st().output.output_state.load(), OutputState::Running);
  EXPECT_EQ(priority->live.load(), 1);
  // "phones" is the third route, 1 << 2. Route masks do not depend on the mode, although the click
  // mask does.
  EXPECT_EQ(resolve_output_mask(st(), "phones").value(), 4u) << "the routes are kept";

  // The same request again keeps the channel.
  ASSERT_TRUE(init(routes, "click", "mixloft").ok());
  EXPECT_EQ(channel_path(), path);
  EXPECT_TRUE(std::filesystem::exists(path));

  // Back to the devices; a companion that is gone does not hold that up.
  companion.answer("stopAudioBridge", std::string("Mixloft is not running"));
  // Naming "direct" means the same as naming no mode.
  auto direct = init(routes, "click", "direct");
  ASSERT_TRUE(direct.ok()) << direct.error_text();
  EXPECT_EQ(*direct, 48000u);
  EXPECT_EQ(companion.commands().back(), "stopAudioBridge");
  EXPECT_FALSE(std::filesystem::exists(path));
  // The reader mapped the file before it was deleted, so it can still see the final state. That
  // state is how a companion that missed the stop command learns that the channel has ended.
  EXPECT_EQ(reader.state(), companion_format::kClosed);
  EXPECT_EQ(open_streams().size(), 2u);
  EXPECT_FALSE(st().output.bridge_mode.load());
  EXPECT_EQ(st().mix.load()->click_route_mask, 2u);
  EXPECT_EQ(priority->live.load(), 0);
  // One in total for two companion requests: the repeated request kept the channel and did not
  // take the priority again.
  EXPECT_EQ(priority->total.load(), 1);
}

TEST_F(OutputConfigTest, TheCompanionsRateIsRoundedAndBounded) {
  // Rounded to the nearest whole number, then held between 8000 and 384000: 44100.4 goes down to
  // 44100, 5000 is raised to the lower bound, and 500000 is cut to the upper one.
  const std::pair<double, uint32_t> cases[] = {{44099.6, 44100}, {5000, 8000}, {500000, 384000}, {44100.4, 44100}};
  for (const auto& [asked, used] : cases) {
    companion.answer("status", FakeCompanion::ready_status(asked, 512));
    // Forced, so that each pass opens a new channel and the rate is read from a new file.
    auto opened = init({}, "*", "mixloft", true);
    ASSERT_TRUE(opened.ok()) << asked << ": " << opened.error_text();
    EXPECT_EQ(*opened, used) << asked;
    EXPECT_EQ(CompanionReader(channel_path()).u32(companion_format::kSampleRateAt), used) << asked;
  }
}

TEST_F(OutputConfigTest, CompanionFailuresLeaveNoOutputAndTheNextRequestWorks) {
  // Takes a status that would be accepted and replaces one field, so each refusal has a single
  // cause.
  auto status_without = [](const char* key, json::Value value) {
    json::Value s = FakeCompanion::ready_status();
    s[key] = std::move(value);
    return FakeCompanion::Answer(s);
  };
  // An answer given as text stands for a companion that could not be reached; one given as JSON is
  // a reply, which may itself refuse with "ok" false.
  struct Case {
    const char* name;
    FakeCompanion::Answer status;
    FakeCompanion::Answer start;
    std::string error;
    bool fail_device_while_starting = false;
  };
  const json::Value ok = json::Value{{"ok", true}};
  // The cases follow the order of the steps: no status, a status without the needed capability,
  // one without a usable device, a refused channel, and last a device that fails although the
  // companion agreed.
  const Case cases[] = {
      {"not running", std::string("Mixloft is not running; reconnect failed: Mixloft is not running"), ok,
       "Mixloft не отвечает: Mixloft is not running; reconnect failed: Mixloft is not running"},
      {"refuses status", json::Value{{"ok", false}, {"error", "Mixloft is busy"}}, ok,
       "Mixloft не отвечает: Mixloft is busy"},
      {"refuses without a reason", json::Value{{"ok", false}}, ok, "Mixloft не отвечает: Mixloft rejected the command"},
      {"too old", status_without("capabilities", json::Value::array({"presets"})), ok,
       std::string(kCompanionTooOldText)},
      {"no device", status_without("audioReady", false), ok, std::string(kCompanionNoDeviceText)},
      {"no rate", status_without("sampleRate", 0), ok, std::string(kCompanionNoDeviceText)},
      {"no block", status_without("blockSize", 0), ok, std::string(kCompanionNoDeviceText)},
      {"refuses the channel", FakeCompanion::ready_status(), json::Value{{"ok", false}, {"error", "cannot map file"}},
       "Mixloft не подключил аудиоканал: cannot map file"},
      {"device fails while connecting", FakeCompanion::ready_status(), ok,
       std::string(kDeviceFailedWhileConnectingText), true},
  };
  for (const Case& c : cases) {
    // Begins each case with working device streams. This shows that the failure before it left the
    // engine usable, and it gives the switch devices to let go.
    ASSERT_TRUE(init({}).ok()) << c.name;
    ASSERT_EQ(open_streams().size(), 1u);
    companion.answer("status", c.status);
    companion.answer("startAudioBridge", c.start);
    // Runs while the companion handles the request. Setting the state to failed during
    // "startAudioBridge" puts the failure between the opened channel and the final check of the
    // open, the one place where the steps before it have all succeeded.
    companion.on_request([&](const json::Value& request) {
      if (c.fail_device_while_starting && request.value("command", "") == "startAudioBridge") {
        testing::arrange(st()).output_state(OutputState::Failed);
      }
    });
    testing::arrange(st()).playing(true);
    EXPECT_EQ(init({}, "*", "mixloft").error_text(), c.error) << c.name;
    // In the last case the companion accepted the channel, so its file may stay and the priority
    // may still be held; neither is checked there.
    expect_no_output(c.fail_device_while_starting);
    if (!c.fail_device_while_starting) EXPECT_EQ(priority->live.load(), 0) << c.name;
    // The hook refers to this pass's case and must not outlive it.
    companion.on_request(nullptr);
  }
  ASSERT_TRUE(init({}).ok());
  EXPECT_EQ(st().output.output_state.load(), OutputState::Running);
}

// With the companion, no sound card calls the engine back, so the frames the reader takes have to
// move the transport. The test plays the reader's part at the real pace and then simply stops
// reading.
TEST_F(OutputConfigTest, TheCompanionChannelIsTheClockAndAStalledReaderStopsPlayback) {
  companion.answer("status", FakeCompanion::ready_status(48000, 256));
  ASSERT_TRUE(init({}, "*", "mixloft").ok());
  CompanionReader reader(channel_path());
  ASSERT_TRUE(reader.mapped());

  testing::arrange(st()).playing(true);
  // Each wake-up is computed from the one before and not from the current time, so late wake-ups
  // do not add up.
  auto next = clock::now();
  // 256 frames at 48000 take about 5.33 ms, so 120 blocks last about 640 ms. That is more than
  // twice the stall time of 300 ms, so a watch that ignored the reads would have stopped playback
  // by now.
  for (int block = 0; block < 120; ++block) {
    next += std::chrono::nanoseconds(1'000'000'000LL * 256 / 48000);
    std::this_thread::sleep_until(next);
    reader.consume(256);
  }
  ASSERT_GT(reader.read_position(), 0u);
  // The position is updated on another thread and may trail the last read by a moment. The check
  // that it still plays comes right after, before the stall time has passed.
  EXPECT_TRUE(wait_until([&] { return st().transport.position.load() == reader.read_position(); }));
  EXPECT_TRUE(st().transport.playing.load());

  // The reader stops: after the stall time the transport stops with the companion's stop reason.
  EXPECT_TRUE(wait_until([&] { return !st().transport.playing.load(); }));
  EXPECT_TRUE(st().output.bridge_stalled.load());
  // The stall is also written into the channel, so the companion can tell it from a channel that
  // was closed.
  EXPECT_EQ(reader.state(), companion_format::kStalled);
  EXPECT_EQ(status_snapshot(st()).error, std::string(kStopCompanionStalled));

  // A stall makes the same request reopen the channel.
  ASSERT_TRUE(init({}, "*", "mixloft").ok());
  // The old file is closed, which shows that a new channel was opened. Neither force nor a change
  // was needed: the recorded stall is enough.
  EXPECT_EQ(reader.state(), companion_format::kClosed);
  EXPECT_FALSE(st().output.bridge_stalled.load());
}

TEST_F(OutputConfigTest, TheRingReachesItsTargetWhenTheTargetExceedsTheRenderersUsualFill) {
  // Block 10000: a target of 32768 frames, above the render thread's usual 24000.
  companion.answer("status", FakeCompanion::ready_status(48000, 10000));
  ASSERT_TRUE(init({}, "*", "mixloft").ok());
  // The render thread has to work further ahead than the ring's target. With its usual 24000
  // frames the ring could never hold 32768 and would wait for its start without end.
  EXPECT_EQ(st().output.render_fill_frames.load(), 32768u + kChannelRenderHeadroomFrames);
  CompanionReader reader(channel_path());

  // Ten seconds of sound at 48000 are 480000 frames, so the end of the material cannot be what
  // limits the fill.
  testing::arrange(st())
      .stems(testing::stem_set({testing::sine_stem(440, 48000, 10.0)}, 48000))
      .duration_frames(480000);
  notify_state_changed(st(), false);
  testing::arrange(st()).playing(true);
  EXPECT_TRUE(wait_until([&] { return reader.state() == companion_format::kPlaying; }));
  // The reader has consumed nothing, so what is buffered is exactly the target.
  EXPECT_EQ(reader.buffered(), 32768u);

  // Going back to device streams must undo the larger fill.
  ASSERT_TRUE(init({}).ok());
  EXPECT_EQ(st().output.render_fill_frames.load(), 24000u);
}

// Device errors can arrive late, after the outputs were opened again. The generation given with
// the error decides whether it concerns the current streams.
TEST_F(OutputConfigTest, StreamErrorsStopOnlyTheCurrentOutputs) {
  ASSERT_TRUE(init({}).ok());
  testing::arrange(st()).playing(true);
  const uint64_t current = st().output.output_generation.load();

  // A stream of an older open only logs.
  stream_error_callback(st(), current - 1, {"stale stream"});
  EXPECT_EQ(st().output.output_state.load(), OutputState::Running);
  EXPECT_TRUE(st().transport.playing.load());

  // The same kind of error from the current stream stops the transport and fails the output.
  open_streams()[0]->fail("device unplugged");
  EXPECT_EQ(st().output.output_state.load(), OutputState::Failed);
  EXPECT_FALSE(st().transport.playing.load());
  EXPECT_EQ(status_snapshot(st()).error, std::string(kStopOutputFailed));
}

TEST_F(OutputConfigTest, ADeviceWhoseCallbacksStopWhilePlayingCountsAsStopped) {
  // Shortens the device stall to 300 ms; the spans below are multiples of it, so a wrong count
  // would show.
  start(8s, nullptr, 300ms);
  ASSERT_TRUE(init({}).ok());
  // Plays the sound card's part: a block from each open stream about every 5 ms, far below the
  // stall time. When this returns, the callbacks fall silent, which is what the test uses as the
  // hang.
  auto pull_for = [&](std::chrono::milliseconds span) {
    for (auto until = clock::now() + span; clock::now() < until;) {
      for (const auto& stream : open_streams()) (void)stream->pull<float>(256);
      std::this_thread::sleep_for(5ms);
    }
  };

  // Silent callbacks while paused are no fault, and a device that keeps calling back plays on. The watch
  // begins with the start's signal.
  std::this_thread::sleep_for(600ms);
  // The last callback is at least 600 ms old by now. Playback survives only because the silence is
  // counted from when the watch first sees the transport play.
  play(engine->state);
  // Three times the stall time, so a watch that did not notice the callbacks' beat would stop
  // playback within this span.
  pull_for(900ms);
  EXPECT_TRUE(st().transport.playing.load());
  EXPECT_EQ(st().output.output_state.load(), OutputState::Running);

  // The callbacks stop (a hung server): stopped with the device-stopped reason.
  EXPECT_TRUE(wait_until([&] { return !st().transport.playing.load(); }));
  // The device reported no error of its own; the silence alone leads to the same state and text as
  // a failed stream.
  EXPECT_EQ(st().output.output_state.load(), OutputState::Failed);
  EXPECT_EQ(status_snapshot(st()).error, std::string(kStopOutputFailed));
  // A start is refused until the outputs are opened again, or it would play into a device that
  // takes nothing.
  EXPECT_EQ(open_outputs_for_start(st()), StartGate::Refused);

  // Opening the outputs again resumes.
  ASSERT_TRUE(init({}, "*", std::nullopt, true).ok());
  EXPECT_EQ(st().output.output_state.load(), OutputState::Running);
  play(engine->state);
  // Twice the stall time, to show that the watch follows the new streams and not the ones that
  // hung.
  pull_for(600ms);
  EXPECT_TRUE(st().transport.playing.load());
}

// An idle stream still costs a callback every period; it rests until a start, or a claimed scheduled start,
// needs it.
TEST_F(OutputConfigTest, StreamsRestWhileNothingPlaysAndRunAgainForAStart) {
  // Streams rest after 100 ms here, while the device stall stays at 2000 ms.
  start(8s, nullptr, 2000ms, 100ms);
  ASSERT_TRUE(init({}).ok());
  // The stream is held for the whole test: the same one has to pause and run again, since building
  // a new one would cost the time that resting is meant to save.
  const auto stream = open_streams().front();
  auto in_state = [&](FakeStream::State state) { return wait_until([&] { return stream->state() == state; }); };
  EXPECT_TRUE(in_state(FakeStream::State::Paused));

  play(engine->state);
  EXPECT_TRUE(in_state(FakeStream::State::Playing));
  // Three rest times long, so a stream that ignored playback would be paused by now. It is also
  // below the stall time, which matters because nobody pulls from the stream.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(stream->state(), FakeStream::State::Playing) << "no rest while playing";

  pause(st());
  EXPECT_TRUE(in_state(FakeStream::State::Paused));
  // Nothing plays yet; the claim alone has to wake the stream, so that the device is already
  // running when the scheduled moment comes.
  ASSERT_TRUE(claim_scheduled_start(st(), st().transport.transport_generation.load()));
  EXPECT_TRUE(in_state(FakeStream::State::Playing));
}

TEST_F(OutputConfigTest, AnOutputThreadThatIsGoneFailsTheRequest) {
  // Emptying the slot leaves the engine without a sender, as when the output thread has ended;
  // sending then fails at once instead of waiting for the deadline.
  engine->output_commands.lock()->reset();
  EXPECT_EQ(init({}).error_text(), "sending on a closed channel");
  // The request had already stopped playback when the send failed, so it ends as a failed output
  // and not as a refusal that changed nothing.
  EXPECT_EQ(st().output.output_state.load(), OutputState::Failed);
}

// Closing the outputs before the program ends returns once every stream is closed, and nothing opens after.
TEST_F(OutputConfigTest, ClosedOutputsStayClosed) {
  ASSERT_TRUE(init({route("main", "Interface", 0, 1), route("phones", std::nullopt, 0, 1)}, "phones").ok());
  // Taken before closing, since the list of open streams is empty afterwards and the states could
  // not be checked.
  const auto streams = open_streams();
  ASSERT_EQ(streams.size(), 2u);
  engine->close_outputs();
  // Checked without waiting: close_outputs() has to return only after the streams are closed, or
  // the program could end while a driver still uses them.
  for (const auto& stream : streams) EXPECT_EQ(stream->state(), FakeStream::State::Closed);
  EXPECT_EQ(init({}).error_text(), "sending on a closed channel");
  EXPECT_TRUE(open_streams().empty());
  engine->close_outputs();  // again, as the engine's end does
}

// Device streams whose pause blocks until the test opens the gate, as a driver that will not let go.
class StuckPauseLayer final : public devices::DeviceLayer {
 public:
  explicit StuckPauseLayer(std::shared_ptr<FakeDeviceLayer> inner) : inner_(std::move(inner)) {}

  // The gate stays open from then on, so pauses that come later pass straight through.
  void open_gate() {
    std::lock_guard lock(gate_->mutex);
    gate_->open = true;
    gate_->changed.notify_all();
  }

  std::vector<HostId> available_hosts() override { return inner_->available_hosts(); }
  // The wrapping goes down step by step: the host wraps its devices and a device wraps its
  // streams, each passing on the same gate. A level left out would hand the engine a stream that
  // pauses at once.
  Result<std::unique_ptr<devices::Host>> open_host(HostRole role) override {
    GW_TRY(auto host, inner_->open_host(role));
    return std::unique_ptr<devices::Host>(std::make_unique<Host>(std::move(host), gate_));
  }

 private:
  // Shared by the layer and what it hands out, so a stream still waiting in pause() keeps the
  // mutex and the condition alive.
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
  };
  class Stream final : public devices::OutputStream {
   public:
    Stream(std::unique_ptr<devices::OutputStream> inner, std::shared_ptr<Gate> gate)
        : inner_(std::move(inner)), gate_(std::move(gate)) {}
    Status play() override { return inner_->play(); }
    // Blocks the thread that lets the streams go, which is what a stuck driver does. The condition
    // is checked before waiting, so a gate that is already open causes no wait.
    Status pause() override {
      std::unique_lock lock(gate_->mutex);
      gate_->changed.wait(lock, [&] { return gate_->open; });
      return inner_->pause();
    }

   private:
    std::unique_ptr<devices::OutputStream> inner_;
    std::shared_ptr<Gate> gate_;
  };
  class Device final : public devices::Device {
   public:
    Device(std::unique_ptr<devices::Device> inner, std::shared_ptr<Gate> gate)
        : inner_(std::move(inner)), gate_(std::move(gate)) {}
    Result<std::string> name() const override { return inner_->name(); }
    Result<OutputConfig> default_output_config() override { return inner_->default_output_config(); }
    Result<std::vector<SupportedOutputRange>> supported_output_configs() override {
      return inner_->supported_output_configs();
    }
    // A failed build is passed on as it is; only a stream that was really built gets the blocking
    // pause.
    Result<std::unique_ptr<devices::OutputStream>> build_output_stream(const devices::StreamRequest& request,
                                                                       devices::OutputDataCallback data,
                                                                       devices::StreamErrorCallback error) override {
      GW_TRY(auto stream, inner_->build_output_stream(request, std::move(data), std::move(error)));
      return std::unique_ptr<devices::OutputStream>(std::make_unique<Stream>(std::move(stream), gate_));
    }

   private:
    std::unique_ptr<devices::Device> inner_;
    std::shared_ptr<Gate> gate_;
  };
  class Host final : public devices::Host {
   public:
    Host(std::unique_ptr<devices::Host> inner, std::shared_ptr<Gate> gate)
        : inner_(std::move(inner)), gate_(std::move(gate)) {}
    const HostId& id() const override { return inner_->id(); }
    // Having no default device is a valid answer and stays null, rather than becoming a wrapper
    // around nothing.
    std::unique_ptr<devices::Device> default_output_device() override {
      auto d = inner_->default_output_device();
      return d ? std::make_unique<Device>(std::move(d), gate_) : nullptr;
    }
    // Devices found by name come from this list, so they need the same wrapping as the default
    // one.
    Result<std::vector<std::unique_ptr<devices::Device>>> output_devices() override {
      GW_TRY(auto devices, inner_->output_devices());
      std::vector<std::unique_ptr<devices::Device>> out;
      for (auto& d : devices) out.push_back(std::make_unique<Device>(std::move(d), gate_));
      return out;
    }

   private:
    std::unique_ptr<devices::Host> inner_;
    std::shared_ptr<Gate> gate_;
  };

  std::shared_ptr<FakeDeviceLayer> inner_;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

TEST_F(OutputConfigTest, DevicesThatWillNotLetGoFailTheSwitchToTheCompanion) {
  auto stuck = std::make_shared<StuckPauseLayer>(layer);
  // The second engine replaces the fixture's, so its streams pass through the blocking layer while
  // the fixture's layer still records them.
  start(8s, stuck);
  ASSERT_TRUE(init({}).ok());
  companion.answer("status", FakeCompanion::ready_status());

  // The release is not answered while the pause blocks, so the request gives up after the release
  // wait, well before it would ask the companion.
  EXPECT_EQ(init({}, "*", "mixloft").error_text(), kDevicesNotReleasedText);
  EXPECT_EQ(st().output.output_state.load(), OutputState::Failed);
  EXPECT_FALSE(st().output.bridge_mode.load());
  EXPECT_TRUE(companion.requests().empty()) << "the companion is not asked while our devices hold the card";

  // Once the driver lets go, the handed-back ticket is finished and the switch can be made.
  stuck->open_gate();
  // The first tries may still meet the unfinished ticket, which the output thread holds until the
  // pause has returned. Any other error ends the loop and is shown below.
  Result<uint32_t> again = err("");
  ASSERT_TRUE(wait_until([&] {
    again = init({}, "*", "mixloft");
    return again.ok() || again.error_text() != kOpenStillPendingText;
  }));
  EXPECT_TRUE(again.ok()) << again.error_text();
}

}  // namespace
}  // namespace gw::audio
