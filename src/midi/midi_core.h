#pragma once
// The application-wide MIDI state: the open port connections by exact port name, and every way MIDI
// leaves or enters the program. Only the two syncs open ports; a send to a name that is not open fails,
// and a send that finds its port lost (its server gone, its driver failed) closes that one output until
// the next output sync. A send the port refused while it lives fails alone.
//
// The port layer may hang (a MIDI server that stops answering holds every call into it), so no call into
// it is made while the map of ports is locked: a send holds only its own connection, and the syncs take
// turns among themselves. Commands use the bounded forms, which run on the blocking pool and answer within
// a time limit, and queue their sends, which the core's sender thread makes one after another, so that a
// send waiting for the server never holds the thread that delivers commands.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/events.h"
#include "base/json.h"
#include "base/poison_mutex.h"
#include "base/result.h"
#include "base/runtime.h"
#include "base/thread.h"
#include "midi/midi_message.h"
#include "midi/port_layer.h"

namespace gw::midi {

inline constexpr std::string_view kInputEvent = events::kMidiInput;

// The answer of a bounded listing or sync that the port layer did not give in time.
inline constexpr std::string_view kPortsNotAnsweringText =
    "Список аудиоустройств не получен вовремя: звуковая система не отвечает. Проверьте её и повторите.";

// One answer of an output or input sync.
struct MidiPortStatus {
  std::string port_name;
  bool connected = false;
  std::optional<std::string> error;  // none exactly when connected
  bool operator==(const MidiPortStatus&) const = default;
};

// [{"portName", "connected", "error"}, ...] with the keys in that order.
json::OrderedValue port_statuses_json(const std::vector<MidiPortStatus>& statuses);

struct MidiCoreOptions {
  // How long a bounded listing or sync may take before its caller gets kPortsNotAnsweringText.
  rt::Duration answer_limit = std::chrono::seconds(10);
};

class MidiCore {
 public:
  MidiCore();  // the system's ports (RtMidi)
  explicit MidiCore(std::shared_ptr<PortLayer> layer, MidiCoreOptions options = {});
  ~MidiCore();

  // Names of the ports the system offers now, in its order. Opens nothing; may block.
  std::vector<std::string> list_output_ports();
  std::vector<std::string> list_input_ports();

  // Writes one complete message to the open output `port_name`. A failed write to a lost port closes that
  // output.
  Status send_bytes(std::string_view port_name, std::span<const std::uint8_t> bytes);

  // Runs `job` on the sender thread ("gigwarden-midi-send") after every job queued before it, and returns at
  // once. Jobs queued before the core ends still run.
  void queue(std::function<void()> job);

  // Makes the open outputs match `port_names` (closing all first when `reopen`); one answer per distinct
  // name, at its first position. May block; waits for a sync under way.
  std::vector<MidiPortStatus> sync_output_ports(const std::vector<std::string>& port_names, bool reopen);
  // The same for inputs; each opened input emits "midi-input-message" through `events` (null: nowhere).
  std::vector<MidiPortStatus> sync_input_ports(std::shared_ptr<const EventEmitter> events,
                                               const std::vector<std::string>& port_names);

  // The same on the runtime's blocking pool, for commands: each caller waits at most the answer limit,
  // listings share the one under way, and while an earlier listing or sync of the same kind has been out
  // longer than the limit a new one is refused at once. Failure: kPortsNotAnsweringText.
  rt::Task<Result<std::vector<std::string>>> list_output_ports_bounded();
  rt::Task<Result<std::vector<std::string>>> list_input_ports_bounded();
  rt::Task<Result<std::vector<MidiPortStatus>>> sync_output_ports_bounded(std::vector<std::string> port_names,
                                                                          bool reopen);
  rt::Task<Result<std::vector<MidiPortStatus>>> sync_input_ports_bounded(std::shared_ptr<const EventEmitter> events,
                                                                         std::vector<std::string> port_names);

  // Resets and closes every open port for good, before the process ends (a MIDI server must see our clients
  // leave): later syncs open nothing and later sends fail. May block like a sync.
  void close_ports();

 private:
  struct State;
  struct SendQueue;
  // Shared with blocking jobs, which may outlive a caller's wait.
  std::shared_ptr<State> state_;
  std::shared_ptr<SendQueue> sends_;
};

// The bytes one message is sent as; a SysEx packet that is not framed by 0xF0 ... 0xF7 (at least 2 bytes)
// fails with "invalid SysEx packet".
Result<std::vector<std::uint8_t>> encode(const MidiOutputMessage& message);
bool is_sysex_packet(std::span<const std::uint8_t> data);
std::vector<std::uint8_t> control_change_bytes(std::uint8_t channel, std::uint8_t controller, std::uint8_t value);
std::vector<std::uint8_t> program_change_bytes(std::uint8_t channel, std::uint8_t program);

// Encodes and sends each message in order, stopping at the first failure. An empty list succeeds without
// looking at the port.
Status send_messages(MidiCore& core, std::string_view port_name, std::vector<MidiOutputMessage> messages);
Status send_control_change(MidiCore& core, std::string_view port_name, std::uint8_t channel, std::uint8_t controller,
                           std::uint8_t value);

// Hands one received message to every page as "midi-input-message" {portName, timestamp, data}. An event
// that cannot be delivered is dropped.
void emit_input_message(const EventEmitter* events, const std::string& port_name, std::uint64_t timestamp_us,
                        std::span<const std::uint8_t> bytes);

}  // namespace gw::midi
