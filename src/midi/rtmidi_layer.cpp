#include "midi/rtmidi_layer.h"

#include <jack/jack.h>
#include <unistd.h>

#include <RtMidi.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <chrono>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

namespace gw::midi {

namespace {

using Clock = std::chrono::steady_clock;

// RtMidi's JACK queue holds at most this many bytes of one message; a larger one would be dropped unseen.
constexpr std::size_t kJackLargestMessage = 16379;
// A JACK MIDI port carries about 32 KiB per cycle, each event with a header of its own. Sends stay well
// within that even when the server runs a few cycles late and RtMidi moves several windows' worth at once.
constexpr std::size_t kJackBytesPerWindow = 4096;
constexpr std::size_t kJackEventOverhead = 16;

void quiet_jack(const char*) {}

// RtMidi reports through a callback once one is set (and throws or prints otherwise). Each call clears it
// and reads what the call left.
struct Collector {
  std::optional<std::string> error;
  std::optional<std::string> warning;
  RtMidiError::Type type = RtMidiError::UNSPECIFIED;

  void clear() {
    error.reset();
    warning.reset();
  }
  static void report(RtMidiError::Type type, const std::string& text, void* user) {
    auto* self = static_cast<Collector*>(user);
    if (type == RtMidiError::WARNING || type == RtMidiError::DEBUG_WARNING) {
      if (!self->warning) self->warning = text;
    } else if (!self->error) {
      self->error = text;
      self->type = type;
    }
  }
};

// A JACK client without ports that learns when the server goes away. It also tells whether a server runs
// at all, before RtMidi is asked (which would print its own complaint when none does).
class JackWatch {
 public:
  static std::shared_ptr<JackWatch> open(const std::string& name) {
    jack_status_t status{};
    jack_client_t* client = jack_client_open(name.c_str(), JackNoStartServer, &status);
    if (client == nullptr) return nullptr;
    auto watch = std::shared_ptr<JackWatch>(new JackWatch(client));
    jack_on_shutdown(client, &JackWatch::on_shutdown, watch.get());
    const double rate = jack_get_sample_rate(client);
    const double frames = jack_get_buffer_size(client);
    if (rate > 0 && frames > 0) {
      watch->period_ = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(frames / rate));
    }
    if (jack_activate(client) != 0) return nullptr;
    return watch;
  }
  ~JackWatch() { jack_client_close(client_); }

  bool gone() const { return gone_.load(std::memory_order_acquire); }
  Clock::duration period() const { return period_; }

 private:
  explicit JackWatch(jack_client_t* client) : client_(client) {}
  static void on_shutdown(void* self) { static_cast<JackWatch*>(self)->gone_.store(true, std::memory_order_release); }

  jack_client_t* client_;
  std::atomic<bool> gone_{false};
  Clock::duration period_ = std::chrono::milliseconds(10);
};

// A port of one of our own clients (JACK renames a second "tennowick-out" to "tennowick-out-01").
bool is_own_port(std::string_view name, const RtMidiLayerOptions& options) {
  for (std::string_view client : {std::string_view(options.output_client), std::string_view(options.input_client)}) {
    if (!name.starts_with(client)) continue;
    std::string_view rest = name.substr(client.size());
    if (rest.starts_with('-')) {
      std::size_t digits = 1;
      while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits]))) ++digits;
      if (digits > 1) rest = rest.substr(digits);
    }
    if (rest.starts_with(':')) return true;
  }
  return false;
}

// One listed port: which RtMidi object lists it and at which position.
struct Entry {
  std::size_t api = 0;  // index into the listing's objects
  unsigned index = 0;
};

template <class Rt>
struct Listed {
  std::unique_ptr<Rt> rt;
  std::unique_ptr<Collector> collector;
  std::shared_ptr<JackWatch> watch;  // JACK only
};

template <class Rt>
std::optional<Listed<Rt>> make_rt(RtMidi::Api api, const std::string& client, std::shared_ptr<JackWatch> watch) {
  Listed<Rt> listed;
  try {
    listed.rt = std::make_unique<Rt>(api, client);
  } catch (const RtMidiError&) {
    return std::nullopt;
  }
  listed.collector = std::make_unique<Collector>();
  listed.rt->setErrorCallback(&Collector::report, listed.collector.get());
  listed.watch = std::move(watch);
  return listed;
}

class RtLayer;

