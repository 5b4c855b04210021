#pragma once
// What a native set list reaches besides the engine, handed in by whoever starts it (the command handlers
// bind the application's states).

#include <functional>
#include <memory>
#include <vector>

#include "audio/records/cue_records.h"
#include "base/result.h"

namespace gw::midi {
class MidiCore;
}
namespace gw::ab_host {
class AbHostCore;
}

namespace gw::audio {
class AudioEngine;
}

namespace gw::audio::setlist {

struct SetlistPeers {
  std::shared_ptr<midi::MidiCore> midi;            // load MIDI and each song's MIDI timeline
  std::shared_ptr<ab_host::AbHostCore> companion;  // the next song's pedalboard warm-up; none: nothing is warmed
  // Replaces the preset timeline with a song's blocks (replaying the block in force); the caller holds
  // `transport_lock`.
  std::function<Status(AudioEngine&, std::vector<ScheduledPresetBlock>)> schedule_presets;
};

}  // namespace gw::audio::setlist
