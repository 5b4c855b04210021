#pragma once
// Commands on MIDI ports: listing, keeping the open set in sync, and sending. Listings and syncs run on the
// blocking pool and answer in time even when the MIDI server hangs (midi::kPortsNotAnsweringText). The
// sends below block until their messages went out; their rows run them on the MIDI core's sender thread.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/dispatch.h"
#include "midi/midi_core.h"
#include "midi/midi_message.h"

namespace gw::app::commands {

using Midi = std::shared_ptr<midi::MidiCore>;

rt::Task<Reply> midi_list_ports(Midi midi);
rt::Task<Reply> midi_list_input_ports(Midi midi);
rt::Task<Reply> midi_sync_ports(Midi midi, std::vector<std::string> port_names, std::optional<bool> reopen);
rt::Task<Reply> midi_sync_input_ports(AppHandle app, Midi midi, std::vector<std::string> port_names);

Reply midi_send_sysex(Midi midi, std::string port_name, std::vector<std::uint8_t> data);
Reply midi_send_block(Midi midi, std::string port_name, std::uint8_t channel, std::optional<std::uint8_t> program,
                      std::vector<std::array<std::uint8_t, 2>> ccs);
Reply midi_program_change(Midi midi, std::string port_name, std::uint8_t channel, std::uint8_t program);
Reply midi_control_change(Midi midi, std::string port_name, std::uint8_t channel, std::uint8_t cc, std::uint8_t value);
Reply midi_send_messages(Midi midi, std::string port_name, std::vector<midi::MidiOutputMessage> messages);

}  // namespace gw::app::commands
