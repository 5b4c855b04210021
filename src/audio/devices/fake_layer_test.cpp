/*
 * Drives the scripted device layer and checks both ends of it: the stream handle a client would
 * hold and the layer's own view of the same stream. Each test makes a one-device layer, takes the
 * device from a host that is then dropped, and builds streams on it. The device handle reads the
 * layer's current script, so edits reach a handle taken earlier. Only the hanging-build test needs
 * a second thread, because its build call blocks until the layer releases it or goes away.
 */
#include "audio/devices/fake_layer.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace gw::audio::devices {
namespace {

using namespace std::chrono_literals;

FakeDeviceLayer one_device_layer(FakeDevice device) {
  return FakeDeviceLayer({FakeHost{.id = {HostRole::System, "ALSA"}, .devices = {std::move(device)}}});
}

// The lookups are dereferenced unchecked, so the layer must have a System host with at least one
// device. The host is destroyed on return, and the device has to keep working without it.
std::unique_ptr<Device> first_device(FakeDeviceLayer& layer) {
  auto host = layer.open_host(HostRole::System);
  auto devices = (*host)->output_devices();
  return std::move(devices->front());
}

TEST(FakeStream, TestPullsFramesThroughTheCallbackOnlyWhilePlaying) {
  auto layer = one_device_layer(fake_device("Speakers", 4));
  layer.set_latency(5ms);
  auto device = first_device(layer);
  std::vector<std::pair<size_t, std::chrono::nanoseconds>> calls;
  auto stream =
      device->build_output_stream({4, 48000}, DataCallback<float>([&](std::span<float> out, const StreamTiming& t) {
                                    calls.emplace_back(out.size(), t.playback - t.callback);
                                    for (size_t i = 0; i < out.size(); ++i) out[i] = float(i);
                                  }),
                                  nullptr);
  ASSERT_TRUE(stream.ok()) << stream.error_text();
  auto fake = layer.last_stream();
  EXPECT_EQ(fake->device_name(), "Speakers");
  EXPECT_EQ(fake->format(), SampleFormat::F32);

  // A new stream starts paused, so this pull is refused and neither `calls` nor the frame count
  // sees it.
  EXPECT_EQ(fake->pull<float>(8).error_text(), "fake stream is not playing");
  ASSERT_TRUE((*stream)->play().ok());
  auto block = fake->pull<float>(8);
  ASSERT_TRUE(block.ok());
  // 8 frames of 4 channels make 32 samples, and the callback wrote each sample's index, so the
  // last one reads 31.
  EXPECT_EQ(block->size(), 32u);
  EXPECT_EQ((*block)[31], 31.0f);
  EXPECT_EQ(fake->pull<int16_t>(8).error_text(), "fake stream format is f32");

  const auto t0 = clock::now();
  // Explicit timing takes the place of the layer's 5 ms latency: 2 frames give 8 samples, due 7 ms
  // after the callback.
  ASSERT_TRUE(fake->pull<float>(2, StreamTiming{t0, t0 + 7ms}).ok());
  ASSERT_TRUE((*stream)->pause().ok());
  EXPECT_FALSE(fake->pull<float>(8).ok());
  EXPECT_EQ(calls, (std::vector<std::pair<size_t, std::chrono::nanoseconds>>{{32, 5ms}, {8, 7ms}}));
  // Only the two successful pulls count, in frames rather than samples: 8 + 2.
  EXPECT_EQ(fake->frames_pulled(), 10u);
}

TEST(FakeStream, SixteenBitStreams) {
  auto layer = one_device_layer(fake_device("Speakers"));
  auto device = first_device(layer);
  auto u16 = device->build_output_stream(
      {2, 44100}, DataCallback<uint16_t>([](std::span<uint16_t> out, const StreamTiming&) { out[0] = 65535; }),
      nullptr);
  auto i16 = device->build_output_stream(
      {1, 44100}, DataCallback<int16_t>([](std::span<int16_t> out, const StreamTiming&) { out[0] = -32768; }), nullptr);
  ASSERT_TRUE(u16.ok() && i16.ok());
  ASSERT_TRUE((*u16)->play().ok() && (*i16)->play().ok());
  auto streams = layer.streams();
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0]->format(), SampleFormat::U16);
  // 3 stereo frames make 6 samples; those the callback leaves alone read 0.
  EXPECT_EQ(streams[0]->pull<uint16_t>(3).value(), (std::vector<uint16_t>{65535, 0, 0, 0, 0, 0}));
  EXPECT_EQ(streams[1]->pull<int16_t>(2).value(), (std::vector<int16_t>{-32768, 0}));
}

