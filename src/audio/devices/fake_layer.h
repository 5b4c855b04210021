#pragma once
// A scriptable device layer for tests: named hosts and devices with chosen configurations, failures with
// chosen texts, builds that hang until the test lets them go, and streams clocked by the test (the test
// pulls frames through the data callback, on its own thread, in place of the device's audio thread).
//
// The script can be changed while the layer is in use; every call reads it afresh.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/devices/device_layer.h"

namespace gw::audio::devices {

struct FakeDevice {
  std::string name;
  std::optional<std::string> name_error;  // name() fails with this text
  std::vector<SupportedOutputRange> supported;
  std::optional<std::string> supported_error;  // supported_output_configs() fails
  std::optional<OutputConfig> default_config;  // absent (and no error): "no default output configuration"
  std::optional<std::string> default_error;    // default_output_config() fails
  std::optional<std::string> build_error;      // build_output_stream() fails
  std::optional<std::string> play_error;       // play() fails
  bool hang_on_build = false;                  // build_output_stream() waits for release_hangs()
  bool planar = false;                         // its float streams take the planar callback, as JACK's do
};

struct FakeHost {
  HostId id;
  std::vector<FakeDevice> devices;
  // Name of the default output device; absent: none. "HOST::name" names a device of another host, as a
  // desktop without a default of its own falls back to JACK's.
  std::optional<std::string> default_device;
  std::optional<std::string> open_error;       // open_host() fails
  std::optional<std::string> enumerate_error;  // output_devices() fails
};

// Convenience: a device offering one f32 configuration, also its default.
FakeDevice fake_device(std::string name, uint16_t channels = 2, uint32_t sample_rate = 48000);

struct FakeState;

// The test's view of one stream the layer built.
class FakeStream {
 public:
  enum class State { Paused, Playing, Closed };

  FakeStream(std::shared_ptr<FakeState> layer, uint64_t serial, std::string host, size_t index, std::string device,
             StreamRequest request, OutputDataCallback data, StreamErrorCallback error);

  uint64_t serial() const { return serial_; }  // 1 for the first stream the layer built, and so on
  const std::string& device_name() const { return device_; }
  const StreamRequest& request() const { return request_; }
  SampleFormat format() const { return callback_format(data_); }
  bool planar() const { return std::holds_alternative<PlanarCallback>(data_); }
  State state() const;
  uint64_t frames_pulled() const;

  // Runs the data callback for `frames` frames as the device would; fails when the stream is not playing or
  // its format is not S. Without timing, the callback instant is now and playback follows by the layer's latency.
  template <class S>
  Result<std::vector<S>> pull(size_t frames, std::optional<StreamTiming> timing = std::nullopt);

  // Reports a stream error through the error callback (not after close).
  void fail(const std::string& text);

  // Used by the layer's stream object.
  Status play();
  Status pause();
  void close();

 private:
  std::weak_ptr<FakeState> layer_;  // the layer keeps its streams; no cycle
  const uint64_t serial_;
  const std::string host_;
  const size_t index_;  // the device's place in its host's script
  const std::string device_;
  const StreamRequest request_;
  mutable std::mutex mutex_;  // held around every callback, so none runs after close()
  OutputDataCallback data_;
  StreamErrorCallback error_;
  State state_ = State::Paused;
  uint64_t frames_pulled_ = 0;
};

extern template Result<std::vector<float>> FakeStream::pull<float>(size_t, std::optional<StreamTiming>);
extern template Result<std::vector<int16_t>> FakeStream::pull<int16_t>(size_t, std::optional<StreamTiming>);
extern template Result<std::vector<uint16_t>> FakeStream::pull<uint16_t>(size_t, std::optional<StreamTiming>);

class FakeDeviceLayer final : public DeviceLayer {
 public:
  explicit FakeDeviceLayer(std::vector<FakeHost> hosts = {});
  ~FakeDeviceLayer() override;  // lets hanging builds go (they then fail)
  FakeDeviceLayer(FakeDeviceLayer&&) = default;
  FakeDeviceLayer(const FakeDeviceLayer&) = delete;
  FakeDeviceLayer& operator=(const FakeDeviceLayer&) = delete;

  // Replaces or edits the script under the layer's lock.
  void set_hosts(std::vector<FakeHost> hosts);
  void edit(const std::function<void(std::vector<FakeHost>&)>& change);
  void set_latency(std::chrono::nanoseconds latency);

  // Every stream built so far, oldest first (closed ones included), and those still open.
  std::vector<std::shared_ptr<FakeStream>> streams() const;
  std::vector<std::shared_ptr<FakeStream>> open_streams() const;
  std::shared_ptr<FakeStream> last_stream() const;

  uint64_t builds_started() const;
  uint64_t hosts_opened() const;  // Host objects made so far (a driver host connects to its server for each)
  size_t live_hosts() const;      // Host objects not yet released

  size_t hanging_builds() const;
  // Waits until at least n builds hang; false after the timeout.
  bool wait_for_hanging(size_t n, std::chrono::milliseconds timeout) const;
  // Lets every build hanging now go on; it then follows the device's script as it stands.
  void release_hangs();

  std::vector<HostId> available_hosts() override;
  Result<std::unique_ptr<Host>> open_host(HostRole role) override;

 private:
  std::shared_ptr<FakeState> state_;
};

}  // namespace gw::audio::devices
