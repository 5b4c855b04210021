#pragma once
// The shared-memory audio channel to the companion application: a mapped file with a 128-byte header and a
// ring of stereo f32 frames. The engine writes the mix ahead of the companion's read position; the read
// position the companion publishes is the engine's clock in this mode, so the transport advances by exactly
// the frames consumed and stops when the companion stops reading.
//
// Owned and pumped by the output thread only.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "audio/engine/engine_state.h"
#include "audio/engine/mixer.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/result.h"

namespace gw::audio {

// The file's header: byte offsets, little-endian fields.
namespace companion_format {
inline constexpr char kMagic[4] = {'G', 'W', 'A', 'B'};
inline constexpr uint32_t kVersion = 2;
inline constexpr size_t kHeaderSize = 128;
inline constexpr size_t kMagicAt = 0;
inline constexpr size_t kVersionAt = 4;
inline constexpr size_t kHeaderSizeAt = 8;
inline constexpr size_t kSampleRateAt = 12;
inline constexpr size_t kChannelsAt = 16;
inline constexpr size_t kCapacityAt = 20;
inline constexpr size_t kBlockAt = 24;
inline constexpr size_t kStateAt = 28;
inline constexpr size_t kWritePositionAt = 32;
inline constexpr size_t kReadPositionAt = 40;
inline constexpr size_t kRenderGenerationAt = 48;
inline constexpr size_t kReaderUnderrunsAt = 56;
inline constexpr size_t kFramesWrittenAt = 64;
inline constexpr size_t kFrameBytes = 8;

enum State : uint32_t {
  kClosed = 0,
  kOpen = 1,     // transport stopped or song ended
  kPlaying = 3,  // ring filled to the target level
  kFilling = 5,  // after a reset while playing, until the target level is reached
  kStalled = 9,  // the reader stopped; kept until the next start
};
}  // namespace companion_format

inline constexpr std::string_view kCompanionFilePrefix = "gigwarden-mixo-audio-";
inline constexpr std::string_view kCompanionFileSuffix = ".bin";

struct CompanionChannelSettings {
  std::filesystem::path folder;                 // empty: the system's temporary folder
  std::chrono::milliseconds stall_after{2000};  // read position unchanged this long while playing: stop
};

// Ring geometry for a sample rate and the companion's block size.
struct CompanionGeometry {
  uint64_t block = 0;     // frames written at most per step
  uint64_t capacity = 0;  // ring length in frames
  uint64_t target = 0;    // frames kept buffered ahead of the reader
};
CompanionGeometry companion_geometry(uint32_t sample_rate, uint64_t block_size);

class CompanionAudioChannel {
 public:
  static Result<std::unique_ptr<CompanionAudioChannel>> create(std::shared_ptr<EngineState> state, uint32_t sample_rate,
                                                               uint64_t block_size, uint64_t output_generation,
                                                               const CompanionChannelSettings& settings = {});
  // Leaves state "closed" for the reader, unmaps and deletes the file.
  ~CompanionAudioChannel();
  CompanionAudioChannel(const CompanionAudioChannel&) = delete;
  CompanionAudioChannel& operator=(const CompanionAudioChannel&) = delete;

  // One pass: follow the reader, detect a stall or the song's end, top the ring up to the target.
  void pump(clock::Instant now = clock::now());

  const std::filesystem::path& path() const { return file_.path(); }
  uint64_t generation() const { return generation_; }
  uint32_t sample_rate() const { return sample_rate_; }
  uint64_t block_size() const { return requested_block_; }  // as requested, before limiting
  const CompanionGeometry& geometry() const { return geometry_; }

 private:
  CompanionAudioChannel(std::shared_ptr<EngineState> state, TempFile file, std::span<std::byte> mapping,
                        uint32_t sample_rate, uint64_t requested_block, CompanionGeometry geometry, uint64_t generation,
                        std::chrono::milliseconds stall_after, MixerContext mixer);

  uint64_t read_position() const;
  uint64_t reader_underruns() const;
  uint64_t write_position() const;
  void set_write_position(uint64_t frame);
  void set_state(uint32_t value);
  void reset_anchor(uint64_t read, clock::Instant now);
  // The output thread's steady work in this mode, at raised priority: checked like a device callback.
  void pass(bool playing, uint64_t read, clock::Instant now) GW_REALTIME;
  void fill(uint64_t read) GW_REALTIME;

  std::shared_ptr<EngineState> state_;
  TempFile file_;
  std::span<std::byte> mapping_;
  const uint32_t sample_rate_;
  const uint64_t requested_block_;
  const CompanionGeometry geometry_;
  const uint64_t generation_;
  const std::chrono::milliseconds stall_after_;
  MixerContext mixer_;
  std::vector<float> scratch_;

  uint64_t last_render_generation_ = ~uint64_t{0};
  uint64_t last_read_ = 0;
  clock::Instant last_progress_;
  uint64_t last_underruns_ = 0;
  uint64_t base_read_ = 0;
  uint64_t base_position_ = 0;
  bool filled_ = false;
  bool stalled_ = false;
};

}  // namespace gw::audio
