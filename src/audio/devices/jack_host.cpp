#include "audio/devices/jack_host.h"

#include <jack/jack.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "audio/devices/cycle_dating.h"
#include "base/realtime.h"
#include "base/thread.h"

namespace gw::audio::devices::detail {
namespace {

// JACK's largest period; the interleaved block is allocated for it up front.
constexpr jack_nframes_t kMaxFrames = 8192;

struct JackDeviceInfo {
  std::string name;
  std::vector<std::string> ports;  // the device's input ports, in the server's order
  bool physical = false;
};

// Every client with audio input ports, in the order the server lists the ports.
std::vector<JackDeviceInfo> list_devices(jack_client_t* client) {
  std::vector<JackDeviceInfo> devices;
  const char** ports = jack_get_ports(client, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput);
  if (ports == nullptr) return devices;
  for (const char** p = ports; *p != nullptr; ++p) {
    const std::string port = *p;
    const size_t colon = port.find(':');
    if (colon == std::string::npos) continue;
    const std::string owner = port.substr(0, colon);
    auto device = std::find_if(devices.begin(), devices.end(), [&](const auto& d) { return d.name == owner; });
    if (device == devices.end()) device = devices.insert(devices.end(), JackDeviceInfo{owner, {}, false});
    device->ports.push_back(port);
    if (jack_port_t* handle = jack_port_by_name(client, *p); handle && (jack_port_flags(handle) & JackPortIsPhysical))
      device->physical = true;
  }
  jack_free(ports);
  return devices;
}

Result<jack_client_t*> open_client(const std::string& name) {
  jack_status_t status{};
  jack_client_t* client = jack_client_open(name.c_str(), JackNoStartServer, &status);
  if (client == nullptr) return err("cannot connect to the JACK server");
  return client;
}

uint16_t clamp_channels(size_t channels) {
  return static_cast<uint16_t>(std::min<size_t>(channels, std::numeric_limits<uint16_t>::max()));
}

class JackOutputStream final : public OutputStream {
 public:
  JackOutputStream(jack_client_t* client, std::vector<std::string> targets, DataCallback<float> data,
                   PlanarCallback planar, StreamErrorCallback error)
      : client_(client),
        targets_(std::move(targets)),
        data_(std::move(data)),
        planar_(std::move(planar)),
        error_(std::move(error)),
        interleaved_(planar_ ? 0 : targets_.size() * kMaxFrames, 0.0f),
        port_buffers_(targets_.size(), nullptr) {}

  ~JackOutputStream() override {
    stop_watch();
    if (server_gone_.load()) {
      // The client of a server that went away is never closed: once anything in the process has tried to open
      // a client since, libjack has freed it, and closing it would crash the program on its way out.
      while (!shutdown_done_.load()) std::this_thread::yield();  // the callback's last lines still use us
      return;
    }
    if (active_) jack_deactivate(client_);
    jack_client_close(client_);
  }

