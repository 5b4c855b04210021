#include "app/shared_device_layer.h"

#include <exception>
#include <string>
#include <utility>

#include "audio/devices/rtaudio_layer.h"

namespace gw::app {

SharedDeviceLayer::SharedDeviceLayer(std::shared_ptr<audio::devices::DeviceLayer> layer, rt::Duration wait)
    : layer_(std::move(layer)), wait_(wait) {}

std::shared_ptr<audio::devices::DeviceLayer> SharedDeviceLayer::get() {
  std::lock_guard lock(mutex_);
  if (!layer_) layer_ = audio::devices::make_rtaudio_layer();
  return layer_;
}

rt::Task<SharedDeviceLayer::Listing> SharedDeviceLayer::list_outputs(std::shared_ptr<SharedDeviceLayer> slot,
                                                                     bool skip_asio) {
  const size_t kind = skip_asio ? 1 : 0;
  std::optional<rt::BroadcastReceiver<Answer>> answer;
  rt::Duration left = slot->wait_;
  {
    std::lock_guard lock(slot->mutex_);
    std::optional<Flight>& flight = slot->flights_[kind];
    const auto now = std::chrono::steady_clock::now();
    if (flight) {
      left = flight->began + slot->wait_ - now;
      // That listing has had its time: the server does not answer, and nothing new is sent into it.
      if (left <= rt::Duration::zero()) co_return err(std::string(kDevicesNotAnsweringText));
      answer.emplace(flight->answer.subscribe());
    } else {
      auto [sender, receiver] = rt::broadcast_channel<Answer>(1);
      flight = Flight{sender, now};
      answer.emplace(std::move(receiver));
      rt::spawn_blocking([slot, kind, skip_asio, sender = std::move(sender)]() {
        Listing listing = [&]() -> Listing {
          try {
            return audio::list_output_info(*slot->get(), skip_asio);
          } catch (const std::exception& e) {
            return err(e.what());
          }
        }();
        {
          // Gone before the answer: a caller that comes now starts a new listing rather than wait for an
          // answer already sent.
          std::lock_guard done(slot->mutex_);
          slot->flights_[kind].reset();
        }
        (void)sender.send(std::make_shared<const Listing>(std::move(listing)));
      });
    }
  }
  auto received = co_await rt::timeout(left, answer->recv());
  if (!received.ok() || !received->ok()) co_return err(std::string(kDevicesNotAnsweringText));
  co_return *received->value();
}

}  // namespace gw::app
