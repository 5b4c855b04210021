#include "midi/midi_message.h"

namespace gw::midi {

Result<MidiOutputMessage> MidiOutputMessage::deserialize(const json::Value& v) {
  return json::read_tagged<MidiOutputMessage>(v, "MidiOutputMessage", "kind", json::struct_variant<Cc>("cc"),
                                              json::struct_variant<Pc>("pc"), json::struct_variant<Sysex>("sysex"));
}

}  // namespace gw::midi
