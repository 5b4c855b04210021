#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/commands/midi_commands.h"
#include "app/commands/rows.h"

namespace gw::app::commands {

namespace {

// A send waits for its port, and a server that stops running holds it until the port layer gives up, so
// the sends run on the MIDI core's sender thread in the order the commands came, and the command thread
// goes on meanwhile.
template <class... Args>
auto queued(Reply (*send)(Midi, Args...)) {
  return [send](Later later, Midi midi, Args... args) {
    auto& core = *midi;
    core.queue([send, later = std::move(later), midi = std::move(midi), ... args = std::move(args)]() mutable {
      later(send(std::move(midi), std::move(args)...));
    });
  };
}

}  // namespace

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
      run_sync_answer_later("midi_send_sysex", queued(midi_send_sysex), core, arg<string>("portName"),
                            arg<vector<uint8_t>>("data")),
      run_sync_answer_later("midi_send_block", queued(midi_send_block), core, arg<string>("portName"),
                            arg<uint8_t>("channel"), arg<optional<uint8_t>>("program"),
                            arg<vector<std::array<uint8_t, 2>>>("ccs")),
      run_sync_answer_later("midi_send_messages", queued(midi_send_messages), core, arg<string>("portName"),
                            arg<vector<midi::MidiOutputMessage>>("messages")),
      run_sync_answer_later("midi_program_change", queued(midi_program_change), core, arg<string>("portName"),
                            arg<uint8_t>("channel"), arg<uint8_t>("program")),
      run_sync_answer_later("midi_control_change", queued(midi_control_change), core, arg<string>("portName"),
                            arg<uint8_t>("channel"), arg<uint8_t>("cc"), arg<uint8_t>("value")),
  };
}

}  // namespace gw::app::commands
