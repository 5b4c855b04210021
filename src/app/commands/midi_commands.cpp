/*
 * Carries out the MIDI commands on a shared MidiCore. Listings and syncs await the core's bounded
 * calls and answer with JSON; sends build or check their bytes, pass them to the named port and
 * answer null. A port must have been opened by a sync before anything can be sent to it.
 */
#include "app/commands/midi_commands.h"

#include <utility>

namespace gw::app::commands {

namespace {

// Keeps order and duplicates, so two ports of one name are listed twice.
Reply names_reply(const std::vector<std::string>& names) {
  json::OrderedValue out = json::OrderedValue::array();
  for (const auto& name : names) out.push_back(name);
  return out;
}

Reply sent(Status status) {
  if (!status) return std::move(status).error();
  return null_reply();
}

}  // namespace

rt::Task<Reply> midi_list_ports(Midi midi) {
  auto names = co_await midi->list_output_ports_bounded();
  if (!names) co_return std::move(names).error();
  co_return names_reply(*names);
}

rt::Task<Reply> midi_list_input_ports(Midi midi) {
  auto names = co_await midi->list_input_ports_bounded();
  if (!names) co_return std::move(names).error();
  co_return names_reply(*names);
}

rt::Task<Reply> midi_sync_ports(Midi midi, std::vector<std::string> port_names, std::optional<bool> reopen) {
  // A missing or null reopen counts as false; true closes a port that is already open and opens it
  // anew.
  auto statuses = co_await midi->sync_output_ports_bounded(std::move(port_names), reopen.value_or(false));
  if (!statuses) co_return std::move(statuses).error();
  co_return midi::port_statuses_json(*statuses);
}

rt::Task<Reply> midi_sync_input_ports(AppHandle app, Midi midi, std::vector<std::string> port_names) {
  auto statuses = co_await midi->sync_input_ports_bounded(app.events(), std::move(port_names));
  if (!statuses) co_return std::move(statuses).error();
  co_return midi::port_statuses_json(*statuses);
}

Reply midi_send_sysex(Midi midi, std::string port_name, std::vector<std::uint8_t> data) {
  // Checked before the port is looked up, so a lone 0xF0 is refused with this text whatever the
  // port.
  if (!midi::is_sysex_packet(data)) return err("invalid SysEx packet");
  return sent(midi->send_bytes(port_name, data));
}

Reply midi_send_block(Midi midi, std::string port_name, std::uint8_t channel, std::optional<std::uint8_t> program,
                      std::vector<std::array<std::uint8_t, 2>> ccs) {
  // The program change goes out before the controllers. Each message is a send of its own, and the
  // first failure ends the block without taking back what was sent. With no program and no
  // controllers the port is never looked up, so even an unknown name answers null.
  if (program) GW_TRY_STATUS(midi->send_bytes(port_name, midi::program_change_bytes(channel, *program)));
  for (const auto& [controller, value] : ccs)
    GW_TRY_STATUS(midi::send_control_change(*midi, port_name, channel, controller, value));
  return null_reply();
}

Reply midi_program_change(Midi midi, std::string port_name, std::uint8_t channel, std::uint8_t program) {
  return sent(midi->send_bytes(port_name, midi::program_change_bytes(channel, program)));
}

Reply midi_control_change(Midi midi, std::string port_name, std::uint8_t channel, std::uint8_t cc, std::uint8_t value) {
  return sent(midi::send_control_change(*midi, port_name, channel, cc, value));
}

// Messages ahead of a failing one stay sent.
Reply midi_send_messages(Midi midi, std::string port_name, std::vector<midi::MidiOutputMessage> messages) {
  return sent(midi::send_messages(*midi, port_name, std::move(messages)));
}

}  // namespace gw::app::commands