TEST(FakeStream, ClosingStopsCallbacksAndReleasesWhatTheyHold) {
  auto layer = one_device_layer(fake_device("Speakers"));
  auto device = first_device(layer);
  auto held = std::make_shared<int>(0);
  std::vector<std::string> errors;
  auto stream =
      device->build_output_stream({2, 48000}, DataCallback<float>([held](std::span<float>, const StreamTiming&) {}),
                                  [&](const StreamError& e) { errors.push_back(e.text); });
  ASSERT_TRUE(stream.ok());
  auto fake = layer.last_stream();
  fake->fail("device unplugged");
  // One reference is the test's own, the other the copy captured in the data callback.
  EXPECT_EQ(held.use_count(), 2);

  stream->reset();
  EXPECT_EQ(fake->state(), FakeStream::State::Closed);
  // `fake` still keeps the stream object alive, so the count falls only because closing drops the
  // callback.
  EXPECT_EQ(held.use_count(), 1);
  fake->fail("late error");
  EXPECT_EQ(errors, std::vector<std::string>{"device unplugged"});
  EXPECT_TRUE(layer.open_streams().empty());
  EXPECT_EQ(fake->pull<float>(1).error_text(), "fake stream is not playing");
}

TEST(FakeDevice, InjectedFailuresCarryTheirTexts) {
  FakeDevice device = fake_device("Speakers");
  device.play_error = "start failed (0x8889000A)";
  auto layer = one_device_layer(device);
  auto handle = first_device(layer);
  auto stream = handle->build_output_stream({2, 48000}, DataCallback<float>([](auto, const auto&) {}), nullptr);
  ASSERT_TRUE(stream.ok());
  EXPECT_EQ((*stream)->play().error_text(), "start failed (0x8889000A)");

  layer.edit([](std::vector<FakeHost>& hosts) {
    auto& d = hosts[0].devices[0];
    d.build_error = "AUDCLNT_E_DEVICE_IN_USE 0x8889000A";
    d.default_error = "no mix format";
    d.supported_error = "formats unavailable";
    d.name_error = "name unavailable";
  });
  EXPECT_EQ(
      handle->build_output_stream({2, 48000}, DataCallback<float>([](auto, const auto&) {}), nullptr).error_text(),
      "AUDCLNT_E_DEVICE_IN_USE 0x8889000A");
  EXPECT_EQ(handle->default_output_config().error_text(), "no mix format");
  EXPECT_EQ(handle->supported_output_configs().error_text(), "formats unavailable");
  EXPECT_EQ(handle->name().error_text(), "name unavailable");
}

TEST(FakeDevice, HangingBuildWaitsForReleaseThenFollowsTheScript) {
  FakeDevice device = fake_device("Speakers");
  device.hang_on_build = true;
  auto layer = one_device_layer(device);
  auto handle = first_device(layer);

  auto first = std::async(std::launch::async, [&] {
    return handle->build_output_stream({2, 48000}, DataCallback<float>([](auto, const auto&) {}), nullptr);
  });
  ASSERT_TRUE(layer.wait_for_hanging(1, 5s));
  EXPECT_EQ(first.wait_for(50ms), std::future_status::timeout);

  // Waiting for the hang above ensures the build is already blocked here; the edit must precede
  // the release for the build to meet it.
  layer.edit([](std::vector<FakeHost>& hosts) { hosts[0].devices[0].build_error = "driver gave up"; });
  layer.release_hangs();
  EXPECT_EQ(first.get().error_text(), "driver gave up");
  EXPECT_EQ(layer.hanging_builds(), 0u);

  // A layer going away lets a hanging build go too.
  auto doomed = std::make_unique<FakeDeviceLayer>(std::move(layer));
  // `hang_on_build` is still set, so this build blocks too, through a handle taken before the
  // layer was moved.
  auto second = std::async(std::launch::async, [&] {
    return handle->build_output_stream({2, 48000}, DataCallback<float>([](auto, const auto&) {}), nullptr);
  });
  ASSERT_TRUE(doomed->wait_for_hanging(1, 5s));
  doomed.reset();
  // `build_error` is still scripted as well, yet the closing layer's text is the one reported.
  EXPECT_EQ(second.get().error_text(), "fake device layer closed");
}

}  // namespace
}  // namespace gw::audio::devices
