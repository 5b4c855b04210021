/*
 * Simulates a device layer from scripted hosts, so that tests can run audio code without hardware
 * and pull samples by hand. The layer, host handles and device handles share one FakeState, and
 * handles look up their script entry anew on each use, so edits reach handles already given out.
 * Building a stream records it in the state and returns an owner that closes it on destruction,
 * while tests keep access to the record. FakeState and each stream have separate mutexes, and the
 * code here does not hold both at once.
 */
#include "audio/devices/fake_layer.h"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <vector>

namespace gw::audio::devices {

// Shared by pointer with the handles, so it outlives the layer for as long as one of them remains.
// The fields are guarded by mutex.
struct FakeState {
  mutable std::mutex mutex;
  // Notified when a build starts hanging, when hangs are released and when the layer closes;
  // waiters recheck their own condition.
  mutable std::condition_variable changed;
  std::vector<FakeHost> hosts;
  std::chrono::nanoseconds latency{0};
  // Closed streams stay in the list, so a test can still inspect them. The streams refer back
  // through a weak pointer, which avoids an ownership cycle.
  std::vector<std::shared_ptr<FakeStream>> streams;
  uint64_t builds_started = 0;
  uint64_t hosts_opened = 0;
  size_t live_hosts = 0;
  size_t hanging = 0;
  uint64_t release_generation = 0;
  bool closed = false;

