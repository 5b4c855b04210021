/*
 * Implements the device layer on RtAudio, handing the driver role to libjack when RtAudio was
 * built without ASIO. The layer opens a host by role, a host probes its devices afresh at each
 * request, and a device builds a stream by creating a new RtAudio instance and looking itself up
 * there by name. One wrapper turns RtAudio's failures, whether thrown or reported by callback,
 * into Status values. A stream owns both its RtAudio instance and the data its audio callback
 * reads, and must release them in that order.
 */
#include "audio/devices/rtaudio_layer.h"

#include <alsa/asoundlib.h>
#include <jack/jack.h>

#include <RtAudio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "audio/devices/jack_host.h"
#include "base/realtime.h"

namespace gw::audio::devices {

namespace detail {

// Looks for the reason behind an open failure: the PCM name is cut out between the marker and the
// next ')', and try_open is asked for its error code. In "pcm device (hw:0,0) failed" the name
// runs from 12 up to 18, giving hw:0,0. A text without such a name, or a retry that succeeds,
// leaves the text unchanged.
std::string describe_alsa_open_failure(const std::string& text,
                                       const std::function<int(const std::string&)>& try_open) {
  static constexpr std::string_view kMarker = "pcm device (";
  const size_t start = text.find(kMarker);
  if (start == std::string::npos) return text;
  const size_t name_start = start + kMarker.size();
  const size_t end = text.find(')', name_start);
  if (end == std::string::npos) return text;
  const int code = try_open(text.substr(name_start, end - name_start));
  // Tested before the general case, which would also match, since ALSA's codes are negated errno
  // values.
  if (code == -EBUSY) return "audio device is in use by another application (0x8889000A): " + text;
  if (code < 0) return text + " (" + std::strerror(-code) + ")";
  return text;
}

}  // namespace detail

namespace {

void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}

int alsa_try_open(const std::string& pcm) {
  snd_pcm_t* handle = nullptr;
  // Non-blocking mode makes a busy device answer at once instead of waiting for it to come free. A
  // successful open is closed straight away, so the trial does not hold the device itself.
  const int code = snd_pcm_open(&handle, pcm.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
  if (code == 0) snd_pcm_close(handle);
  return code;
}

// RtAudio reports failures after a stream is open through one plain function shared by every stream; each
// call of ours collects them on its own thread. Reports from an audio thread find no collector and are dropped.
thread_local std::string* t_collected_error = nullptr;

// Warnings are dropped because any collected text makes the surrounding call fail. The first error
// is kept; later ones do not overwrite it.
void collect_rtaudio_error(RtAudioError::Type type, const std::string& text) {
  if (type == RtAudioError::WARNING || type == RtAudioError::DEBUG_WARNING) return;
  if (t_collected_error != nullptr && t_collected_error->empty()) *t_collected_error = text;
}

// Runs library calls and turns both error paths, the callback and exceptions, into one Status.
// Each call installs its own collector and puts the previous one back, so calls can nest: a probe
// that fails inside a larger call leaves the outer one successful. Text already collected wins
// over the exception's.
template <class F>
Status rtaudio_call(F&& call) {
  std::string collected;
  std::string* previous = std::exchange(t_collected_error, &collected);
  try {
    call();
  } catch (const RtAudioError& e) {
    if (collected.empty()) collected = e.getMessage();
  } catch (const std::exception& e) {
    if (collected.empty()) collected = e.what();
  }
  t_collected_error = previous;
  if (!collected.empty()) return err(std::move(collected));
  return {};
}

std::unique_ptr<RtAudio> new_rtaudio(RtAudio::Api api) {
  auto rt = std::make_unique<RtAudio>(api);
  // The switch belongs to the instance, so it has to be set on every new one.
  rt->showWarnings(false);
  return rt;
}

struct ProbedDevice {
  unsigned index = 0;
  RtAudio::DeviceInfo info;
};

// RtAudio can return an entry without throwing and still mark it as not probed, so a successful
// getDeviceInfo alone is not enough.
bool is_output(const RtAudio::DeviceInfo& info) { return info.probed && info.outputChannels > 0; }

// The outer call fails the whole listing, as when the instance cannot be created; the inner one
// loses only the device it was asking about.
Result<std::vector<ProbedDevice>> probe_devices(RtAudio::Api api) {
  std::vector<ProbedDevice> out;
  GW_TRY_STATUS(rtaudio_call([&] {
    auto rt = new_rtaudio(api);
    const unsigned count = rt->getDeviceCount();
    for (unsigned i = 0; i < count; ++i) {
      // A device that cannot be probed (gone meanwhile, busy) is simply not offered.
      ProbedDevice device{i, {}};
      if (rtaudio_call([&] { device.info = rt->getDeviceInfo(i); }).ok()) out.push_back(std::move(device));
    }
  }));
  return out;
}

// Saturates instead of wrapping: a plain cast would turn 65536 channels into 0.
uint16_t clamp_channels(unsigned channels) {
  return static_cast<uint16_t>(std::min<unsigned>(channels, std::numeric_limits<uint16_t>::max()));
}

// What the real-time callback reads; fixed before the stream starts.
struct StreamCore {
  OutputDataCallback data;
  size_t channels = 0;
  // Known only once the stream is open, so it is stored after the callback has been handed this
  // object; 0 until then.
  std::atomic<int64_t> latency_ns{0};
};

// Dates the block from the moment of the call and its playback one latency later. The buffer is
// interleaved, so 512 frames of 2 channels make a span of 1024 samples. Only the two sample types
// that build_output_stream lets through are handled. Returning 0 tells RtAudio to keep the stream
// running.
int on_rtaudio_data(void* output, void*, unsigned int frames, double, RtAudioStreamStatus, void* user) GW_REALTIME {
  auto& core = *static_cast<StreamCore*>(user);
  const auto now = clock::now();
  const StreamTiming timing{now, now + std::chrono::nanoseconds(core.latency_ns.load(std::memory_order_relaxed))};
  const size_t samples = static_cast<size_t>(frames) * core.channels;
  if (auto* f32 = std::get_if<DataCallback<float>>(&core.data)) {
    (*f32)(std::span<float>(static_cast<float*>(output), samples), timing);
  } else if (auto* i16 = std::get_if<DataCallback<int16_t>>(&core.data)) {
    (*i16)(std::span<int16_t>(static_cast<int16_t*>(output), samples), timing);
  }
  return 0;
}

// Takes over a stream that is open but not yet started. The core sits behind a pointer because
// RtAudio keeps its raw address as user data, which must stay the same when ownership moves here.
class RtOutputStream final : public OutputStream {
 public:
  RtOutputStream(std::unique_ptr<RtAudio> rt, std::unique_ptr<StreamCore> core)
      : rt_(std::move(rt)), core_(std::move(core)) {}

  // A destructor has no way to report a failure, so the result is discarded; the wrapper also
  // keeps RtAudio's exceptions from escaping.
  ~RtOutputStream() override {
    (void)rtaudio_call([&] {
      if (rt_->isStreamRunning()) rt_->abortStream();
      if (rt_->isStreamOpen()) rt_->closeStream();
    });
    rt_.reset();  // before the core: the library's threads point into it
    core_.reset();
  }

  Status play() override {
    return rtaudio_call([&] {
      // The check makes a repeated play() succeed without touching the stream; pause() does the
      // same in reverse.
      if (!rt_->isStreamRunning()) rt_->startStream();
    });
  }

  // abort, not stop: stopping first plays out what the device still holds.
  Status pause() override {
    return rtaudio_call([&] {
      if (rt_->isStreamRunning()) rt_->abortStream();
    });
  }

 private:
  std::unique_ptr<RtAudio> rt_;
  std::unique_ptr<StreamCore> core_;
};

// Keeps a copy of the probe result, so name, rates and channels are those seen when the device was
// listed. Only build_output_stream looks at the current devices again.
class RtDevice final : public Device {
 public:
  RtDevice(RtAudio::Api api, RtAudio::DeviceInfo info, const RtAudioLayerOptions& options)
      : api_(api), info_(std::move(info)), options_(options) {}

  Result<std::string> name() const override { return info_.name; }

  Result<OutputConfig> default_output_config() override {
    if (info_.sampleRates.empty()) return err("audio device reports no sample rate: " + info_.name);
    // A preferred rate of 0 means none was given, and the first listed rate stands in: 0 with
    // rates 44100 and 48000 gives 44100.
    const uint32_t rate = info_.preferredSampleRate != 0 ? info_.preferredSampleRate : info_.sampleRates.front();
    return OutputConfig{clamp_channels(info_.outputChannels), rate, SampleFormat::F32};
  }

  // RtAudio converts to the device's own format, so every rate is offered in 32-bit float.
  Result<std::vector<SupportedOutputRange>> supported_output_configs() override {
    std::vector<unsigned> rates = info_.sampleRates;
    // std::unique removes only neighbouring duplicates, so the sort must come first: 48000, 44100,
    // 48000 becomes two single-rate ranges, 44100 and 48000.
    std::sort(rates.begin(), rates.end());
    rates.erase(std::unique(rates.begin(), rates.end()), rates.end());
    std::vector<SupportedOutputRange> out;
    for (unsigned rate : rates) out.push_back({clamp_channels(info_.outputChannels), rate, rate, SampleFormat::F32});
    return out;
  }

  // RtAudio 5.2 tells a running stream's failures to no one but stderr, so the error callback is never called.
  Result<std::unique_ptr<OutputStream>> build_output_stream(const StreamRequest& request, OutputDataCallback data,
                                                            StreamErrorCallback) override {
    // Checked apart from the sample format, which does not say how the samples are laid out.
    if (std::holds_alternative<PlanarCallback>(data)) return err("this output takes interleaved samples only");
    RtAudioFormat format = 0;
    switch (callback_format(data)) {
      case SampleFormat::F32:
        format = RTAUDIO_FLOAT32;
        break;
      case SampleFormat::I16:
        format = RTAUDIO_SINT16;
        break;
      default:
        return err("unsupported sample format " + std::string(sample_format_name(callback_format(data))));
    }
    // The variant can hold a callback type with nothing callable in it; that is caught here rather
    // than on the audio thread.
    const bool has_callback = std::visit([](const auto& f) { return static_cast<bool>(f); }, data);
    if (!has_callback) return err("output stream needs a data callback");

    auto core = std::make_unique<StreamCore>();
    core->data = std::move(data);
    core->channels = request.channels;

    // Declared after `core`, so that on a failed open the RtAudio instance is destroyed first,
    // while the data it was given still exists.
    std::unique_ptr<RtAudio> rt;
    Status opened = rtaudio_call([&] {
      rt = new_rtaudio(api_);
      // Indexes shift as devices come and go; the name is what identifies the device.
      std::optional<unsigned> index;
      const unsigned count = rt->getDeviceCount();
      for (unsigned i = 0; i < count && !index; ++i) {
        RtAudio::DeviceInfo info;
        // The nested call lets the search pass over a device that cannot be probed. If two devices
        // share a name, the first one is taken.
        if (rtaudio_call([&] { info = rt->getDeviceInfo(i); }).ok() && info.name == info_.name) index = i;
      }
      // Thrown because the lambda returns nothing; the wrapper turns it into the same kind of
      // failure as the library's own.
      if (!index)
        throw RtAudioError("audio device is no longer available: " + info_.name, RtAudioError::INVALID_DEVICE);
      RtAudio::StreamParameters params;
      params.deviceId = *index;
      params.nChannels = request.channels;
      params.firstChannel = 0;
      RtAudio::StreamOptions stream_options;
      stream_options.streamName = options_.client_name;
      // openStream may overwrite this with the size actually used, so it gets a local copy.
      unsigned int buffer_frames = options_.buffer_frames;
      rt->openStream(&params, nullptr, format, request.sample_rate, &buffer_frames, &on_rtaudio_data, core.get(),
                     &stream_options, &collect_rtaudio_error);
      const long latency_frames = rt->getStreamLatency();
      const unsigned rate = std::max(rt->getStreamSampleRate(), 1u);
      // Frames become nanoseconds in 64-bit arithmetic: 480 frames at 48000 Hz give 10,000,000 ns.
      // A negative latency counts as 0, and the rate is at least 1 to avoid dividing by zero.
      core->latency_ns.store(static_cast<int64_t>(std::max(latency_frames, 0L)) * 1'000'000'000LL / rate);
    });
    if (!opened.ok()) {
      // Only for ALSA is the PCM tried once more to learn the reason; other failures keep their
      // text.
      if (api_ == RtAudio::LINUX_ALSA)
        return err(detail::describe_alsa_open_failure(opened.error_text(), alsa_try_open));
      return std::move(opened).error();
    }
    return std::unique_ptr<OutputStream>(std::make_unique<RtOutputStream>(std::move(rt), std::move(core)));
  }

 private:
  RtAudio::Api api_;
  RtAudio::DeviceInfo info_;
  RtAudioLayerOptions options_;
};

// Where the system host has no default output device of its own, the device that stands in for it.
using DefaultFallback = std::function<std::unique_ptr<Device>()>;

class RtHost final : public Host {
 public:
  RtHost(RtAudio::Api api, HostId id, const RtAudioLayerOptions& options, DefaultFallback fallback = nullptr)
      : api_(api), id_(std::move(id)), options_(options), fallback_(std::move(fallback)) {}

  const HostId& id() const override { return id_; }

  // A failed probe looks the same as having no default device: both give null.
  std::unique_ptr<Device> default_output_device() override {
    auto devices = probe_devices(api_);
    if (!devices.ok()) return nullptr;
    for (auto& d : *devices)
      if (is_output(d.info) && d.info.isDefaultOutput)
        return std::make_unique<RtDevice>(api_, std::move(d.info), options_);
    return nullptr;
  }

  // May return a device of another host, unlike default_output_device(), which keeps to this
  // host's own. Null when neither has one.
  std::unique_ptr<Device> default_route_device() override {
    if (auto device = default_output_device()) return device;
    return fallback_ ? fallback_() : nullptr;
  }

  Result<std::vector<std::unique_ptr<Device>>> output_devices() override {
    GW_TRY(auto devices, probe_devices(api_));
    std::vector<std::unique_ptr<Device>> out;
    for (auto& d : devices)
      if (is_output(d.info)) out.push_back(std::make_unique<RtDevice>(api_, std::move(d.info), options_));
    return out;
  }

 private:
  RtAudio::Api api_;
  HostId id_;
  RtAudioLayerOptions options_;
  DefaultFallback fallback_;
};

// A host served by RtAudio, or (JACK) by libjack directly.
struct HostEntry {
  std::optional<RtAudio::Api> api;
  HostId id;
};

// A driver host is always listed, ASIO or else JACK, while the system host is absent if RtAudio
// has neither WASAPI nor ALSA. No server is contacted here, so a listed JACK host can still fail
// to open.
std::vector<HostEntry> compiled_hosts() {
  std::vector<RtAudio::Api> compiled;
  RtAudio::getCompiledApi(compiled);
  const auto has = [&](RtAudio::Api api) { return std::find(compiled.begin(), compiled.end(), api) != compiled.end(); };
  std::vector<HostEntry> hosts;
  if (has(RtAudio::WINDOWS_ASIO))
    hosts.push_back({RtAudio::WINDOWS_ASIO, {HostRole::Driver, "ASIO"}});
  else
    hosts.push_back({std::nullopt, {HostRole::Driver, "JACK"}});
  if (has(RtAudio::WINDOWS_WASAPI))
    hosts.push_back({RtAudio::WINDOWS_WASAPI, {HostRole::System, "WASAPI"}});
  else if (has(RtAudio::LINUX_ALSA))
    hosts.push_back({RtAudio::LINUX_ALSA, {HostRole::System, "ALSA"}});
  return hosts;
}

void quiet_jack(const char*) {}

class RtAudioLayer final : public DeviceLayer {
 public:
  explicit RtAudioLayer(RtAudioLayerOptions options) : options_(std::move(options)), hosts_(compiled_hosts()) {
    // Both libraries print their own complaints (no card, no server) to stderr; the layer reports failures itself.
    static std::once_flag quiet;
    // These handlers are process-wide, so setting them once serves however many layers are made.
    std::call_once(quiet, [] {
      snd_lib_error_set_handler(&quiet_alsa);
      jack_set_error_function(&quiet_jack);
      jack_set_info_function(&quiet_jack);
    });
  }

  std::vector<HostId> available_hosts() override {
    std::vector<HostId> ids;
    for (const auto& h : hosts_) ids.push_back(h.id);
    return ids;
  }

  Result<std::unique_ptr<Host>> open_host(HostRole role) override {
    for (const auto& h : hosts_) {
      if (h.id.role != role) continue;
      if (!h.api) return detail::open_jack_host(h.id, {options_.client_name});
      return std::unique_ptr<Host>(std::make_unique<RtHost>(*h.api, h.id, options_, system_fallback(role)));
    }
    // Reached when no entry has the role, such as System in a build with neither system API.
    return err("audio host unavailable");
  }

 private:
  // A machine that plays through a JACK server alone (ALSA without a default device) has JACK's first
  // device with physical ports as its default output, so a route without a device still plays.
  DefaultFallback system_fallback(HostRole role) const {
    if (role != HostRole::System) return nullptr;
    for (const auto& h : hosts_) {
      if (h.id.role != HostRole::Driver || h.api) continue;
      // Captures copies rather than `this`, so the fallback does not depend on the layer's
      // lifetime. JACK is contacted only when the fallback runs, so opening the system host needs
      // no server. The temporary JACK host closes its client on return; the device carries its own
      // copies of what it needs.
      return [id = h.id, client = options_.client_name]() -> std::unique_ptr<Device> {
        auto jack = detail::open_jack_host(id, {client});
        return jack.ok() ? (*jack)->default_output_device() : nullptr;
      };
    }
    return nullptr;
  }

  RtAudioLayerOptions options_;
  std::vector<HostEntry> hosts_;
};

}  // namespace

std::unique_ptr<DeviceLayer> make_rtaudio_layer(RtAudioLayerOptions options) {
  return std::make_unique<RtAudioLayer>(std::move(options));
}

}  // namespace gw::audio::devices
