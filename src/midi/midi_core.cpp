/*
 * Keeps the open MIDI outputs and inputs by exact port name and opens, closes and sends on them
 * through a PortLayer. A sync waits for its turn, closes what is no longer wanted, then opens what
 * is missing and answers once per distinct name. The map's lock covers only lookups and edits, and
 * it is never held together with an output's own lock. The bounded variants run the same work as
 * jobs with an answer limit, and those jobs share ownership of the state. A separate queue runs
 * send jobs in order on one thread.
 */
#include "midi/midi_core.h"

#include <condition_variable>
#include <deque>
#include <set>
#include <utility>

#include "midi/bounded_job.h"
#include "midi/rtmidi_layer.h"

namespace gw::midi {

namespace {

constexpr std::string_view kClosedText = "MIDI port not connected: ";

// The first listed port of exactly this name (no trimming, no case folding).
template <class Listing>
std::optional<std::size_t> find_port(const Listing& listing, const std::string& name) {
  const auto& names = listing.names();
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  return std::nullopt;
}

MidiPortStatus connected(const std::string& name) { return {name, true, std::nullopt}; }
MidiPortStatus refused(const std::string& name, std::string text) { return {name, false, std::move(text)}; }

// One open output. Its own lock keeps its messages whole and apart from its closing; the map of ports is
// never locked while the port layer works.
struct OpenOutput {
  std::mutex mu;
  std::unique_ptr<OutputConnection> connection;  // none once closed

  explicit OpenOutput(std::unique_ptr<OutputConnection> c) : connection(std::move(c)) {}
  // False after take() or after a send that lost the port. Like take(), it waits for a send under
  // way, because send_bytes() holds mu while sending.
  bool open() {
    std::lock_guard lock(mu);
    return connection != nullptr;
  }
  // Waits for a send under way; the caller then resets and closes the connection.
  std::unique_ptr<OutputConnection> take() {
    std::lock_guard lock(mu);
    return std::move(connection);
  }
};

// Keys are the exact port names. std::less<> lets send_bytes() look up a string_view without
// building a string.
struct MidiPorts {
  std::map<std::string, std::shared_ptr<OpenOutput>, std::less<>> open_outputs;
  std::map<std::string, std::unique_ptr<InputConnection>, std::less<>> open_inputs;
  bool closed = false;  // the program is ending: nothing opens any more
};

constexpr std::string_view kEndingText = "MIDI ports are closed: the program is ending";

}  // namespace

// Held by shared_ptr so that a bounded job still running after its caller was answered, or after
// the core is gone, keeps the ports and the layer alive.
struct MidiCore::State {
  State(std::shared_ptr<PortLayer> l, MidiCoreOptions o)
      : layer(std::move(l)),
        options(o),
        output_listing(o.answer_limit, std::string(kPortsNotAnsweringText)),
        input_listing(o.answer_limit, std::string(kPortsNotAnsweringText)),
        output_syncs(o.answer_limit),
        input_syncs(o.answer_limit) {}

  // Never changes after construction.
  const std::shared_ptr<PortLayer> layer;
  const MidiCoreOptions options;
  // Users carry on after a holder failed: a half-updated map of ports is still the best knowledge of what
  // is open.
  PoisonMutex<MidiPorts> ports;
  SharedJob<std::vector<std::string>> output_listing;
  SharedJob<std::vector<std::string>> input_listing;
  // Outputs and inputs take turns separately: two output syncs never overlap, but an output sync
  // and an input sync may.
  Turns output_syncs;
  Turns input_syncs;

  // Empty only when no turn came before the deadline; in that case no port was touched.
  std::optional<std::vector<MidiPortStatus>> sync_outputs(const std::vector<std::string>& port_names, bool reopen,
                                                          std::optional<clock::Instant> deadline);
  std::optional<std::vector<MidiPortStatus>> sync_inputs(const std::shared_ptr<const EventEmitter>& events,
                                                         const std::vector<std::string>& port_names,
                                                         std::optional<clock::Instant> deadline);
};

json::OrderedValue port_statuses_json(const std::vector<MidiPortStatus>& statuses) {
  json::OrderedValue out = json::OrderedValue::array();
  for (const auto& s : statuses) {
    json::OrderedValue item = json::OrderedValue::object();
    item["portName"] = s.port_name;
    item["connected"] = s.connected;
    // The key is present even without an error, with null as its value.
    item["error"] = s.error ? json::OrderedValue(*s.error) : json::OrderedValue(nullptr);
    out.push_back(std::move(item));
  }
  return out;
}

// The jobs of the sender thread, which is started with the first job. The thread keeps the queue alive; a
// job may hold the last owner of the core, so the core never waits for the thread.
struct MidiCore::SendQueue {
  // Guards jobs, started and closed. It is not held while a job runs, so a job may itself queue
  // another.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  bool started = false;
  bool closed = false;