  // Both under `mutex`.
  const FakeHost* find_host(const std::string& name) const {
    // Names are expected to be unique: with duplicates the first host answers for both.
    for (const auto& h : hosts)
      if (h.id.name == name) return &h;
    return nullptr;
  }
  // The pointer leads into hosts and holds only while the mutex is held, since an edit can
  // reallocate or replace the vectors.
  const FakeDevice* find_device(const std::string& host, size_t index) const {
    const FakeHost* h = find_host(host);
    if (h == nullptr || index >= h->devices.size()) return nullptr;
    return &h->devices[index];
  }
};

// Describes a device with a single fixed format: one range whose lowest and highest rates are
// equal, and a default configuration that agrees with it.
FakeDevice fake_device(std::string name, uint16_t channels, uint32_t sample_rate) {
  FakeDevice d;
  d.name = std::move(name);
  d.supported = {{channels, sample_rate, sample_rate, SampleFormat::F32}};
  d.default_config = OutputConfig{channels, sample_rate, SampleFormat::F32};
  return d;
}

// ---- streams ----

FakeStream::FakeStream(std::shared_ptr<FakeState> layer, uint64_t serial, std::string host, size_t index,
                       std::string device, StreamRequest request, OutputDataCallback data, StreamErrorCallback error)
    : layer_(std::move(layer)),
      serial_(serial),
      host_(std::move(host)),
      index_(index),
      device_(std::move(device)),
      request_(request),
      data_(std::move(data)),
      error_(std::move(error)) {}

FakeStream::State FakeStream::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

uint64_t FakeStream::frames_pulled() const {
  std::lock_guard lock(mutex_);
  return frames_pulled_;
}

// Plays the part of the device asking for samples: runs the data callback on the calling thread
// and returns what it wrote. The callback runs under mutex_, so it must not call back into the
// same stream, or it would deadlock.
template <class S>
Result<std::vector<S>> FakeStream::pull(size_t frames, std::optional<StreamTiming> timing) {
  if (!timing) {
    std::chrono::nanoseconds latency{0};
    // The latency is read under the layer's lock, which is released before the stream's own is
    // taken. If the state is already gone the latency is zero; with 10 ms set, the second time
    // point lies 10 ms after the first.
    if (auto layer = layer_.lock()) {
      std::lock_guard lock(layer->mutex);
      latency = layer->latency;
    }
    const auto now = clock::now();
    timing = StreamTiming{now, now + latency};
  }
  std::lock_guard lock(mutex_);
  if (state_ != State::Playing) return err("fake stream is not playing");
  if constexpr (std::is_same_v<S, float>) {
    // Only a float pull can reach a planar callback; other sample types fall through to the format
    // error below.
    if (auto* planar = std::get_if<PlanarCallback>(&data_)) {
      // Pulled as the device takes it, handed over interleaved.
      std::vector<std::vector<float>> channels(request_.channels, std::vector<float>(frames, 0.0f));
      // These point into the inner vectors, which are not resized while the callback uses them.
      std::vector<float*> pointers;
      for (auto& c : channels) pointers.push_back(c.data());
      (*planar)(std::span<float* const>(pointers), frames, *timing);
      frames_pulled_ += frames;
      std::vector<float> buffer(frames * request_.channels);
      for (size_t i = 0; i < frames; ++i) {
        // With two channels, frame 2 of channel 1 lands at 2 * 2 + 1 = 5.
        for (size_t c = 0; c < channels.size(); ++c) buffer[i * channels.size() + c] = channels[c][i];
      }
      return buffer;
    }
  }
  // There is no conversion: the sample type asked for must be the one the stream was built with. A
  // mismatch fails before frames are counted.
  auto* callback = std::get_if<DataCallback<S>>(&data_);
  if (callback == nullptr)
    return err("fake stream format is " + std::string(sample_format_name(callback_format(data_))));
  // Samples that the callback does not write stay zero.
  std::vector<S> buffer(frames * request_.channels, S{});
  (*callback)(std::span<S>(buffer), *timing);
  frames_pulled_ += frames;
  return buffer;
}

// The template's body is visible only in this source file, so callers elsewhere can link just the
// sample types instantiated here.
template Result<std::vector<float>> FakeStream::pull<float>(size_t, std::optional<StreamTiming>);
template Result<std::vector<int16_t>> FakeStream::pull<int16_t>(size_t, std::optional<StreamTiming>);
template Result<std::vector<uint16_t>> FakeStream::pull<uint16_t>(size_t, std::optional<StreamTiming>);

// Delivers the error without changing the state, so a playing stream goes on playing. The callback
// runs under mutex_ and must not call back into this stream.
void FakeStream::fail(const std::string& text) {
  std::lock_guard lock(mutex_);
  if (state_ == State::Closed || !error_) return;
  error_(StreamError{text});
}

Status FakeStream::play() {
  std::optional<std::string> failure;
  // The play error is read from the current script, so it can be set after the stream was built.
  // If the device has since been removed, no failure is simulated.
  if (auto layer = layer_.lock()) {
    std::lock_guard lock(layer->mutex);
    if (const FakeDevice* d = layer->find_device(host_, index_)) failure = d->play_error;
  }
  std::lock_guard lock(mutex_);
  // Being closed takes precedence over a scripted play error.
  if (state_ == State::Closed) return err("fake stream is closed");
  if (failure) return err(*failure);
  state_ = State::Playing;
  return {};
}

Status FakeStream::pause() {
  std::lock_guard lock(mutex_);
  if (state_ == State::Closed) return err("fake stream is closed");
  state_ = State::Paused;
  return {};
}

void FakeStream::close() {
  // Waits for a pull or fail in progress, so once close returns no callback is running, and the
  // Closed state stops later ones.
  std::lock_guard lock(mutex_);
  state_ = State::Closed;
  // Dropping the callbacks here releases what they own on the closing thread, as real streams do.
  data_ = DataCallback<float>{};
  error_ = nullptr;
}

namespace {

// The side handed to the code under test. Destroying it closes the stream, while the FakeStream
// itself lives on in the state's list.
class FakeOutputStream final : public OutputStream {
 public:
  explicit FakeOutputStream(std::shared_ptr<FakeStream> stream) : stream_(std::move(stream)) {}
  ~FakeOutputStream() override { stream_->close(); }
  Status play() override { return stream_->play(); }
  Status pause() override { return stream_->pause(); }

 private:
  std::shared_ptr<FakeStream> stream_;
};

// ---- devices and hosts ----

class FakeDeviceHandle final : public Device {
 public:
  // Stores a position instead of a pointer. After an edit the handle stands for whatever device is
  // then at that index, or reports that the device is gone.
  FakeDeviceHandle(std::shared_ptr<FakeState> state, std::string host, size_t index)
      : state_(std::move(state)), host_(std::move(host)), index_(index) {}

  Result<std::string> name() const override {
    std::lock_guard lock(state_->mutex);
    GW_TRY(const FakeDevice* d, find());
    if (d->name_error) return err(*d->name_error);
    return d->name;
  }

  Result<OutputConfig> default_output_config() override {
    std::lock_guard lock(state_->mutex);
    GW_TRY(const FakeDevice* d, find());
    if (d->default_error) return err(*d->default_error);
    if (!d->default_config) return err("no default output configuration");
    return *d->default_config;
  }

