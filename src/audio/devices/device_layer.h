#pragma once
// The audio device layer: hosts, output devices, their configurations and output streams.
//
// Two host roles exist. The driver host (ASIO on Windows, JACK here) is listed first and its device ids
// carry the host name ("JACK::system"); the system host (WASAPI on Windows, ALSA here) has the default
// output device and bare-name ids. Hosts, devices and streams are plain objects owned by the caller; a
// device does not keep its host alive.
//
// Threads: every call here may block (drivers can hang) and belongs on a non-real-time thread. A stream's
// data callback runs on the host's real-time thread and gets raw buffers; the layer itself neither locks
// nor allocates around it. The error callback never runs on the real-time thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/result.h"

namespace gw::audio::devices {

enum class SampleFormat : uint8_t { I8, I16, I24, I32, U8, U16, U32, F32, F64 };

// Short lower-case name: "i16", "u16", "f32", ...
std::string_view sample_format_name(SampleFormat format);

// A configuration a stream can be opened with.
struct OutputConfig {
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
  SampleFormat format = SampleFormat::F32;
  bool operator==(const OutputConfig&) const = default;
};

// A supported family of configurations: one channel count and format over a sample-rate range.
struct SupportedOutputRange {
  uint16_t channels = 0;
  uint32_t min_sample_rate = 0;
  uint32_t max_sample_rate = 0;
  SampleFormat format = SampleFormat::F32;
  bool operator==(const SupportedOutputRange&) const = default;
};

// When a block was asked for and when its first frame will be heard; the difference is the output latency.
struct StreamTiming {
  clock::Instant callback;
  clock::Instant playback;
  // The device dates its blocks on its own timeline: each block later than the one before by its frames,
  // and by more only where the device lost frames (cycles it skipped, a timeline that moved on), not by
  // when the callback happened to run.
  bool on_timeline = false;
};

// Interleaved device samples, channels * frames of them, to be filled completely.
template <class Sample>
using DataCallback = std::function<void(std::span<Sample> interleaved, const StreamTiming& timing)>;

// One buffer per channel, `frames` samples each, to be filled completely: the 32-bit float form of the devices
// that keep their channels apart (JACK's ports), so that nothing is interleaved only to be taken apart again.
using PlanarCallback = std::function<void(std::span<float* const> channels, size_t frames, const StreamTiming& timing)>;

// The callback's sample type is the stream's sample format; the planar callback's is 32-bit float.
using OutputDataCallback =
    std::variant<DataCallback<float>, DataCallback<int16_t>, DataCallback<uint16_t>, PlanarCallback>;

SampleFormat callback_format(const OutputDataCallback& callback);

struct StreamError {
  std::string text;
};
using StreamErrorCallback = std::function<void(const StreamError& error)>;

// What build_output_stream opens; the buffer size is the device's default.
struct StreamRequest {
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
};

class OutputStream {
 public:
  virtual ~OutputStream() = default;  // closes the stream; no callback runs once it has returned
  // Starts (or resumes) the data callbacks.
  virtual Status play() = 0;
  // Stops the data callbacks without closing the stream.
  virtual Status pause() = 0;
};

class Device {
 public:
  virtual ~Device() = default;
  virtual Result<std::string> name() const = 0;
  virtual Result<OutputConfig> default_output_config() = 0;
  virtual Result<std::vector<SupportedOutputRange>> supported_output_configs() = 0;
  // Whether its 32-bit float streams take the planar callback; the others take interleaved samples only.
  virtual bool takes_planar_float() const { return false; }
  // The stream starts paused. Its format is the callback's.
  virtual Result<std::unique_ptr<OutputStream>> build_output_stream(const StreamRequest& request,
                                                                    OutputDataCallback data,
                                                                    StreamErrorCallback error) = 0;
};

enum class HostRole : uint8_t {
  Driver,  // ASIO's place: listed first, ids "NAME::device", no default device marked
  System,  // WASAPI's place: default output device, bare-name ids
};

struct HostId {
  HostRole role = HostRole::System;
  std::string name;  // "JACK", "ALSA" (the backend reported to the front end)
  bool operator==(const HostId&) const = default;
};

class Host {
 public:
  virtual ~Host() = default;
  virtual const HostId& id() const = 0;
  // None when the host has no default output device.
  virtual std::unique_ptr<Device> default_output_device() = 0;
  // What a route without a device plays on: the default output device, or the platform's stand-in where the
  // host has none. Listings mark only the host's own default.
  virtual std::unique_ptr<Device> default_route_device() { return default_output_device(); }
  // Devices offering at least one output configuration, in the host's order.
  virtual Result<std::vector<std::unique_ptr<Device>>> output_devices() = 0;
};

class DeviceLayer {
 public:
  virtual ~DeviceLayer() = default;
  // Hosts available on this machine, driver host first.
  virtual std::vector<HostId> available_hosts() = 0;
  virtual Result<std::unique_ptr<Host>> open_host(HostRole role) = 0;
};

}  // namespace gw::audio::devices
