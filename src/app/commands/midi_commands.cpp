#include "app/commands/midi_commands.h"

namespace gw::app::commands {

rt::Task<Reply> midi_list_ports() { co_return not_available("midi_list_ports"); }
rt::Task<Reply> midi_list_input_ports() { co_return not_available("midi_list_input_ports"); }
rt::Task<Reply> midi_sync_ports(Midi, std::vector<std::string>, std::optional<bool>) {
  co_return not_available("midi_sync_ports");
}
rt::Task<Reply> midi_sync_input_ports(AppHandle, Midi, std::vector<std::string>) {
  co_return not_available("midi_sync_input_ports");
}

Reply midi_send_sysex(Midi, std::string, std::vector<std::uint8_t>) { return not_available("midi_send_sysex"); }
Reply midi_send_block(Midi, std::string, std::uint8_t, std::optional<std::uint8_t>,
                      std::vector<std::array<std::uint8_t, 2>>) {
  return not_available("midi_send_block");
}
Reply midi_program_change(Midi, std::string, std::uint8_t, std::uint8_t) {
  return not_available("midi_program_change");
}
Reply midi_control_change(Midi, std::string, std::uint8_t, std::uint8_t, std::uint8_t) {
  return not_available("midi_control_change");
}
Reply midi_send_messages(Midi, std::string, std::vector<midi::MidiOutputMessage>) {
  return not_available("midi_send_messages");
}

}  // namespace gw::app::commands
