#include "app/shared_device_layer.h"

#include "audio/devices/rtaudio_layer.h"

namespace gw::app {

SharedDeviceLayer::SharedDeviceLayer(std::shared_ptr<audio::devices::DeviceLayer> layer, rt::Duration wait)
    : layer_(std::move(layer)), wait_(wait) {}

std::shared_ptr<audio::devices::DeviceLayer> SharedDeviceLayer::get() {
  std::lock_guard lock(mutex_);
  if (!layer_) layer_ = audio::devices::make_rtaudio_layer();
  return layer_;
}

}  // namespace gw::app