template <class Rt, class Connection, class... OpenArgs>
class RtListing : public PortListing<Connection, OpenArgs...> {
 public:
  RtListing(std::shared_ptr<RtLayer> layer, std::vector<Listed<Rt>> objects, const RtMidiLayerOptions& options)
      : layer_(std::move(layer)), objects_(std::move(objects)) {
    for (std::size_t api = 0; api < objects_.size(); ++api) {
      auto& rt = *objects_[api].rt;
      const unsigned count = rt.getPortCount();
      for (unsigned i = 0; i < count; ++i) {
        std::string name = rt.getPortName(i);
        if (name.empty() || is_own_port(name, options)) continue;
        entries_.push_back({api, i});
        names_.push_back(std::move(name));
      }
      objects_[api].collector->clear();
    }
  }
  const std::vector<std::string>& names() const override { return names_; }

 protected:
  // Opens the listed port on the object that listed it, which the connection then owns.
  Result<Listed<Rt>> open_port(std::size_t index, const char* own_port_name,
                               const std::function<void(Rt&)>& prepare = nullptr) {
    if (index >= entries_.size() || !objects_[entries_[index].api].rt) return err("invalid port");
    const Entry entry = entries_[index];
    Listed<Rt> listed = std::move(objects_[entry.api]);
    // JACK connects to whatever name the index has now, even none: make sure it is still the same port.
    if (listed.rt->getPortName(entry.index) != names_[index]) return err("invalid port");
    if (prepare) prepare(*listed.rt);
    listed.collector->clear();
    listed.rt->openPort(entry.index, own_port_name);
    if (listed.collector->error) {
      if (listed.collector->type == RtMidiError::INVALID_PARAMETER) return err("invalid port");
      return err(*listed.collector->error);
    }
    if (!listed.rt->isPortOpen()) return err(listed.collector->warning.value_or("invalid port"));
    return listed;
  }

  std::shared_ptr<RtLayer> layer_;

 private:
  std::vector<Listed<Rt>> objects_;
  std::vector<Entry> entries_;
  std::vector<std::string> names_;
};

class RtOutput final : public OutputConnection {
 public:
  explicit RtOutput(Listed<RtMidiOut> port) : port_(std::move(port)) {
    if (port_.watch) period_ = port_.watch->period();
  }

  ~RtOutput() override {
    // What the front end knows as a port reset: sustain off and all notes off on every channel.
    if (!server_gone()) {
      for (std::uint8_t channel = 0; channel < 16; ++channel) {
        const std::uint8_t bytes[2][3] = {{static_cast<std::uint8_t>(0xB0 | channel), 64, 0},
                                          {static_cast<std::uint8_t>(0xB0 | channel), 123, 0}};
        for (const auto& message : bytes) (void)write(message);
      }
    }
    port_.rt->closePort();
  }

  Status send(std::span<const std::uint8_t> message) override {
    if (message.empty()) return err("message to be sent must not be empty");
    const bool sysex = message[0] == 0xF0;
    if (!sysex && message.size() > 3) return err("non-sysex message must not be longer than 3 bytes");
    const char* refused = sysex ? "sending sysex message failed" : "sending non-sysex message failed";
    if (server_gone()) return err(refused);
    if (port_.watch && message.size() > kJackLargestMessage) return err(refused);
    if (!write(message)) return err(refused);
    return {};
  }

 private:
  bool server_gone() const { return port_.watch && port_.watch->gone(); }

  bool write(std::span<const std::uint8_t> message) {
    pace(message.size());
    port_.collector->clear();
    port_.rt->sendMessage(message.data(), message.size());
    return !port_.collector->error && !port_.collector->warning;
  }

  // JACK only: at most kJackBytesPerWindow per server period; a larger burst waits for the next period.
  void pace(std::size_t size) {
    if (!port_.watch) return;
    const std::size_t cost = size + kJackEventOverhead;
    const auto now = Clock::now();
    if (now - window_start_ >= period_) {
      window_start_ = now;
      window_used_ = 0;
    }
    if (window_used_ > 0 && window_used_ + cost > kJackBytesPerWindow) {
      std::this_thread::sleep_until(window_start_ + period_);
      window_start_ = Clock::now();
      window_used_ = 0;
    }
    window_used_ += cost;
  }

  Listed<RtMidiOut> port_;
  Clock::duration period_{};
  Clock::time_point window_start_{};
  std::size_t window_used_ = 0;
};

// What the input callback reads on the server's thread; it outlives the RtMidi object.
struct InputContext {
  std::unique_ptr<InputRelay> relay;
  Clock::time_point opened_at;
};

