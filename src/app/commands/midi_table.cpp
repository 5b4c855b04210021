#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/midi_commands.h"
#include "app/commands/rows.h"

namespace gw::app::commands {

std::vector<CommandRow> midi_rows() {
  using std::optional;
  using std::string;
  using std::uint8_t;
  using std::vector;
  constexpr auto core = state<midi::MidiCore>();
  return {
      run_task("midi_list_ports", midi_list_ports, core),
      run_task("midi_list_input_ports", midi_list_input_ports, core),
      run_task("midi_sync_ports", midi_sync_ports, core, arg<vector<string>>("portNames"),
               arg<optional<bool>>("reopen")),
      run_task("midi_sync_input_ports", midi_sync_input_ports, app_handle, core, arg<vector<string>>("portNames")),
      run_sync("midi_send_sysex", midi_send_sysex, core, arg<string>("portName"), arg<vector<uint8_t>>("data")),
      run_sync("midi_send_block", midi_send_block, core, arg<string>("portName"), arg<uint8_t>("channel"),
               arg<optional<uint8_t>>("program"), arg<vector<std::array<uint8_t, 2>>>("ccs")),
      run_sync("midi_send_messages", midi_send_messages, core, arg<string>("portName"),
               arg<vector<midi::MidiOutputMessage>>("messages")),
      run_sync("midi_program_change", midi_program_change, core, arg<string>("portName"), arg<uint8_t>("channel"),
               arg<uint8_t>("program")),
      run_sync("midi_control_change", midi_control_change, core, arg<string>("portName"), arg<uint8_t>("channel"),
               arg<uint8_t>("cc"), arg<uint8_t>("value")),
  };
}

}  // namespace gw::app::commands
