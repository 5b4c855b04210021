#pragma once
// The companion's side of the shared-memory audio channel: maps the file the engine names, checks its
// header, and takes one block of frames per device period, as a sound card would.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <thread>

#include "base/result.h"

namespace gw::companion {

class ChannelReader {
 public:
  // Fails with a text when the file cannot be mapped or is not a channel of format version 2.
  static Result<std::unique_ptr<ChannelReader>> open(const std::filesystem::path& path, std::uint32_t block);
  ~ChannelReader();
  ChannelReader(const ChannelReader&) = delete;
  ChannelReader& operator=(const ChannelReader&) = delete;

  std::uint64_t frames_pulled() const { return pulled_.load(); }
  std::uint64_t underruns() const { return underruns_.load(); }
  std::uint32_t sample_rate() const { return rate_; }
  // Buffered frames as a share of the ring.
  double fill() const;
  void hold(bool on) { held_.store(on); }

 private:
  ChannelReader(std::byte* base, std::size_t size, std::uint32_t rate, std::uint32_t block);
  void run();
  std::uint64_t load(std::size_t at) const;
  void store(std::size_t at, std::uint64_t value);

  std::byte* base_;
  std::size_t size_;
  std::uint32_t rate_;
  std::uint32_t block_;
  std::uint64_t capacity_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> held_{false};
  std::atomic<std::uint64_t> pulled_{0};
  std::atomic<std::uint64_t> underruns_{0};
  std::thread thread_;
};

}  // namespace gw::companion