void on_input(double, std::vector<unsigned char>* message, void* user) GW_REALTIME {
  auto* context = static_cast<InputContext*>(user);
  const auto read = read_input_message(std::span<const std::uint8_t>(message->data(), message->size()));
  if (read.malformed) context->relay->count_malformed();
  const auto bytes = read.bytes;
  if (bytes.empty()) return;
  // Whole milliseconds, as the system's own MIDI input counts them.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - context->opened_at).count();
  context->relay->push(static_cast<std::uint64_t>(ms) * 1000, bytes);
}

class RtInput final : public InputConnection {
 public:
  RtInput(Listed<RtMidiIn> port, std::unique_ptr<InputContext> context)
      : port_(std::move(port)), context_(std::move(context)) {}
  ~RtInput() override {
    port_.rt->closePort();
    port_.rt.reset();  // no callback runs once the client is closed
    context_.reset();
  }

 private:
  Listed<RtMidiIn> port_;
  std::unique_ptr<InputContext> context_;
};

class RtLayer final : public PortLayer, public std::enable_shared_from_this<RtLayer> {
 public:
  explicit RtLayer(RtMidiLayerOptions options) : options_(std::move(options)) {
    static std::once_flag quiet;
    std::call_once(quiet, [] {
      jack_set_error_function(&quiet_jack);
      jack_set_info_function(&quiet_jack);
    });
  }

  const RtMidiLayerOptions& options() const { return options_; }

  template <class Rt>
  std::vector<Listed<Rt>> objects(const std::string& client) {
    std::vector<Listed<Rt>> out;
    if (auto watch = jack_watch()) {
      if (auto jack = make_rt<Rt>(RtMidi::UNIX_JACK, client, watch)) out.push_back(std::move(*jack));
    }
    if (::access(options_.sequencer_device.c_str(), R_OK | W_OK) == 0) {
      if (auto alsa = make_rt<Rt>(RtMidi::LINUX_ALSA, client, nullptr)) out.push_back(std::move(*alsa));
    }
    return out;
  }

  std::unique_ptr<OutputListing> list_outputs() override;
  std::unique_ptr<InputListing> list_inputs() override;

 private:
  // One watch serves every JACK connection while any is open.
  std::shared_ptr<JackWatch> jack_watch() {
    std::lock_guard lock(watch_mu_);
    auto watch = watch_.lock();
    if (!watch || watch->gone()) {
      watch = JackWatch::open(options_.watch_client);
      watch_ = watch;
    }
    return watch;
  }

  RtMidiLayerOptions options_;
  std::mutex watch_mu_;
  std::weak_ptr<JackWatch> watch_;
};

class RtOutputListing final : public RtListing<RtMidiOut, OutputConnection> {
 public:
  using RtListing::RtListing;
  Result<std::unique_ptr<OutputConnection>> open(std::size_t index) override {
    GW_TRY(auto port, open_port(index, "out"));
    return std::unique_ptr<OutputConnection>(std::make_unique<RtOutput>(std::move(port)));
  }
};

class RtInputListing final : public RtListing<RtMidiIn, InputConnection, InputHandler> {
 public:
  using RtListing::RtListing;
  Result<std::unique_ptr<InputConnection>> open(std::size_t index, InputHandler handler) override {
    if (index >= names().size()) return err("invalid port");
    auto context = std::make_unique<InputContext>();
    GW_TRY(context->relay, InputRelay::start(names()[index], std::move(handler), layer_->options().relay));
    // The callback is in place before the port opens, so nothing waits in RtMidi's own queue.
    auto prepare = [&](RtMidiIn& rt) {
      rt.ignoreTypes(true, true, true);
      rt.setCallback(&on_input, context.get());
      context->opened_at = Clock::now();
    };
    GW_TRY(auto port, open_port(index, "in", prepare));
    return std::unique_ptr<InputConnection>(std::make_unique<RtInput>(std::move(port), std::move(context)));
  }
};

std::unique_ptr<OutputListing> RtLayer::list_outputs() {
  return std::make_unique<RtOutputListing>(shared_from_this(), objects<RtMidiOut>(options_.output_client), options_);
}

std::unique_ptr<InputListing> RtLayer::list_inputs() {
  return std::make_unique<RtInputListing>(shared_from_this(), objects<RtMidiIn>(options_.input_client), options_);
}

}  // namespace

std::shared_ptr<PortLayer> make_rtmidi_layer(RtMidiLayerOptions options) {
  return std::make_shared<RtLayer>(std::move(options));
}

}  // namespace gw::midi