  Result<std::vector<SupportedOutputRange>> supported_output_configs() override {
    std::lock_guard lock(state_->mutex);
    GW_TRY(const FakeDevice* d, find());
    if (d->supported_error) return err(*d->supported_error);
    return d->supported;
  }

  bool takes_planar_float() const override {
    std::lock_guard lock(state_->mutex);
    const FakeDevice* d = state_->find_device(host_, index_);
    return d != nullptr && d->planar;
  }

  Result<std::unique_ptr<OutputStream>> build_output_stream(const StreamRequest& request, OutputDataCallback data,
                                                            StreamErrorCallback error) override {
    // A unique_lock is needed because the wait below must release the mutex; otherwise no other
    // thread could release the hang.
    std::unique_lock lock(state_->mutex);
    // Counted before anything can fail, so failed and hanging builds are included.
    ++state_->builds_started;
    GW_TRY(const FakeDevice* d, find());
    if (d->hang_on_build) {
      // Remembering the generation means that only a later release counts. If it is 4 here, the
      // wait ends when release_hangs makes it 5; releases made earlier have no effect.
      const uint64_t generation = state_->release_generation;
      ++state_->hanging;
      // Wakes wait_for_hanging, which watches the count just raised.
      state_->changed.notify_all();
      state_->changed.wait(lock, [&] { return state_->closed || state_->release_generation != generation; });
      --state_->hanging;
      if (state_->closed) return err("fake device layer closed");
      // The script may have been replaced during the wait, which would leave d dangling, so the
      // device is looked up again.
      GW_TRY(const FakeDevice* again, find());
      d = again;
    }
    if (d->build_error) return err(*d->build_error);
    if (request.channels == 0) return err("fake stream needs at least one channel");
    // Serials start at 1 and follow build order, as streams are not removed from the list. A
    // failed build uses none.
    auto stream = std::make_shared<FakeStream>(state_, state_->streams.size() + 1, host_, index_, d->name, request,
                                               std::move(data), std::move(error));
    state_->streams.push_back(stream);
    return std::unique_ptr<OutputStream>(std::make_unique<FakeOutputStream>(std::move(stream)));
  }

 private:
  // The caller must hold the state's mutex and finish with the pointer before releasing it.
  Result<const FakeDevice*> find() const {
    const FakeDevice* d = state_->find_device(host_, index_);
    if (d == nullptr) return err("fake device is gone");
    return d;
  }

  std::shared_ptr<FakeState> state_;
  std::string host_;
  size_t index_;
};

class FakeHostHandle final : public Host {
 public:
  // Counts the host as opened and live; the destructor takes back only the live count, which lets
  // a test detect a host that is still held.
  FakeHostHandle(std::shared_ptr<FakeState> state, HostId id) : state_(std::move(state)), id_(std::move(id)) {
    std::lock_guard lock(state_->mutex);
    ++state_->hosts_opened;
    ++state_->live_hosts;
  }
  ~FakeHostHandle() override {
    std::lock_guard lock(state_->mutex);
    --state_->live_hosts;
  }

  const HostId& id() const override { return id_; }

  std::unique_ptr<Device> default_output_device() override {
    std::lock_guard lock(state_->mutex);
    const FakeHost* h = state_->find_host(id_.name);
    if (h == nullptr || !h->default_device) return nullptr;
    std::string host = id_.name, name = *h->default_device;
    // The scripted default may point to another host: "JACK::system" yields the device "system" of
    // host JACK, whichever host was asked. Without a separator the name is sought in this host.
    if (const size_t split = name.find("::"); split != std::string::npos) {
      host = name.substr(0, split);
      name = name.substr(split + 2);
      h = state_->find_host(host);
      if (h == nullptr) return nullptr;
    }
    for (size_t i = 0; i < h->devices.size(); ++i)
      if (h->devices[i].name == name) return std::make_unique<FakeDeviceHandle>(state_, host, i);
    return nullptr;
  }

  Result<std::vector<std::unique_ptr<Device>>> output_devices() override {
    std::lock_guard lock(state_->mutex);
    const FakeHost* h = state_->find_host(id_.name);
    if (h == nullptr) return err("fake host is gone");
    if (h->enumerate_error) return err(*h->enumerate_error);
    std::vector<std::unique_ptr<Device>> out;
    // Devices with scripted errors get handles too; their errors appear only when the matching
    // method is called.
    for (size_t i = 0; i < h->devices.size(); ++i)
      out.push_back(std::make_unique<FakeDeviceHandle>(state_, id_.name, i));
    return out;
  }

