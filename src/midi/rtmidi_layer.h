#pragma once
// The port layer over RtMidi. Linux lists the JACK MIDI ports of a running JACK server (full "client:port"
// names) followed by the ALSA sequencer's ports where /dev/snd/seq exists; a Windows build gets winmm from
// the same library. Our own clients' ports are not listed.
//
// JACK specifics handled here: RtMidi moves everything queued in one server cycle into the port at once
// and drops what does not fit, so sends are paced to a share of the port per server cycle; a message
// larger than RtMidi's queue would vanish, so it fails; and RtMidi's send waits for room forever once the
// server is gone or has stopped running cycles, so a watch on the server fails sends instead. Only a server
// that went away loses a port: one that stalled takes the next send once it runs again. Closing an
// output waits until the server has moved what was written into the port. The clients of a server that
// went away are never touched again (the JACK library frees them under us once anything opens a new
// client), and a connection whose server has stalled is closed on a thread of its own once it runs again.
// JACK's ports are listed through the one watch client the layer keeps while its server runs, so a listing
// opens and closes no client: a stopping server would wait out its client time-out for each such request
// under way. Input arrives on the server's real-time thread and goes through an InputRelay.

#include <chrono>
#include <memory>
#include <string>

#include "midi/input_relay.h"
#include "midi/port_layer.h"

namespace gw::midi {

struct RtMidiLayerOptions {
  std::string output_client = "tennowick-out";
  std::string input_client = "tennowick-in";
  std::string watch_client = "tennowick-watch";  // holds no ports; lists them, notices a server that went or stalls
  std::string sequencer_device = "/dev/snd/seq";
  // A JACK server that has run no cycle for this long (at least six of its periods) counts as stalled:
  // sends to it fail at once instead of waiting for it.
  std::chrono::milliseconds server_stall{250};
  InputRelayOptions relay;
};

std::shared_ptr<PortLayer> make_rtmidi_layer(RtMidiLayerOptions options = {});

}  // namespace gw::midi
