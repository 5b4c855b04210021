#pragma once
// The audio device layer of the output listings: one per application, made on first use, because making
// the machine's layer loads the audio hosts' libraries. Tests hand in a fake layer from the start.

#include <memory>
#include <mutex>

namespace gw::audio::devices {
class DeviceLayer;
}

namespace gw::app {

class SharedDeviceLayer {
 public:
  // Null: the machine's layer, made by the first get().
  explicit SharedDeviceLayer(std::shared_ptr<audio::devices::DeviceLayer> layer = nullptr);

  // The layer once made, else null; never blocks for long.
  std::shared_ptr<audio::devices::DeviceLayer> made() const;
  // The layer, made now if need be; may block.
  std::shared_ptr<audio::devices::DeviceLayer> get();

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<audio::devices::DeviceLayer> layer_;
};

}  // namespace gw::app
