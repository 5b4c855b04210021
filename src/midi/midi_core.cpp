#include "midi/midi_core.h"

#include <set>
#include <utility>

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

}  // namespace

json::OrderedValue port_statuses_json(const std::vector<MidiPortStatus>& statuses) {
  json::OrderedValue out = json::OrderedValue::array();
  for (const auto& s : statuses) {
    json::OrderedValue item = json::OrderedValue::object();
    item["portName"] = s.port_name;
    item["connected"] = s.connected;
    item["error"] = s.error ? json::OrderedValue(*s.error) : json::OrderedValue(nullptr);
    out.push_back(std::move(item));
  }
  return out;
}

MidiCore::MidiCore() : MidiCore(make_rtmidi_layer()) {}

MidiCore::MidiCore(std::shared_ptr<PortLayer> layer) : layer_(std::move(layer)) {}

std::vector<std::string> MidiCore::list_output_ports() { return layer_->list_outputs()->names(); }

std::vector<std::string> MidiCore::list_input_ports() { return layer_->list_inputs()->names(); }

Status MidiCore::send_bytes(std::string_view port_name, std::span<const std::uint8_t> bytes) {
  auto ports = ports_.lock_ignoring_poison();
  auto it = ports->open_outputs.find(port_name);
  if (it == ports->open_outputs.end()) return err(std::string(kClosedText) + std::string(port_name));
  Status sent = it->second->send(bytes);
  // A port that refused once is forgotten; the front end decides when to open it again.
  if (!sent) ports->open_outputs.erase(it);
  return sent;
}

std::vector<MidiPortStatus> MidiCore::sync_output_ports(const std::vector<std::string>& port_names, bool reopen) {
  const std::set<std::string, std::less<>> requested(port_names.begin(), port_names.end());
  auto ports = ports_.lock_ignoring_poison();
  std::erase_if(ports->open_outputs, [&](const auto& entry) { return reopen || !requested.contains(entry.first); });

  std::vector<MidiPortStatus> answers;
  std::set<std::string, std::less<>> answered;
  for (const auto& name : port_names) {
    if (!answered.insert(name).second) continue;
    // An open output is trusted as it is; whether its device is still there shows at the next send.
    if (ports->open_outputs.contains(name)) {
      answers.push_back(connected(name));
      continue;
    }
    auto listing = layer_->list_outputs();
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
    ports->open_outputs.emplace(name, std::move(opened).value());
    answers.push_back(connected(name));
  }
  return answers;
}

std::vector<MidiPortStatus> MidiCore::sync_input_ports(const app::AppHandle& app,
                                                       const std::vector<std::string>& port_names) {
  const std::set<std::string, std::less<>> requested(port_names.begin(), port_names.end());
  const auto available_names = layer_->list_inputs()->names();
  const std::set<std::string, std::less<>> available(available_names.begin(), available_names.end());

  auto ports = ports_.lock_ignoring_poison();
  std::erase_if(ports->open_inputs, [&](const auto& entry) {
    return !requested.contains(entry.first) || !available.contains(entry.first);
  });

  std::vector<MidiPortStatus> answers;
  std::set<std::string, std::less<>> answered;
  for (const auto& name : port_names) {
    if (!answered.insert(name).second) continue;
    if (!available.contains(name)) {
      answers.push_back(refused(name, "MIDI input port is unavailable"));
      continue;
    }
    if (ports->open_inputs.contains(name)) {
      answers.push_back(connected(name));
      continue;
    }
    auto listing = layer_->list_inputs();
    auto index = find_port(*listing, name);
    if (!index) {
      answers.push_back(refused(name, "input port not found: " + name));
      continue;
    }
    // The handler carries its own copy of the name and the handle, so input never waits for this lock.
    InputHandler handler = [app, name](std::uint64_t timestamp_us, std::span<const std::uint8_t> bytes) {
      emit_input_message(app, name, timestamp_us, bytes);
    };
    auto opened = listing->open(*index, std::move(handler));
    if (!opened) {
      answers.push_back(refused(name, opened.error_text()));
      continue;
    }
    ports->open_inputs.emplace(name, std::move(opened).value());
    answers.push_back(connected(name));
  }
  return answers;
}

bool is_sysex_packet(std::span<const std::uint8_t> data) {
  return data.size() >= 2 && data.front() == 0xF0 && data.back() == 0xF7;
}

std::vector<std::uint8_t> control_change_bytes(std::uint8_t channel, std::uint8_t controller, std::uint8_t value) {
  return {static_cast<std::uint8_t>(0xB0 | (channel & 0x0F)), static_cast<std::uint8_t>(controller & 0x7F),
          static_cast<std::uint8_t>(value & 0x7F)};
}

std::vector<std::uint8_t> program_change_bytes(std::uint8_t channel, std::uint8_t program) {
  return {static_cast<std::uint8_t>(0xC0 | (channel & 0x0F)), static_cast<std::uint8_t>(program & 0x7F)};
}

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

void emit_input_message(const app::AppHandle& app, const std::string& port_name, std::uint64_t timestamp_us,
                        std::span<const std::uint8_t> bytes) {
  json::OrderedValue payload = json::OrderedValue::object();
  payload["portName"] = port_name;
  payload["timestamp"] = timestamp_us;
  json::OrderedValue data = json::OrderedValue::array();
  for (auto b : bytes) data.push_back(b);
  payload["data"] = std::move(data);
  app.emit_json(kInputEvent, payload);
}

}  // namespace gw::midi
