#pragma once
// The audio device layer of the output listings: one per application, made on first use, because making
// the machine's layer loads the audio hosts' libraries. Tests hand in a fake layer from the start.
//
// A driver or audio server can hang inside any call (a stopped server holds its clients' calls for good),
// so listings run on the blocking pool with a time limit: the command answers in time and the stuck job
// goes on alone. While a few such jobs are out, a new listing is not started at all.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>
#include <type_traits>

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
  // Null: the machine's layer, made by the first get().
  explicit SharedDeviceLayer(std::shared_ptr<audio::devices::DeviceLayer> layer = nullptr,
                             rt::Duration wait = std::chrono::seconds(10));

  // The layer, made now if need be; may block.
  std::shared_ptr<audio::devices::DeviceLayer> get();

  // `read(layer)` on the blocking pool, waited for at most the layer's time limit. Failure: the
  // not-answering text (also at once while kMaxUnanswered earlier reads are still out).
  template <class F>
  static auto read_bounded(std::shared_ptr<SharedDeviceLayer> slot, F read)
      -> rt::Task<Result<std::invoke_result_t<F&, audio::devices::DeviceLayer&>>>;

  static constexpr int kMaxUnanswered = 4;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<audio::devices::DeviceLayer> layer_;
  const rt::Duration wait_;
  std::shared_ptr<std::atomic<int>> running_ = std::make_shared<std::atomic<int>>(0);
};

template <class F>
auto SharedDeviceLayer::read_bounded(std::shared_ptr<SharedDeviceLayer> slot, F read)
    -> rt::Task<Result<std::invoke_result_t<F&, audio::devices::DeviceLayer&>>> {
  using T = std::invoke_result_t<F&, audio::devices::DeviceLayer&>;
  std::shared_ptr<std::atomic<int>> running = slot->running_;
  if (running->fetch_add(1) >= kMaxUnanswered) {
    running->fetch_sub(1);
    co_return err(std::string(kDevicesNotAnsweringText));
  }
  const rt::Duration wait = slot->wait_;
  auto job = rt::spawn_blocking([slot = std::move(slot), running, read = std::move(read)]() mutable -> T {
    struct Done {
      std::atomic<int>& count;
      ~Done() { count.fetch_sub(1); }
    } done{*running};
    auto layer = slot->get();
    return read(*layer);
  });
  auto joined = co_await rt::timeout(wait, job.join());
  if (!joined.ok()) co_return err(std::string(kDevicesNotAnsweringText));
  if (!joined->ok()) co_return err(joined->error_text());
  co_return std::move(*joined).value();
}

}  // namespace gw::app
