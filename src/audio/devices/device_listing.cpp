/*
 * Lists output devices by walking the hosts of a DeviceLayer, and turns a device id back into a
 * Device by walking them again. Nothing is cached: both directions query the layer anew, so an id
 * from an earlier listing can stop resolving. They depend on one id form, which the listing builds
 * with kIdSeparator and the lookup splits at the same separator. The listing skips what it cannot
 * read, while the lookup reports an error.
 */
#include "audio/devices/device_listing.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/log.h"

namespace gw::audio {
namespace {

using devices::Device;
using devices::DeviceLayer;
using devices::HostId;
using devices::HostRole;

constexpr std::string_view kLogTarget = "app_lib::audio";
constexpr std::string_view kIdSeparator = "::";
constexpr uint16_t kFallbackChannels = 2;

// Changes only the bytes A to Z, so the result does not depend on the locale and the bytes of
// non-ASCII UTF-8 names stay as they are.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

// Takes the largest count among the supported ranges, so {2, 8, 4} gives 8. A list that reads
// successfully but is empty gives kFallbackChannels at once; the default configuration is
// consulted only when reading the ranges fails.
uint16_t output_channels(Device& device) {
  if (auto ranges = device.supported_output_configs(); ranges.ok()) {
    uint16_t most = 0;
    for (const auto& r : *ranges) most = std::max(most, r.channels);
    return ranges->empty() ? kFallbackChannels : most;
  }
  if (auto config = device.default_output_config(); config.ok()) return config->channels;
  return kFallbackChannels;
}

// A missing default and a default whose name cannot be read both give nullopt, and the listing
// then marks no device.
std::optional<std::string> default_device_name(devices::Host& host) {
  auto device = host.default_output_device();
  if (!device) return std::nullopt;
  auto name = device->name();
  if (!name.ok()) return std::nullopt;
  return std::move(name).value();
}

}  // namespace

std::string device_error_text(std::string text) {
  // The search runs on a lowered copy so that 0X8889000A matches too, while unmatched text goes
  // back with its case intact.
  const std::string lowered = ascii_lower(text);
  // The device-in-use status, as hexadecimal and as a signed 32-bit decimal.
  if (lowered.find("0x8889000a") == std::string::npos && lowered.find("-2004287478") == std::string::npos) return text;
  // The advice replaces the original text, so it is logged here before it is lost to the caller.
  log::error(kLogTarget, "audio device is busy: {}", text);
  return "Звуковая карта занята другим приложением. Если открыт Mixloft, выберите «Настройки → Звук → Через "
         "Mixloft». Иначе закройте приложение, которое использует звук.";
}

std::vector<AudioOutputInfo> list_output_info(DeviceLayer& layer, bool skip_asio) {
  std::vector<AudioOutputInfo> out;
  for (const HostId& id : layer.available_hosts()) {
    // The skip comes before open_host, so with skip_asio set the driver host is not even opened.
    if (skip_asio && id.role == HostRole::Driver) continue;
    auto host = layer.open_host(id.role);
    if (!host.ok()) continue;
    const bool system = id.role == HostRole::System;
    const std::optional<std::string> default_name = system ? default_device_name(**host) : std::nullopt;
    auto devices = (*host)->output_devices();
    if (!devices.ok()) continue;
    for (auto& device : *devices) {
      auto name = device->name();
      if (!name.ok()) continue;
      AudioOutputInfo info;
      // Copies the name into the id. This must come before the next line, which moves the string
      // out of name.
      info.id = system ? *name : id.name + std::string(kIdSeparator) + *name;
      info.name = std::move(name).value();
      info.backend = id.name;
      info.channels = output_channels(*device);
      // The match is by name alone, so devices sharing the default's name are all marked.
      info.is_default = system && default_name && *default_name == info.name;
      out.push_back(std::move(info));
    }
  }
  return out;
}

std::vector<std::string> list_output_ids(DeviceLayer& layer) {
  std::vector<std::string> ids;
  for (auto& info : list_output_info(layer, false)) ids.push_back(std::move(info.id));
  return ids;
}

Result<std::unique_ptr<Device>> find_output_device(DeviceLayer& layer, const std::optional<std::string>& device_id) {
  const std::vector<HostId> hosts = layer.available_hosts();
  const auto system_host = [&]() -> const HostId* {
    for (const auto& h : hosts)
      if (h.role == HostRole::System) return &h;
    return nullptr;
  };

  if (!device_id) {
    // Checked before opening, so that a missing system host gives the same error as a missing
    // default device.
    if (system_host() == nullptr) return err("no default output device");
    GW_TRY(auto host, layer.open_host(HostRole::System));
    auto device = host->default_route_device();
    if (!device) return err("no default output device");
    return device;
  }

  HostRole role = HostRole::System;
  std::string name;
  // For "JACK::a::b" the split is 4: the backend is "JACK" and the name starts at 4 + 2 = 6,
  // giving "a::b".
  if (const size_t split = device_id->find(kIdSeparator); split != std::string::npos) {
    const std::string_view backend = std::string_view(*device_id).substr(0, split);
    const auto match = std::find_if(hosts.begin(), hosts.end(),
                                    [&](const HostId& h) { return equal_ignoring_ascii_case(h.name, backend); });
    if (match == hosts.end()) return err("audio backend is unavailable: " + std::string(backend));
    role = match->role;
    name = device_id->substr(split + kIdSeparator.size());
  } else {
    if (system_host() == nullptr) return err("output not found: " + *device_id);
    name = *device_id;
  }

  GW_TRY(auto host, layer.open_host(role));
  auto devices = host->output_devices();
  if (!devices.ok()) {
    // Only system-host errors go through the busy advice; a driver host's error keeps its own text
    // even when it contains the same code.
    if (role == HostRole::System) return err(device_error_text(devices.error_text()));
    return std::move(devices).error();
  }
  for (auto& device : *devices) {
    auto device_name = device->name();
    // With duplicate names the first readable match wins.
    if (device_name.ok() && *device_name == name) return std::move(device);
  }
  return err("output not found: " + name);
}

}  // namespace gw::audio