  Status start() {
    for (size_t c = 0; c < targets_.size(); ++c) {
      const std::string name = "out_" + std::to_string(c + 1);
      jack_port_t* port = jack_port_register(client_, name.c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
      if (port == nullptr) return err("cannot register JACK port " + name);
      ports_.push_back(port);
    }
    jack_set_thread_init_callback(client_, &JackOutputStream::on_thread_start, nullptr);
    jack_set_process_callback(client_, &JackOutputStream::on_process, this);
    jack_on_info_shutdown(client_, &JackOutputStream::on_shutdown, this);
    GW_TRY(auto thread, spawn_thread({.name = "gigwarden-jack-watch"}, [this] { watch(); }));
    watcher_.emplace(std::move(thread));
    return {};
  }

  Status play() override {
    if (server_gone_.load()) return err(gone_text());
    if (active_) return {};
    // Our blocks are heard after the device port's playback latency; known before the first block is asked for.
    jack_latency_range_t range{};
    if (jack_port_t* target = jack_port_by_name(client_, targets_.front().c_str()))
      jack_port_get_latency_range(target, JackPlaybackLatency, &range);
    const jack_nframes_t rate = std::max<jack_nframes_t>(jack_get_sample_rate(client_), 1);
    latency_ns_.store(int64_t(range.max) * 1'000'000'000LL / rate);
    rate_hz_.store(rate);

    // Ports connect only once the client is active; until they are, blocks would go nowhere, so the data
    // callback is not asked for any (nothing it plays is lost, and the play position does not move).
    connected_cycles_.store(-1);
    if (jack_activate(client_) != 0) return err("cannot activate the JACK client");
    active_ = true;
    for (size_t c = 0; c < ports_.size(); ++c) {
      const int result = jack_connect(client_, jack_port_name(ports_[c]), targets_[c].c_str());
      if (result != 0 && result != EEXIST) {
        jack_deactivate(client_);
        active_ = false;
        return err("cannot connect to JACK port " + targets_[c]);
      }
    }
    connected_cycles_.store(0);
    return {};
  }

  Status pause() override {
    if (server_gone_.load()) return err(gone_text());
    if (!active_) return {};
    if (jack_deactivate(client_) != 0) return err("cannot deactivate the JACK client");
    active_ = false;
    return {};
  }

 private:
  // Before the process thread's first cycle: named, so that it is told apart from the thread that opened it.
  static void on_thread_start(void*) { pthread_setname_np(pthread_self(), "gw-jack"); }

  // JACK's process thread: everything from here to our ports' buffers is checked as real-time code.
  static int on_process(jack_nframes_t frames, void* self) GW_REALTIME {
    static_cast<JackOutputStream*>(self)->process(frames);
    return 0;
  }

  void process(jack_nframes_t frames) GW_REALTIME {
    const size_t channels = ports_.size();
    // A cycle that began before the connections were made may still run on the graph without them.
    const int connected = connected_cycles_.load(std::memory_order_acquire);
    if (connected < 1) {
      if (connected == 0) connected_cycles_.store(1, std::memory_order_release);
      for (jack_port_t* port : ports_)
        std::fill_n(static_cast<float*>(jack_port_get_buffer(port, frames)), frames, 0.0f);
      return;
    }
    if (frames > kMaxFrames) {
      for (jack_port_t* port : ports_)
        std::fill_n(static_cast<float*>(jack_port_get_buffer(port, frames)), frames, 0.0f);
      return;
    }
    const clock::Instant began = cycle_began(frames);
    const StreamTiming timing{began, began + std::chrono::nanoseconds(latency_ns_.load(std::memory_order_relaxed)),
                              true};
    if (planar_) {
      for (size_t c = 0; c < channels; ++c)
        port_buffers_[c] = static_cast<float*>(jack_port_get_buffer(ports_[c], frames));
      planar_(std::span<float* const>(port_buffers_), frames, timing);
      return;
    }
    const std::span<float> block(interleaved_.data(), size_t(frames) * channels);
    data_(block, timing);
    for (size_t c = 0; c < channels; ++c) {
      auto* out = static_cast<float*>(jack_port_get_buffer(ports_[c], frames));
      for (jack_nframes_t i = 0; i < frames; ++i) out[i] = block[i * channels + c];
    }
  }

  clock::Instant cycle_began(jack_nframes_t frames) GW_REALTIME {
    CycleReading reading;
    float period = 0;
    // Our clock on both sides of the server's: a call held up between two readings does not shift the date.
    const clock::Instant before = clock::now();
    reading.server_now_us = jack_get_time();
    const clock::Instant now = before + (clock::now() - before) / 2;
    reading.read = jack_get_cycle_times(client_, &reading.frame, &reading.start_us, &reading.next_us, &period) == 0;
    return dating_.date(now, reading, frames, rate_hz_.load(std::memory_order_relaxed));
  }

  // On one of JACK's threads: note the reason and leave; the watcher reports it.
  static void on_shutdown(jack_status_t, const char* reason, void* self) {
    auto& stream = *static_cast<JackOutputStream*>(self);
    if (reason != nullptr) std::strncpy(stream.reason_, reason, sizeof stream.reason_ - 1);
    stream.server_gone_.store(true);
    // Taking the lock after setting the flag: the watcher is either before its check or asleep, never between.
    { std::lock_guard lock(stream.watch_mutex_); }
    stream.watch_wake_.notify_all();
    stream.shutdown_done_.store(true);
  }

  std::string gone_text() const {
    std::string text = "the JACK server went away; the output stream was closed";
    if (reason_[0] != '\0') text += std::string(" (") + reason_ + ")";
    return text;
  }

  // Sleeps until the shutdown callback or the owner wakes it; an idle engine pays nothing for the watch.
  void watch() {
    std::unique_lock lock(watch_mutex_);
    watch_wake_.wait(lock, [&] { return stop_watching_ || server_gone_.load(); });
    if (stop_watching_) return;
    lock.unlock();
    if (error_) error_(StreamError{gone_text()});
  }

  void stop_watch() {
    if (!watcher_) return;
    {
      std::lock_guard lock(watch_mutex_);
      stop_watching_ = true;
    }
    watch_wake_.notify_all();
    (void)watcher_->join();
  }

  jack_client_t* client_;
  const std::vector<std::string> targets_;
  DataCallback<float> data_;
  PlanarCallback planar_;  // when given, the ports are filled in place and `data_` is not used
  StreamErrorCallback error_;
  std::vector<float> interleaved_;
  std::vector<float*> port_buffers_;  // this cycle's, for the planar callback
  std::vector<jack_port_t*> ports_;
  bool active_ = false;  // owner's thread only
  std::atomic<int64_t> latency_ns_{0};
  std::atomic<jack_nframes_t> rate_hz_{48000};
  std::atomic<int> connected_cycles_{-1};  // -1: connecting; 0: connected; 1: a whole cycle ran since
  CycleDating dating_;                     // the process thread's
  std::atomic<bool> server_gone_{false};
  std::atomic<bool> shutdown_done_{false};
  char reason_[256] = {};
  std::mutex watch_mutex_;
  std::condition_variable watch_wake_;
  bool stop_watching_ = false;
  std::optional<Thread<void>> watcher_;
};

class JackDevice final : public Device {
 public:
  JackDevice(JackDeviceInfo info, uint32_t sample_rate, JackHostOptions options)
      : info_(std::move(info)), sample_rate_(sample_rate), options_(std::move(options)) {}

  Result<std::string> name() const override { return info_.name; }

  Result<OutputConfig> default_output_config() override {
    return OutputConfig{clamp_channels(info_.ports.size()), sample_rate_, SampleFormat::F32};
  }

  Result<std::vector<SupportedOutputRange>> supported_output_configs() override {
    return std::vector<SupportedOutputRange>{
        {clamp_channels(info_.ports.size()), sample_rate_, sample_rate_, SampleFormat::F32}};
  }

  bool takes_planar_float() const override { return true; }

  Result<std::unique_ptr<OutputStream>> build_output_stream(const StreamRequest& request, OutputDataCallback data,
                                                            StreamErrorCallback error) override {
    auto* f32 = std::get_if<DataCallback<float>>(&data);
    auto* planar = std::get_if<PlanarCallback>(&data);
    if (f32 == nullptr && planar == nullptr)
      return err("unsupported sample format " + std::string(sample_format_name(callback_format(data))));
    if (f32 ? !*f32 : !*planar) return err("output stream needs a data callback");
    if (request.channels == 0) return err("output stream needs at least one channel");

    GW_TRY(jack_client_t * client, open_client(options_.client_name));
    auto close_on_failure = [client](Error e) -> Result<std::unique_ptr<OutputStream>> {
      jack_client_close(client);
      return e;
    };
    // The device as it is now: ports come and go with their clients.
    const auto devices = list_devices(client);
    const auto device =
        std::find_if(devices.begin(), devices.end(), [&](const auto& d) { return d.name == info_.name; });
    if (device == devices.end()) return close_on_failure(err("audio device is no longer available: " + info_.name));
    if (device->ports.size() < request.channels)
      return close_on_failure(err("JACK device " + info_.name + " has " + std::to_string(device->ports.size()) +
                                  " input ports, not " + std::to_string(request.channels)));
    const jack_nframes_t rate = jack_get_sample_rate(client);
    if (rate != request.sample_rate)
      return close_on_failure(err("the JACK server runs at " + std::to_string(rate) + " Hz, not " +
                                  std::to_string(request.sample_rate) + " Hz"));

    std::vector<std::string> targets(device->ports.begin(), device->ports.begin() + request.channels);
    auto stream = std::make_unique<JackOutputStream>(client, std::move(targets), f32 ? std::move(*f32) : nullptr,
                                                     planar ? std::move(*planar) : nullptr, std::move(error));
    // From here the stream owns the client.
    GW_TRY_STATUS(stream->start());
    return std::unique_ptr<OutputStream>(std::move(stream));
  }

 private:
  JackDeviceInfo info_;
  uint32_t sample_rate_;
  JackHostOptions options_;
};

class JackHost final : public Host {
 public:
  JackHost(HostId id, jack_client_t* client, JackHostOptions options)
      : id_(std::move(id)), client_(client), options_(std::move(options)) {}
  ~JackHost() override { jack_client_close(client_); }

  const HostId& id() const override { return id_; }

  // The first device with physical ports, as a sound card would be.
  std::unique_ptr<Device> default_output_device() override {
    for (auto& d : list_devices(client_))
      if (d.physical) return std::make_unique<JackDevice>(std::move(d), jack_get_sample_rate(client_), options_);
    return nullptr;
  }

  Result<std::vector<std::unique_ptr<Device>>> output_devices() override {
    std::vector<std::unique_ptr<Device>> out;
    for (auto& d : list_devices(client_))
      out.push_back(std::make_unique<JackDevice>(std::move(d), jack_get_sample_rate(client_), options_));
    return out;
  }

 private:
  HostId id_;
  jack_client_t* client_;
  JackHostOptions options_;
};

}  // namespace

Result<std::unique_ptr<Host>> open_jack_host(HostId id, const JackHostOptions& options) {
  GW_TRY(jack_client_t * client, open_client(options.client_name + "-devices"));
  return std::unique_ptr<Host>(std::make_unique<JackHost>(std::move(id), client, options));
}

}  // namespace gw::audio::devices::detail
