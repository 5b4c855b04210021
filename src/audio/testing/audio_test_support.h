#pragma once
// Fixtures shared by the engine tests: generated stems and queue draining.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <numbers>
#include <thread>
#include <vector>

#include "audio/decode/mapped_pcm.h"
#include "audio/engine/engine_state.h"
#include "audio/engine/loaded_stems.h"
#include "base/clock.h"

namespace gw::audio::testing {

// A stem whose frame i holds (left(i), right(i)).
inline LoadedStem make_stem(uint64_t frames, const std::function<float(uint64_t)>& left,
                            const std::function<float(uint64_t)>& right, uint64_t route_mask = 1) {
  std::vector<float> samples(2 * frames);
  for (uint64_t i = 0; i < frames; ++i) {
    samples[2 * i] = left(i);
    samples[2 * i + 1] = right(i);
  }
  LoadedStem stem;
  stem.id = "stem";
  stem.pcm = MappedPcm::from_samples(std::move(samples));
  stem.frames = frames;
  stem.route_mask = route_mask;
  return stem;
}

inline LoadedStem sine_stem(double hz, uint32_t rate, double seconds, float amplitude = 0.5f, uint64_t route_mask = 1) {
  auto f = [=](uint64_t i) { return amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * hz * i / rate)); };
  return make_stem(static_cast<uint64_t>(seconds * rate), f, f, route_mask);
}

// Frame i holds (i, -i): shows exactly which source frame was read.
inline LoadedStem index_stem(uint64_t frames, uint64_t route_mask = 1) {
  return make_stem(
      frames, [](uint64_t i) { return static_cast<float>(i); }, [](uint64_t i) { return -static_cast<float>(i); },
      route_mask);
}

inline std::shared_ptr<const LoadedStemSet> stem_set(std::vector<LoadedStem> stems, uint32_t rate) {
  auto set = std::make_shared<LoadedStemSet>();
  set->stems = std::move(stems);
  set->sample_rate = rate;
  return set;
}

inline std::vector<FrameQueueItem> drain(RouteQueue& queue) {
  std::vector<FrameQueueItem> out;
  FrameQueueItem item;
  while (queue.pop(item)) out.push_back(item);
  return out;
}

// Polls `pred` until it holds or `timeout` passes; false on timeout.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                std::chrono::milliseconds poll = std::chrono::milliseconds(2)) {
  const auto deadline = clock::now() + timeout;
  while (!pred()) {
    if (clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace gw::audio::testing