 private:
  std::shared_ptr<FakeState> state_;
  HostId id_;
};

}  // namespace

// ---- the layer ----

FakeDeviceLayer::FakeDeviceLayer(std::vector<FakeHost> hosts) : state_(std::make_shared<FakeState>()) {
  state_->hosts = std::move(hosts);
}

FakeDeviceLayer::~FakeDeviceLayer() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  // Ends hanging builds with an error, so that a thread blocked in one does not wait forever once
  // the layer is destroyed.
  state_->closed = true;
  state_->changed.notify_all();
}

void FakeDeviceLayer::set_hosts(std::vector<FakeHost> hosts) {
  std::lock_guard lock(state_->mutex);
  state_->hosts = std::move(hosts);
}

// The change runs under the state's mutex, so it must work on the vector it is given and not call
// the layer or its handles, which would deadlock.
void FakeDeviceLayer::edit(const std::function<void(std::vector<FakeHost>&)>& change) {
  std::lock_guard lock(state_->mutex);
  change(state_->hosts);
}

// Applies to later pulls without explicit timing, on streams already open too.
void FakeDeviceLayer::set_latency(std::chrono::nanoseconds latency) {
  std::lock_guard lock(state_->mutex);
  state_->latency = latency;
}

std::vector<std::shared_ptr<FakeStream>> FakeDeviceLayer::streams() const {
  std::lock_guard lock(state_->mutex);
  return state_->streams;
}

// Works on a copy, so the state's lock is released before each stream's lock is taken. The result
// is a snapshot; a stream may close right after.
std::vector<std::shared_ptr<FakeStream>> FakeDeviceLayer::open_streams() const {
  auto all = streams();
  std::erase_if(all, [](const auto& s) { return s->state() == FakeStream::State::Closed; });
  return all;
}

// Gives the most recently built stream even if it has been closed, or null before the first
// successful build.
std::shared_ptr<FakeStream> FakeDeviceLayer::last_stream() const {
  std::lock_guard lock(state_->mutex);
  return state_->streams.empty() ? nullptr : state_->streams.back();
}

uint64_t FakeDeviceLayer::builds_started() const {
  std::lock_guard lock(state_->mutex);
  return state_->builds_started;
}

uint64_t FakeDeviceLayer::hosts_opened() const {
  std::lock_guard lock(state_->mutex);
  return state_->hosts_opened;
}

size_t FakeDeviceLayer::live_hosts() const {
  std::lock_guard lock(state_->mutex);
  return state_->live_hosts;
}

size_t FakeDeviceLayer::hanging_builds() const {
  std::lock_guard lock(state_->mutex);
  return state_->hanging;
}

// Lets a test wait until n builds are blocked before it goes on. Returns at once if that many
// already hang, and false if the timeout passes first.
bool FakeDeviceLayer::wait_for_hanging(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->hanging >= n; });
}

// Frees the builds hanging now; a build that starts later on a hanging device blocks again.
void FakeDeviceLayer::release_hangs() {
  std::lock_guard lock(state_->mutex);
  ++state_->release_generation;
  state_->changed.notify_all();
}

std::vector<HostId> FakeDeviceLayer::available_hosts() {
  std::lock_guard lock(state_->mutex);
  // The driver host comes first, whatever order the script gave.
  std::vector<HostId> ids;
  // Two passes keep the scripted order within each group.
  for (const auto& h : state_->hosts)
    if (h.id.role == HostRole::Driver) ids.push_back(h.id);
  for (const auto& h : state_->hosts)
    if (h.id.role != HostRole::Driver) ids.push_back(h.id);
  return ids;
}

Result<std::unique_ptr<Host>> FakeDeviceLayer::open_host(HostRole role) {
  HostId id;
  {
    // The lock must end with this block: the FakeHostHandle constructor takes the same mutex and
    // would deadlock. The id is copied out for that reason.
    std::lock_guard lock(state_->mutex);
    const FakeHost* found = nullptr;
    for (const auto& h : state_->hosts)
      if (h.id.role == role && found == nullptr) found = &h;
    if (found == nullptr) return err("fake host unavailable");
    if (found->open_error) return err(*found->open_error);
    id = found->id;
  }
  return std::unique_ptr<Host>(std::make_unique<FakeHostHandle>(state_, std::move(id)));
}

}  // namespace gw::audio::devices
