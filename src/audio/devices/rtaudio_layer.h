#pragma once
// The device layer over RtAudio. Linux hosts: JACK in the driver role ("JACK::<client>" ids, one device per
// JACK client that has input ports; served by libjack directly, see jack_host.h) and ALSA in the system role.
// A Windows build gets ASIO and WASAPI from RtAudio here.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "audio/devices/device_layer.h"

namespace gw::audio::devices {

struct RtAudioLayerOptions {
  std::string client_name = "gigwarden";  // the JACK client name of our streams
  uint32_t buffer_frames = 512;           // where the program picks the period (ALSA); JACK uses the server's
};

std::unique_ptr<DeviceLayer> make_rtaudio_layer(RtAudioLayerOptions options = {});

namespace detail {

// RtAudio drops ALSA's reason when a PCM will not open. `try_open` opens the named PCM for playback and gives
// ALSA's negative error code (0 on success); a device held by another program then reads as in use, with the
// device-in-use status the engine recognises.
std::string describe_alsa_open_failure(const std::string& text, const std::function<int(const std::string&)>& try_open);

}  // namespace detail
}  // namespace gw::audio::devices
