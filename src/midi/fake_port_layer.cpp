/*
 * Plays a MIDI port layer in memory, with devices that tests can rename, unplug, make fail or make
 * hang. A listing takes a snapshot of device ids and names, opening an index of it gives a
 * connection, and the connection works on the device record until its destructor closes it. Device
 * records, the log and the counters are shared under the layer's one mutex, and connections and
 * listings hold the layer by shared_ptr so that it outlives them. Blocked listings and sends wait
 * on one condition variable.
 */
#include "midi/fake_port_layer.h"

#include <fmt/format.h>

#include <utility>

namespace gw::midi {

namespace {

// The separator goes in only once `out` holds something, so {0x90, 0x3C, 0x7F} becomes "90 3C 7F"
// and no bytes give an empty string.
std::string hex(const FakePortLayer::Bytes& bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{}{:02X}", out.empty() ? "" : " ", b);
  return out;
}

std::string direction(bool output) { return output ? "out" : "in"; }

}  // namespace

class FakePortLayer::Output final : public OutputConnection {
 public:
  Output(std::shared_ptr<FakePortLayer> layer, int device) : layer_(std::move(layer)), device_(device) {}
  // Logs the reset before the close, so tests can check that order, and gives back the count that
  // Listing::open added.
  ~Output() override {
    std::lock_guard lock(layer_->mu_);
    layer_->log_.push_back(fmt::format("reset out {}", device_));
    layer_->log_.push_back(fmt::format("close out {}", device_));
    --layer_->device(device_).open_connections;
  }
  Status send(std::span<const std::uint8_t> message) override {
    std::unique_lock lock(layer_->mu_);
    // Counted before the wait, so a test can see that a send has arrived while it is still
    // blocked.
    ++layer_->sends_begun_;
    // The wait releases the mutex, so the rest of the layer stays usable during a hang, and
    // failures set meanwhile apply to this send.
    layer_->resumed_.wait(lock, [&] { return !layer_->sends_hanging_; });
    Device& d = layer_->device(device_);
    // A send error is lasting: with a count of 2, two sends pass this check, the third fails and
    // marks the connection lost, and later ones fail too because the count stays at 0.
    if (d.send_error) {
      if (d.sends_before_failure == 0) {
        lost_ = true;
        return err(*d.send_error);
      }
      --d.sends_before_failure;
    }
    // A refusal is passing: it uses up one of the count, leaves the connection usable and records
    // nothing as sent.
    if (d.refusals > 0) {
      --d.refusals;
      return err(d.refusal);
    }
    Bytes bytes(message.begin(), message.end());
    layer_->log_.push_back(fmt::format("send out {} {}", device_, hex(bytes)));
    d.sent.push_back(std::move(bytes));
    return {};
  }
  bool lost() const override {
    std::lock_guard lock(layer_->mu_);
    return lost_;
  }

 private:
  std::shared_ptr<FakePortLayer> layer_;
  int device_;
  bool lost_ = false;  // under the layer's lock
};

class FakePortLayer::Input final : public InputConnection {
 public:
  Input(std::shared_ptr<FakePortLayer> layer, int device, int connection)
      : layer_(std::move(layer)), device_(device), connection_(connection) {}
  ~Input() override {
    std::lock_guard lock(layer_->mu_);
    layer_->log_.push_back(fmt::format("close in {}", device_));
    Device& d = layer_->device(device_);
    // Erases by connection number, so other connections open on the same device keep their
    // handlers.
    d.handlers.erase(connection_);
    --d.open_connections;
  }

 private:
  std::shared_ptr<FakePortLayer> layer_;
  int device_;
  int connection_;
};

template <class Connection, class... OpenArgs>
class FakePortLayer::Listing final : public PortListing<Connection, OpenArgs...> {
 public:
  // Takes the mutex itself, so the ids must be gathered and the lock released before this runs.
  // Names are copied here, and a later rename() does not change them.
  Listing(std::shared_ptr<FakePortLayer> layer, std::vector<int> ids) : layer_(std::move(layer)), ids_(std::move(ids)) {
    std::lock_guard lock(layer_->mu_);
    for (int id : ids_) names_.push_back(layer_->device(id).name);
  }
  const std::vector<std::string>& names() const override { return names_; }

  Result<std::unique_ptr<Connection>> open(std::size_t index, OpenArgs... args) override {
    if (index >= ids_.size()) return err("invalid port");
    const int id = ids_[index];
    std::lock_guard lock(layer_->mu_);
    Device& d = layer_->device(id);
    // The index may be valid in the snapshot while the device has gone since; that gives the same
    // error as an index out of range.
    if (d.vanish_on_open || !d.listed) return err("invalid port");
    if (d.open_error) return err(*d.open_error);
    ++d.open_connections;
    layer_->log_.push_back(fmt::format("open {} {}", direction(d.output), id));
    // The connection is built with the mutex held, which works because the constructors of Output
    // and Input take no lock; locking there would deadlock.
    if constexpr (std::is_same_v<Connection, OutputConnection>) {
      return std::unique_ptr<Connection>(std::make_unique<Output>(layer_, id));
    } else {
      const int connection = ++layer_->next_connection_;
      d.handlers.emplace(connection, std::move(args)...);
      return std::unique_ptr<Connection>(std::make_unique<Input>(layer_, id, connection));
    }
  }

