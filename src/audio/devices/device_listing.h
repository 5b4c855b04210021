#pragma once
// The output devices the front end can route to, and the lookup from a route's device id back to a device.
//
// Device ids: a driver-host device is "<host name>::<device name>" ("JACK::system"); a system-host device is
// its bare name. The host part is compared ignoring ASCII case, the name exactly; the split is at the first "::".

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/devices/device_layer.h"
#include "base/result.h"

namespace gw::audio {

struct AudioOutputInfo {
  std::string id;
  std::string name;
  std::string backend;
  uint16_t channels = 0;
  bool is_default = false;
  bool operator==(const AudioOutputInfo&) const = default;
};

// Every output device, driver host first (left out when skip_asio). Never fails: a host or device that cannot
// be read is left out.
std::vector<AudioOutputInfo> list_output_info(devices::DeviceLayer& layer, bool skip_asio);

// The ids of the full listing, driver host included.
std::vector<std::string> list_output_ids(devices::DeviceLayer& layer);

// No id: the system host's default output device, or the platform's stand-in for a missing one.
Result<std::unique_ptr<devices::Device>> find_output_device(devices::DeviceLayer& layer,
                                                            const std::optional<std::string>& device_id);

// A device error's text for the performer: the device-in-use failure becomes the busy advice (and is logged),
// anything else passes unchanged.
std::string device_error_text(std::string text);

}  // namespace gw::audio