  static void run(const std::shared_ptr<SendQueue>& self) {
    std::unique_lock lock(self->mu);
    for (;;) {
      self->cv.wait(lock, [&] { return self->closed || !self->jobs.empty(); });
      // Reached with an empty queue only once closed is set, so jobs queued before close() still
      // run before the thread ends.
      if (self->jobs.empty()) return;
      auto job = std::move(self->jobs.front());
      self->jobs.pop_front();
      lock.unlock();
      try {
        job();
      } catch (...) {
        // The jobs behind it still run; a command's job that threw is answered as dropped.
      }
      job = nullptr;  // what it holds ends here, outside the lock
      lock.lock();
    }
  }

  void close() {
    {
      std::lock_guard lock(mu);
      closed = true;
    }
    cv.notify_one();
  }
};

MidiCore::MidiCore() : MidiCore(make_rtmidi_layer()) {}

MidiCore::MidiCore(std::shared_ptr<PortLayer> layer, MidiCoreOptions options)
    : state_(std::make_shared<State>(std::move(layer), options)), sends_(std::make_shared<SendQueue>()) {}

// Hands the job to the sender thread, starting that thread if none runs yet. The lock is held
// across the start, so jobs queued by several threads at once cannot start two threads.
void MidiCore::queue(std::function<void()> job) {
  {
    std::lock_guard lock(sends_->mu);
    if (!sends_->closed) {
      // Queued before the thread starts: the new thread checks the queue before it waits, so the
      // first job needs no notify.
      sends_->jobs.push_back(std::move(job));
      if (sends_->started) {
        sends_->cv.notify_one();
        return;
      }
      auto thread = spawn_thread({.name = "gigwarden-midi-send"}, [queue = sends_] { SendQueue::run(queue); });
      if (thread) {
        sends_->started = true;
        return;  // the thread runs detached; it ends once the queue is closed and empty
      }
      // The start failed, so the job is taken back to run below. started stays false, and the next
      // job tries to start a thread again. A closed queue skips all this and also runs the job on
      // the caller's thread.
      job = std::move(sends_->jobs.back());
      sends_->jobs.pop_back();
    }
  }
  // No sender thread: the job runs on the caller's thread rather than not at all.
  job();
}

// Closes the queue without joining its thread: this destructor may itself be running on that
// thread, when a job held the last owner of the core.
MidiCore::~MidiCore() {
  sends_->close();
  close_ports();
}

void MidiCore::close_ports() {
  // Connections close outside the lock, like everywhere else; a send under way finishes first.
  std::vector<std::shared_ptr<OpenOutput>> outputs;
  std::map<std::string, std::unique_ptr<InputConnection>, std::less<>> inputs;
  {
    auto ports = state_->ports.lock_ignoring_poison();
    // Set under the same lock that empties the maps. A sync that is opening a port meanwhile
    // either stored it before this point, and it is closed below, or sees the flag and closes the
    // port itself.
    ports->closed = true;
    for (auto& [name, out] : ports->open_outputs) outputs.push_back(std::move(out));
    ports->open_outputs.clear();
    std::swap(inputs, ports->open_inputs);
  }
  for (auto& out : outputs) out->take().reset();
  inputs.clear();
  // The layer closes last, after the connections opened through it. A second call finds both maps
  // empty and repeats only this step.
  state_->layer->close();
}

// Calls the layer on the caller's thread with no time limit; list_output_ports_bounded() is the
// variant that gives up.
std::vector<std::string> MidiCore::list_output_ports() { return state_->layer->list_outputs()->names(); }

std::vector<std::string> MidiCore::list_input_ports() { return state_->layer->list_inputs()->names(); }

// Finds the output under the map's lock, then sends under the output's own lock, so a slow send on
// one port does not hold up sends to others. The error of a failed send is returned even when the
// port is then forgotten; later sends get the "not connected" text until a sync opens it again.
Status MidiCore::send_bytes(std::string_view port_name, std::span<const std::uint8_t> bytes) {
  std::shared_ptr<OpenOutput> out;
  {
    auto ports = state_->ports.lock_ignoring_poison();
    auto it = ports->open_outputs.find(port_name);
    // Shared ownership keeps the OpenOutput alive if a sync removes it from the map before the
    // send.
    if (it != ports->open_outputs.end()) out = it->second;
  }
  auto not_open = [&] { return err(std::string(kClosedText) + std::string(port_name)); };
  if (!out) return not_open();
  std::unique_ptr<OutputConnection> failed;
  Status sent;
  {
    std::lock_guard lock(out->mu);
    // A sync, close_ports() or another failing send may have taken the connection since the
    // lookup.
    if (!out->connection) return not_open();
    sent = out->connection->send(bytes);
    // A refusal from a port that lives (its server stalled for a moment) is this message's alone: the later
    // messages of the show still go out.
    if (!sent && out->connection->lost()) failed = std::move(out->connection);
  }
  if (failed) {
    // A lost port is forgotten; the front end decides when to open it again.
    {
      auto ports = state_->ports.lock_ignoring_poison();
      auto it = ports->open_outputs.find(port_name);
      // Only this very entry is erased. Between the two locks a sync may have found the output
      // closed and stored a fresh one under the same name, which must stay.
      if (it != ports->open_outputs.end() && it->second == out) ports->open_outputs.erase(it);
    }
    failed.reset();
  }
  return sent;
}

std::vector<MidiPortStatus> MidiCore::sync_output_ports(const std::vector<std::string>& port_names, bool reopen) {
  // Dereferenced without a check: with no deadline, the turn is expected to come however long it
  // takes.
  return *state_->sync_outputs(port_names, reopen, std::nullopt);
}

std::vector<MidiPortStatus> MidiCore::sync_input_ports(std::shared_ptr<const EventEmitter> events,
                                                       const std::vector<std::string>& port_names) {
  return *state_->sync_inputs(events, port_names, std::nullopt);
}

std::optional<std::vector<MidiPortStatus>> MidiCore::State::sync_outputs(const std::vector<std::string>& port_names,
                                                                         bool reopen,
                                                                         std::optional<clock::Instant> deadline) {
  // Held until the function returns, so closing, opening and storing by one output sync are not
  // mixed with another's.
  auto turn = output_syncs.take(deadline);
  if (!turn) return std::nullopt;
  const std::set<std::string, std::less<>> requested(port_names.begin(), port_names.end());
  std::vector<std::shared_ptr<OpenOutput>> closing;
  {
    auto locked = this->ports.lock_ignoring_poison();
    std::erase_if(locked->open_outputs, [&](const auto& entry) {
      // With reopen set, requested ports are closed too, so each of them is opened anew below.
      if (!reopen && requested.contains(entry.first)) return false;
      closing.push_back(entry.second);
      return true;
    });
  }
  // Old connections close before anything opens, so a port being reopened is released first.
  // take() waits for a send under way.
  for (auto& out : closing) out->take().reset();

  std::vector<MidiPortStatus> answers;
  std::set<std::string, std::less<>> answered;
  for (const auto& name : port_names) {
    // A repeated name is answered once, at its first place: A, B, A gives two answers, A then B.
    if (!answered.insert(name).second) continue;
    // An open output is trusted as it is; whether its device is still there shows at the next send.
    std::shared_ptr<OpenOutput> open;
    {
      auto locked = this->ports.lock_ignoring_poison();
      auto it = locked->open_outputs.find(name);
      if (it != locked->open_outputs.end()) open = it->second;
    }
    // The entry can be present yet closed, when a send has just lost the connection and has not
    // erased it yet. The port is then opened again and the entry replaced.
    if (open && open->open()) {
      answers.push_back(connected(name));
      continue;
    }
    // Listed afresh for each name, and opened through the same listing, because the index counts
    // within that listing's names.
    auto listing = layer->list_outputs();
    auto index = find_port(*listing, name);
    if (!index) {
      answers.push_back(refused(name, "port not found: " + name));
      continue;
    }
    auto opened = listing->open(*index);
    if (!opened) {
      answers.push_back(refused(name, opened.error_text()));
      continue;
    }
    auto fresh = std::make_shared<OpenOutput>(std::move(opened).value());
    {
      auto locked = this->ports.lock_ignoring_poison();
      if (!locked->closed) {
        locked->open_outputs.insert_or_assign(name, std::move(fresh));
        fresh = nullptr;
      }
    }
    // Still set only when the ports were closed while the device was being opened. close_ports()
    // has already emptied the map, so the connection must end here, outside the lock.
    if (fresh) {
      fresh.reset();
      answers.push_back(refused(name, std::string(kEndingText)));
      continue;
    }
    answers.push_back(connected(name));
  }
  return answers;
}

std::optional<std::vector<MidiPortStatus>> MidiCore::State::sync_inputs(
    const std::shared_ptr<const EventEmitter>& events, const std::vector<std::string>& port_names,
    std::optional<clock::Instant> deadline) {
  auto turn = input_syncs.take(deadline);
  if (!turn) return std::nullopt;
  const std::set<std::string, std::less<>> requested(port_names.begin(), port_names.end());
  // Unlike outputs, inputs are checked against a listing first: an open input whose name is no
  // longer listed is closed even if it is requested.
  const auto available_names = layer->list_inputs()->names();
  const std::set<std::string, std::less<>> available(available_names.begin(), available_names.end());

  std::vector<std::unique_ptr<InputConnection>> closing;
  {
    auto locked = this->ports.lock_ignoring_poison();
    auto& inputs = locked->open_inputs;
    for (auto it = inputs.begin(); it != inputs.end();) {
      // A connection whose server went away delivers nothing, even when a device of its name is back.
      if (requested.contains(it->first) && available.contains(it->first) && !it->second->lost()) {
        ++it;
        continue;
      }
      closing.push_back(std::move(it->second));
      it = inputs.erase(it);
    }
  }
  // Closes the connections outside the lock and before any new one opens.
  closing.clear();

  std::vector<MidiPortStatus> answers;
  std::set<std::string, std::less<>> answered;
  for (const auto& name : port_names) {
    if (!answered.insert(name).second) continue;
    if (!available.contains(name)) {
      answers.push_back(refused(name, "MIDI input port is unavailable"));
      continue;
    }
    // Whatever is still in the map passed the check above, lost() included, so it counts as
    // connected. The lock is a temporary that ends with this condition and is not held during the
    // open below.
    if (this->ports.lock_ignoring_poison()->open_inputs.contains(name)) {
      answers.push_back(connected(name));
      continue;
    }
    // A device may have gone since the first listing; it then fails here with "input port not
    // found" instead of the "unavailable" answer above.
    auto listing = layer->list_inputs();
    auto index = find_port(*listing, name);
    if (!index) {
      answers.push_back(refused(name, "input port not found: " + name));
      continue;
    }
    // The handler carries its own copy of the name and the emitter, so input never waits for a lock here.
    InputHandler handler = [events, name](std::uint64_t timestamp_us, std::span<const std::uint8_t> bytes) {
      emit_input_message(events.get(), name, timestamp_us, bytes);
    };
    auto opened = listing->open(*index, std::move(handler));
    if (!opened) {
      answers.push_back(refused(name, opened.error_text()));
      continue;
    }
    std::unique_ptr<InputConnection> fresh = std::move(opened).value();
    {
      auto locked = this->ports.lock_ignoring_poison();
      // fresh is moved from only when it is stored, so a pointer left over below means that the
      // ports were closed meanwhile.
      if (!locked->closed) locked->open_inputs.emplace(name, std::move(fresh));
    }
    if (fresh) {
      fresh.reset();
      answers.push_back(refused(name, std::string(kEndingText)));
      continue;
    }
    answers.push_back(connected(name));
  }
  return answers;
}

rt::Task<Result<std::vector<std::string>>> MidiCore::list_output_ports_bounded() {
  // The local copy keeps the state alive while the coroutine is suspended, even if the core is
  // destroyed in the meantime.
  std::shared_ptr<State> state = state_;
  co_return co_await state->output_listing.run([layer = state->layer] { return layer->list_outputs()->names(); });
}

rt::Task<Result<std::vector<std::string>>> MidiCore::list_input_ports_bounded() {
  std::shared_ptr<State> state = state_;
  co_return co_await state->input_listing.run([layer = state->layer] { return layer->list_inputs()->names(); });
}

rt::Task<Result<std::vector<MidiPortStatus>>> MidiCore::sync_output_ports_bounded(std::vector<std::string> port_names,
                                                                                  bool reopen) {
  std::shared_ptr<State> state = state_;
  if (state->output_syncs.stuck()) co_return err(std::string(kPortsNotAnsweringText));
  // The deadline goes into the job so that one still waiting for its turn at the limit gives up
  // instead of changing ports afterwards. It is checked only when taking the turn: a sync that has
  // begun runs to its end.
  const auto deadline = clock::now() + state->options.answer_limit;
  co_return co_await run_bounded<std::vector<MidiPortStatus>>(
      state->options.answer_limit, std::string(kPortsNotAnsweringText),
      [state, port_names = std::move(port_names), reopen, deadline] {
        return state->sync_outputs(port_names, reopen, deadline);
      });
}

rt::Task<Result<std::vector<MidiPortStatus>>> MidiCore::sync_input_ports_bounded(
    std::shared_ptr<const EventEmitter> events, std::vector<std::string> port_names) {
  std::shared_ptr<State> state = state_;
  if (state->input_syncs.stuck()) co_return err(std::string(kPortsNotAnsweringText));
  const auto deadline = clock::now() + state->options.answer_limit;
  co_return co_await run_bounded<std::vector<MidiPortStatus>>(
      state->options.answer_limit, std::string(kPortsNotAnsweringText),
      [state, events = std::move(events), port_names = std::move(port_names), deadline] {
        return state->sync_inputs(events, port_names, deadline);
      });
}

// Checks the length and the two end bytes, not what lies between: F0 F7 alone passes, a single
// byte does not. The length test comes first because front() and back() need a non-empty span.
bool is_sysex_packet(std::span<const std::uint8_t> data) {
  return data.size() >= 2 && data.front() == 0xF0 && data.back() == 0xF7;
}

// Out-of-range values are masked, not clamped or refused: channel 2, controller 7, value 200 gives
// B2 07 48, since 200 & 0x7F is 72. Channels count from 0.
std::vector<std::uint8_t> control_change_bytes(std::uint8_t channel, std::uint8_t controller, std::uint8_t value) {
  return {static_cast<std::uint8_t>(0xB0 | (channel & 0x0F)), static_cast<std::uint8_t>(controller & 0x7F),
          static_cast<std::uint8_t>(value & 0x7F)};
}

// Masks like control_change_bytes(): channel 0 with program 5 gives C0 05, and program 130 becomes
// 2.
std::vector<std::uint8_t> program_change_bytes(std::uint8_t channel, std::uint8_t program) {
  return {static_cast<std::uint8_t>(0xC0 | (channel & 0x0F)), static_cast<std::uint8_t>(program & 0x7F)};
}

// Only SysEx can fail here; the other two kinds are masked into range.
Result<std::vector<std::uint8_t>> encode(const MidiOutputMessage& message) {
  struct {
    Result<std::vector<std::uint8_t>> operator()(const MidiOutputMessage::Cc& c) const {
      return control_change_bytes(c.channel, c.controller, c.value);
    }
    Result<std::vector<std::uint8_t>> operator()(const MidiOutputMessage::Pc& p) const {
      return program_change_bytes(p.channel, p.program);
    }
    Result<std::vector<std::uint8_t>> operator()(const MidiOutputMessage::Sysex& s) const {
      if (!is_sysex_packet(s.data)) return err("invalid SysEx packet");
      return s.data;
    }
  } visitor;
  return std::visit(visitor, message.kind);
}

// Encodes and sends one message at a time and stops at the first failure, so the messages before
// it have already gone out. An empty list succeeds without looking at the port.
Status send_messages(MidiCore& core, std::string_view port_name, std::vector<MidiOutputMessage> messages) {
  for (const auto& message : messages) {
    GW_TRY(const auto bytes, encode(message));
    GW_TRY_STATUS(core.send_bytes(port_name, bytes));
  }
  return {};
}

Status send_control_change(MidiCore& core, std::string_view port_name, std::uint8_t channel, std::uint8_t controller,
                           std::uint8_t value) {
  return core.send_bytes(port_name, control_change_bytes(channel, controller, value));
}

void emit_input_message(const EventEmitter* events, const std::string& port_name, std::uint64_t timestamp_us,
                        std::span<const std::uint8_t> bytes) {
  // Without an emitter the message is dropped silently.
  if (!events) return;
  json::OrderedValue payload = json::OrderedValue::object();
  payload["portName"] = port_name;
  payload["timestamp"] = timestamp_us;
  json::OrderedValue data = json::OrderedValue::array();
  for (auto b : bytes) data.push_back(b);
  payload["data"] = std::move(data);
  events->emit_json(kInputEvent, payload);
}

}  // namespace gw::midi
