#include "midi/rtmidi_layer.h"

#include <jack/jack.h>
#include <unistd.h>

#include <algorithm>

#include <RtMidi.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/thread.h"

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

// A JACK client without ports that learns when the server goes away and counts the server's cycles, which
// shows a server that has stopped running them (a hung or suspended server holds every call into it). It
// also tells whether a server runs at all, before RtMidi is asked (which would print its own complaint
// when none does).
class JackWatch {
 public:
  static std::shared_ptr<JackWatch> open(const std::string& name, Clock::duration stall_limit) {
    jack_status_t status{};
    jack_client_t* client = jack_client_open(name.c_str(), JackNoStartServer, &status);
    if (client == nullptr) return nullptr;
    auto watch = std::shared_ptr<JackWatch>(new JackWatch(client));
    jack_on_shutdown(client, &JackWatch::on_shutdown, watch.get());
    jack_set_process_callback(client, &JackWatch::on_process, watch.get());
    const double rate = jack_get_sample_rate(client);
    const double frames = jack_get_buffer_size(client);
    Clock::duration period = std::chrono::milliseconds(10);
    if (rate > 0 && frames > 0)
      period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(frames / rate));
    watch->stall_limit_ = std::max(stall_limit, period * kStallPeriods);
    if (jack_activate(client) != 0) return nullptr;
    return watch;
  }
  // The client of a server that went away is never touched again: once anything in the process opens a
  // client after that, the JACK library frees the old clients itself.
  ~JackWatch() {
    if (!gone()) jack_client_close(client_);
  }

  bool gone() const { return gone_.load(std::memory_order_acquire); }
  std::uint64_t cycles() const { return cycles_.load(std::memory_order_acquire); }

  // True once the server has run no cycle for the stall limit (counted from when a caller last saw the
  // count move).
  bool stalled() { return !gone() && Clock::now() >= stall_deadline(); }

  // Full names of the server's MIDI ports with `flags` (JackPortIsInput: those a client sends to), in the
  // server's order. Read from the server's shared graph: no request, so nothing the server waits on.
  std::vector<std::string> midi_ports(unsigned long flags) const {
    std::vector<std::string> names;
    if (gone()) return names;
    const char** ports = jack_get_ports(client_, nullptr, JACK_DEFAULT_MIDI_TYPE, flags);
    if (ports == nullptr) return names;
    for (const char** p = ports; *p != nullptr; ++p) names.emplace_back(*p);
    jack_free(ports);
    return names;
  }

  // Waits until the server has begun cycle `target`; false when it went away or stalled first.
  bool wait_cycle(std::uint64_t target) {
    while (cycles() < target) {
      if (gone() || Clock::now() >= stall_deadline()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

 private:
  static constexpr int kStallPeriods = 6;

  explicit JackWatch(jack_client_t* client) : client_(client) {}
  static void on_shutdown(void* self) { static_cast<JackWatch*>(self)->gone_.store(true, std::memory_order_release); }
  static int on_process(jack_nframes_t, void* self) GW_REALTIME {
    static_cast<JackWatch*>(self)->cycles_.fetch_add(1, std::memory_order_release);
    return 0;
  }

  // When the server counts as stalled unless the count moves before.
  Clock::time_point stall_deadline() {
    std::lock_guard lock(seen_mu_);
    const auto now = Clock::now();
    const auto count = cycles();
    if (count != seen_cycles_ || seen_at_ == Clock::time_point{}) {
      seen_cycles_ = count;
      seen_at_ = now;
    }
    return seen_at_ + stall_limit_;
  }

  jack_client_t* client_;
  std::atomic<bool> gone_{false};
  std::atomic<std::uint64_t> cycles_{0};
  Clock::duration stall_limit_{};
  std::mutex seen_mu_;
  std::uint64_t seen_cycles_ = 0;
  Clock::time_point seen_at_{};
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

// One listed port: a JACK port (opened by name on a client of its own), or the sequencer's port at a position.
struct Entry {
  bool jack = false;
  unsigned index = 0;  // sequencer only
};

// A client of a server that has gone must not be closed or freed (either calls into the dead client), so
// its object is kept for the rest of the process: one small object per server that went away, held where
// leak checkers can see it is kept on purpose.
template <class Rt>
void abandon(std::unique_ptr<Rt>& rt) {
  if (!rt) return;
  static std::mutex mu;
  static auto* kept = new std::vector<std::unique_ptr<Rt>>();
  std::lock_guard lock(mu);
  kept->push_back(std::move(rt));
}

template <class Rt>
struct Listed {
  std::unique_ptr<Rt> rt;
  std::unique_ptr<Collector> collector;
  std::shared_ptr<JackWatch> watch;  // JACK only

  Listed() = default;
  Listed(Listed&&) noexcept = default;
  Listed& operator=(Listed&&) noexcept = default;
  ~Listed() { forget_if_gone(); }

  bool server_gone() const { return watch && watch->gone(); }
  bool server_stalled() const { return watch && watch->stalled(); }
  // A dead server's client is left as it is (see ~JackWatch); the object is not freed with it.
  void forget_if_gone() {
    if (server_gone()) abandon(rt);
  }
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
template <class Rt>
std::optional<Listed<Rt>> open_jack_object(RtLayer& layer, const std::string& client, std::shared_ptr<JackWatch> watch);

// A listing of JACK's ports opens no client: a client that comes and goes makes requests that the server
// answers only after one of its cycles, and a server that is stopping runs no more, so it would wait out its
// client time-out for each one under way. Only opening a port makes a client, which the connection keeps.
template <class Rt, class Connection, class... OpenArgs>
class RtListing : public PortListing<Connection, OpenArgs...> {
 public:
  RtListing(std::shared_ptr<RtLayer> layer, std::shared_ptr<JackWatch> watch, std::vector<std::string> jack_names,
            std::optional<Listed<Rt>> sequencer, std::string client, const RtMidiLayerOptions& options)
      : layer_(std::move(layer)),
        watch_(std::move(watch)),
        sequencer_(std::move(sequencer)),
        client_(std::move(client)) {
    for (std::string& name : jack_names) {
      if (name.empty() || is_own_port(name, options)) continue;
      entries_.push_back({true, 0});
      names_.push_back(std::move(name));
    }
    if (sequencer_) {
      auto& rt = *sequencer_->rt;
      const unsigned count = rt.getPortCount();
      for (unsigned i = 0; i < count; ++i) {
        std::string name = rt.getPortName(i);
        if (name.empty() || is_own_port(name, options)) continue;
        entries_.push_back({false, i});
        names_.push_back(std::move(name));
      }
      sequencer_->collector->clear();
    }
  }
  const std::vector<std::string>& names() const override { return names_; }

 protected:
  // Opens the listed port on an object of its own for JACK, or on the sequencer object that listed it; the
  // connection then owns the object.
  Result<Listed<Rt>> open_port(std::size_t index, const char* own_port_name,
                               const std::function<void(Rt&)>& prepare = nullptr) {
    if (index >= entries_.size()) return err("invalid port");
    const Entry entry = entries_[index];
    Listed<Rt> listed;
    unsigned at = entry.index;
    if (entry.jack) {
      auto made = open_jack_object<Rt>(*layer_, client_, watch_);
      if (!made) return err("invalid port");
      listed = std::move(*made);
      // The port by its listed name: none when it went away since the listing.
      const unsigned count = listed.rt->getPortCount();
      at = 0;
      while (at < count && listed.rt->getPortName(at) != names_[index]) ++at;
      if (at == count) return err("invalid port");
    } else {
      if (!sequencer_ || !sequencer_->rt) return err("invalid port");
      listed = std::move(*sequencer_);
      sequencer_.reset();
      if (listed.rt->getPortName(at) != names_[index]) return err("invalid port");
    }
    if (prepare) prepare(*listed.rt);
    listed.collector->clear();
    listed.rt->openPort(at, own_port_name);
    if (listed.collector->error) {
      if (listed.collector->type == RtMidiError::INVALID_PARAMETER) return err("invalid port");
      return err(*listed.collector->error);
    }
    if (!listed.rt->isPortOpen()) return err(listed.collector->warning.value_or("invalid port"));
    // A new client and its connection take effect at the start of a later server cycle; what passes
    // before that is lost, so the port counts as open once the server has run a few cycles.
    if (listed.watch) (void)listed.watch->wait_cycle(listed.watch->cycles() + 3);
    return listed;
  }

  std::shared_ptr<RtLayer> layer_;

 private:
  std::shared_ptr<JackWatch> watch_;
  std::optional<Listed<Rt>> sequencer_;
  std::string client_;
  std::vector<Entry> entries_;
  std::vector<std::string> names_;
};

// Closes a connection whose server has stalled once the server runs again, on a thread of its own so that
// nobody waits for it; a server that goes away meanwhile leaves the connection as it is.
template <class Port>
void close_when_server_runs(std::shared_ptr<Port> port) {
  auto thread = spawn_thread({.name = "gigwarden-midi-close"}, [port] {
    while (port->server_stalled()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    port->close();
  });
  if (!thread) port->forget();  // no thread: leave it open rather than block the caller
}

class RtOutput final : public OutputConnection {
 public:
  explicit RtOutput(Listed<RtMidiOut> port) : port_(std::make_shared<Port>(std::move(port))) {}

  ~RtOutput() override {
    // What the front end knows as a port reset: sustain off and all notes off on every channel. What was
    // written is moved into the port by the server's next cycles; the port closes only after that.
    if (!port_->listed.server_gone() && !port_->listed.server_stalled()) {
      for (std::uint8_t channel = 0; channel < 16; ++channel) {
        const std::uint8_t bytes[2][3] = {{static_cast<std::uint8_t>(0xB0 | channel), 64, 0},
                                          {static_cast<std::uint8_t>(0xB0 | channel), 123, 0}};
        for (const auto& message : bytes) (void)write(message);
      }
      drain();
    }
    if (port_->listed.server_stalled()) {
      close_when_server_runs(std::move(port_));
    } else {
      port_->close();
    }
  }

  Status send(std::span<const std::uint8_t> message) override {
    if (message.empty()) return err("message to be sent must not be empty");
    const bool sysex = message[0] == 0xF0;
    if (!sysex && message.size() > 3) return err("non-sysex message must not be longer than 3 bytes");
    const char* refused = sysex ? "sending sysex message failed" : "sending non-sysex message failed";
    // RtMidi's send waits for room forever once the server stops taking messages.
    if (port_->listed.server_gone() || port_->listed.server_stalled()) return err(refused);
    if (port_->listed.watch && message.size() > kJackLargestMessage) return err(refused);
    if (!write(message)) return err(refused);
    return {};
  }

  // A JACK port lives as long as its server: a send refused while the server stalled, or one too large for
  // it, leaves it open. The sequencer refuses a write only when its port has failed.
  bool lost() const override { return port_->listed.server_gone() || sequencer_failed_; }

 private:
  struct Port {
    Listed<RtMidiOut> listed;
    explicit Port(Listed<RtMidiOut> l) : listed(std::move(l)) {}
    bool server_stalled() const { return listed.server_stalled(); }
    void close() {
      if (!listed.server_gone()) listed.rt->closePort();
    }
    void forget() { abandon(listed.rt); }
  };

  bool write(std::span<const std::uint8_t> message) {
    if (!pace(message.size())) return false;
    auto& listed = port_->listed;
    listed.collector->clear();
    listed.rt->sendMessage(message.data(), message.size());
    written_at_cycle_ = listed.watch ? listed.watch->cycles() : 0;
    const bool written = !listed.collector->error && !listed.collector->warning;
    if (!written && !listed.watch) sequencer_failed_ = true;
    return written;
  }

  // JACK only: RtMidi moves what is queued into the port once per server cycle and holds 16 KiB, so at most
  // kJackBytesPerWindow go out until the server has begun another cycle. False when it does not in time.
  bool pace(std::size_t size) {
    JackWatch* watch = port_->listed.watch.get();
    if (!watch) return true;
    const std::size_t cost = size + kJackEventOverhead;
    const std::uint64_t cycle = watch->cycles();
    if (cycle != window_cycle_) {
      window_cycle_ = cycle;
      window_used_ = 0;
    }
    if (window_used_ > 0 && window_used_ + cost > kJackBytesPerWindow) {
      if (!watch->wait_cycle(window_cycle_ + 1)) return false;
      window_cycle_ = watch->cycles();
      window_used_ = 0;
    }
    window_used_ += cost;
    return true;
  }

  // Waits until a whole server cycle has run after the last write, so RtMidi has moved it into the port and
  // the device has read it there.
  void drain() {
    if (port_->listed.watch) (void)port_->listed.watch->wait_cycle(written_at_cycle_ + 3);
  }

  std::shared_ptr<Port> port_;
  bool sequencer_failed_ = false;
  std::uint64_t window_cycle_ = 0;
  std::size_t window_used_ = 0;
  std::uint64_t written_at_cycle_ = 0;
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
      : port_(std::make_shared<Port>(std::move(port), std::move(context))) {}
  ~RtInput() override {
    if (port_->listed.server_stalled()) {
      close_when_server_runs(std::move(port_));
    } else {
      port_->close();
    }
  }
  bool lost() const override { return port_->listed.server_gone(); }

 private:
  struct Port {
    Listed<RtMidiIn> listed;
    std::unique_ptr<InputContext> context;
    Port(Listed<RtMidiIn> l, std::unique_ptr<InputContext> c) : listed(std::move(l)), context(std::move(c)) {}
    bool server_stalled() const { return listed.server_stalled(); }
    void close() {
      if (listed.server_gone()) return forget();
      listed.rt->closePort();
      listed.rt.reset();  // no callback runs once the client is closed
      context.reset();
    }
    // Without a server no callback runs; the client stays untouched.
    void forget() {
      abandon(listed.rt);
      context.reset();
    }
  };

  std::shared_ptr<Port> port_;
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

  template <class Rt, class Listing>
  std::unique_ptr<Listing> listing(const std::string& client) {
    std::shared_ptr<JackWatch> watch;
    std::vector<std::string> jack_names;
    {
      // The ports a client of this direction connects to: inputs for an output, outputs for an input.
      constexpr unsigned long flags = std::is_same_v<Rt, RtMidiOut> ? JackPortIsInput : JackPortIsOutput;
      std::lock_guard lock(watch_mu_);
      watch = current_watch();
      if (watch) jack_names = watch->midi_ports(flags);
    }
    std::optional<Listed<Rt>> sequencer;
    if (::access(options_.sequencer_device.c_str(), R_OK | W_OK) == 0)
      sequencer = make_rt<Rt>(RtMidi::LINUX_ALSA, client, nullptr);
    return std::make_unique<Listing>(shared_from_this(), std::move(watch), std::move(jack_names), std::move(sequencer),
                                     client, options_);
  }

  // A JACK object of its own for one port. Clients of ours open one at a time and never while the watch is
  // read: once its server has gone, the JACK library frees the clients of that server when the next client
  // opens.
  template <class Rt>
  std::optional<Listed<Rt>> jack_object(const std::string& client, std::shared_ptr<JackWatch> watch) {
    std::lock_guard lock(watch_mu_);
    if (!watch || watch->gone()) return std::nullopt;
    return make_rt<Rt>(RtMidi::UNIX_JACK, client, std::move(watch));
  }

  std::unique_ptr<OutputListing> list_outputs() override;
  std::unique_ptr<InputListing> list_inputs() override;

  void close() override {
    std::shared_ptr<JackWatch> closing;
    {
      std::lock_guard lock(watch_mu_);
      closing = std::exchange(watch_, nullptr);
    }
  }

 private:
  // One watch serves the listings and every JACK connection, as long as its server runs (a watch opened for
  // each listing would come and go like a listing's client). A server named otherwise now gets its own.
  // Under watch_mu_.
  std::shared_ptr<JackWatch> current_watch() {
    const char* named = std::getenv("JACK_DEFAULT_SERVER");
    const std::string server = named != nullptr ? named : "";
    if (!watch_ || watch_->gone() || watch_server_ != server) {
      watch_ = JackWatch::open(options_.watch_client, options_.server_stall);
      watch_server_ = server;
    }
    return watch_;
  }

  RtMidiLayerOptions options_;
  std::mutex watch_mu_;
  std::shared_ptr<JackWatch> watch_;
  std::string watch_server_;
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

template <class Rt>
std::optional<Listed<Rt>> open_jack_object(RtLayer& layer, const std::string& client,
                                           std::shared_ptr<JackWatch> watch) {
  return layer.jack_object<Rt>(client, std::move(watch));
}

std::unique_ptr<OutputListing> RtLayer::list_outputs() {
  return listing<RtMidiOut, RtOutputListing>(options_.output_client);
}

std::unique_ptr<InputListing> RtLayer::list_inputs() {
  return listing<RtMidiIn, RtInputListing>(options_.input_client);
}

}  // namespace

std::shared_ptr<PortLayer> make_rtmidi_layer(RtMidiLayerOptions options) {
  return std::make_shared<RtLayer>(std::move(options));
}

}  // namespace gw::midi
