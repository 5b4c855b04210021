#pragma once
// The application-wide MIDI state: the open port connections by exact port name.

#include <map>
#include <memory>
#include <string>

#include "base/poison_mutex.h"

namespace gw::midi {

class MidiOutputConnection;
class MidiInputConnection;

struct MidiPorts {
  std::map<std::string, std::shared_ptr<MidiOutputConnection>> open_outputs;
  std::map<std::string, std::shared_ptr<MidiInputConnection>> open_inputs;
};

// Users lock it and carry on even after a holder failed: a half-updated map of ports is still the
// best knowledge of what is open.
struct MidiCore {
  PoisonMutex<MidiPorts> ports;
};

}  // namespace gw::midi
