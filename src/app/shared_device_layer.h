#pragma once
// The audio device layer of the output listings: one per application, made on first use, because making
// the machine's layer loads the audio hosts' libraries. Tests hand in a fake layer from the start.
//
// A driver or audio server can hang inside any call (a stopped server holds its clients' calls for good),
// so a listing runs on the blocking pool and is waited for with a time limit: the command answers in time
// and the stuck job goes on alone. One listing of each kind is read at a time; callers that come while it
// is under way wait for its answer, so a burst of listings costs one read and at most one stuck thread.

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "audio/devices/device_listing.h"
#include "base/channel.h"
#include "base/result.h"
#include "base/runtime.h"

namespace gw::audio::devices {
class DeviceLayer;
}

namespace gw::app {

inline constexpr std::string_view kDevicesNotAnsweringText =
    "Список аудиоустройств не получен вовремя: звуковая система не отвечает. Проверьте её и повторите.";

class SharedDeviceLayer {
 public:
  using Listing = Result<std::vector<audio::AudioOutputInfo>>;

  // Null: the machine's layer, made by the first get().
  explicit SharedDeviceLayer(std::shared_ptr<audio::devices::DeviceLayer> layer = nullptr,
                             rt::Duration wait = std::chrono::seconds(10));

  // The layer, made now if need be; may block.
  std::shared_ptr<audio::devices::DeviceLayer> get();

  // `audio::list_output_info(layer, skip_asio)`, joining the listing of that kind under way if there is one.
  // The not-answering text when no answer came within the time limit of when that listing began (at once
  // for a caller that joins a listing already that old).
  static rt::Task<Listing> list_outputs(std::shared_ptr<SharedDeviceLayer> slot, bool skip_asio);

 private:
  using Answer = std::shared_ptr<const Listing>;
  struct Flight {
    rt::BroadcastSender<Answer> answer;
    std::chrono::steady_clock::time_point began;
  };

  mutable std::mutex mutex_;
  std::shared_ptr<audio::devices::DeviceLayer> layer_;
  const rt::Duration wait_;
  std::array<std::optional<Flight>, 2> flights_;  // the listing under way, by skip_asio
};

}  // namespace gw::app
