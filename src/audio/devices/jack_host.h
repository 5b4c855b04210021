#pragma once
// The JACK host of the device layer, on libjack itself: one device per JACK client that has audio input ports
// (named after the client, its input ports being the device's channels, in the server's order).
//
// RtAudio 5.2 also speaks JACK, but when the server goes away it closes the client from a thread of its own
// while JACK's thread is still inside the shutdown callback, which crashes the process now and then; here the
// shutdown only raises a flag and the stream is closed later by its owner.

#include <memory>
#include <string>

#include "audio/devices/device_layer.h"

namespace gw::audio::devices::detail {

struct JackHostOptions {
  std::string client_name;  // our streams' JACK client name
};

// Fails when no JACK server accepts clients.
Result<std::unique_ptr<Host>> open_jack_host(HostId id, const JackHostOptions& options);

}  // namespace gw::audio::devices::detail
