#pragma once
// The JACK host of the device layer, on libjack itself: one device per JACK client that has audio input ports
// (named after the client, its input ports being the device's channels, in the server's order).
//
// RtAudio 5.2 also speaks JACK, but when the server goes away it closes the client from a thread of its own
// while JACK's thread is still inside the shutdown callback, which crashes the process now and then; here the
// shutdown only raises a flag and the stream is closed later by its owner.

#include <cstdint>
#include <memory>
#include <string>

#include "audio/devices/device_layer.h"
#include "base/clock.h"
#include "base/realtime.h"

namespace gw::audio::devices::detail {

struct JackHostOptions {
  std::string client_name;  // our streams' JACK client name
};

// When a cycle's first frame goes out, on our clock: the cycle's start on the server's microsecond clock
// (`cycle_start_us`), carried over by its age on that clock at `now` (`server_now_us`), since the server may keep
// a clock other than ours. A process call can run well after its cycle began; the block is still heard by the
// cycle's time, also when the server runs behind its own timeline (held-up cycles of a loaded server). Its
// estimate may stand a little ahead of its now; more than a cycle (`period_us`) ahead, as a loaded server
// without real-time priority has put it (200 ms), or a second old, it is no reading and gives `now`.
clock::Instant jack_cycle_start(clock::Instant now, std::uint64_t server_now_us, std::uint64_t cycle_start_us,
                                std::uint64_t period_us) GW_REALTIME;

// Fails when no JACK server accepts clients.
Result<std::unique_ptr<Host>> open_jack_host(HostId id, const JackHostOptions& options);

}  // namespace gw::audio::devices::detail