 private:
  std::shared_ptr<FakePortLayer> layer_;
  std::vector<int> ids_;
  std::vector<std::string> names_;
};

int FakePortLayer::add(bool output, std::string name) {
  std::lock_guard lock(mu_);
  Device d;
  // Ids start at 1 and follow the position in devices_, which device() relies on. Unplugging
  // therefore only clears `listed` and leaves the record in place.
  d.id = static_cast<int>(devices_.size()) + 1;
  d.output = output;
  d.name = std::move(name);
  devices_.push_back(std::move(d));
  return devices_.back().id;
}

int FakePortLayer::add_output(std::string name) { return add(true, std::move(name)); }
int FakePortLayer::add_input(std::string name) { return add(false, std::move(name)); }

// Callers hold mu_. An unknown id throws from at(), and so does 0, whose index -1 becomes a huge
// unsigned number.
FakePortLayer::Device& FakePortLayer::device(int id) { return devices_.at(static_cast<std::size_t>(id - 1)); }
const FakePortLayer::Device& FakePortLayer::device(int id) const {
  return devices_.at(static_cast<std::size_t>(id - 1));
}

void FakePortLayer::rename(int id, std::string name) {
  std::lock_guard lock(mu_);
  device(id).name = std::move(name);
}

void FakePortLayer::unplug(int id) {
  std::lock_guard lock(mu_);
  device(id).listed = false;
}

void FakePortLayer::unplug_after_next_listing(int id) {
  std::lock_guard lock(mu_);
  device(id).unplug_after_listing = true;
}

void FakePortLayer::vanish_on_open(int id) {
  std::lock_guard lock(mu_);
  device(id).vanish_on_open = true;
}

void FakePortLayer::fail_open(int id, std::string text) {
  std::lock_guard lock(mu_);
  device(id).open_error = std::move(text);
}

// `after` is how many sends get past the error first; 0 makes the next one fail.
void FakePortLayer::fail_send(int id, std::string text, int after) {
  std::lock_guard lock(mu_);
  device(id).send_error = std::move(text);
  device(id).sends_before_failure = after;
}

void FakePortLayer::refuse_sends(int id, std::string text, int count) {
  std::lock_guard lock(mu_);
  device(id).refusal = std::move(text);
  device(id).refusals = count;
}

void FakePortLayer::inject(int id, std::uint64_t timestamp_us, const Bytes& bytes) {
  std::vector<InputHandler> handlers;
  {
    std::lock_guard lock(mu_);
    // Handlers are copied under the lock and called without it, so a handler can call back into
    // the layer, for example to send, without deadlocking.
    for (const auto& [connection, handler] : device(id).handlers) handlers.push_back(handler);
  }
  const auto message = read_input_message(bytes).bytes;
  if (message.empty()) return;
  for (const auto& handler : handlers) handler(timestamp_us, message);
}

std::vector<FakePortLayer::Bytes> FakePortLayer::sent(int id) const {
  std::lock_guard lock(mu_);
  return device(id).sent;
}

std::vector<std::string> FakePortLayer::log() const {
  std::lock_guard lock(mu_);
  return log_;
}

int FakePortLayer::open_connections(int id) const {
  std::lock_guard lock(mu_);
  return device(id).open_connections;
}

void FakePortLayer::hang_listings() {
  std::lock_guard lock(mu_);
  hanging_ = true;
}

void FakePortLayer::resume_listings() {
  {
    std::lock_guard lock(mu_);
    hanging_ = false;
  }
  // Listings and sends wait on the same condition variable, so all are woken; waking just one
  // might pick a waiter whose own flag is still set.
  resumed_.notify_all();
}

int FakePortLayer::listings_begun() const {
  std::lock_guard lock(mu_);
  return listings_begun_;
}

void FakePortLayer::hang_sends() {
  std::lock_guard lock(mu_);
  sends_hanging_ = true;
}

void FakePortLayer::resume_sends() {
  {
    std::lock_guard lock(mu_);
    sends_hanging_ = false;
  }
  resumed_.notify_all();
}

int FakePortLayer::sends_begun() const {
  std::lock_guard lock(mu_);
  return sends_begun_;
}

std::vector<int> FakePortLayer::listed(bool output) {
  std::unique_lock lock(mu_);
  // Counted before the wait, like sends_begun_, so a listing that hangs can be observed.
  ++listings_begun_;
  resumed_.wait(lock, [&] { return !hanging_; });
  std::vector<int> ids;
  for (auto& d : devices_) {
    if (d.output != output || !d.listed) continue;
    ids.push_back(d.id);
    // Cleared after the id is taken: this listing still shows the device, opening it then fails,
    // and the next listing omits it.
    if (d.unplug_after_listing) d.listed = false;
  }
  return ids;
}

std::unique_ptr<OutputListing> FakePortLayer::list_outputs() {
  // shared_from_this() needs the layer to be owned by a shared_ptr. listed() returns, and so
  // unlocks, before the Listing constructor locks again.
  return std::make_unique<Listing<OutputConnection>>(shared_from_this(), listed(true));
}

std::unique_ptr<InputListing> FakePortLayer::list_inputs() {
  return std::make_unique<Listing<InputConnection, InputHandler>>(shared_from_this(), listed(false));
}

}  // namespace gw::midi
