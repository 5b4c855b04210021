#include "midi/midi_message.h"

namespace gw::midi {

Result<MidiOutputMessage> MidiOutputMessage::deserialize(const json::Value& v) {
  // Every member of a message is given once; command arguments keep only the later of two.
  if (auto twice = json::duplicate_key(v)) return json::duplicate_field(*twice);
  return json::read_tagged<MidiOutputMessage>(v, "MidiOutputMessage", "kind", json::struct_variant<Cc>("cc"),
                                              json::struct_variant<Pc>("pc"), json::struct_variant<Sysex>("sysex"));
}

}  // namespace gw::midi
