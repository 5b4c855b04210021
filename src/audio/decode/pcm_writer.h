#pragma once
// The output side of a stem conversion: linear-interpolation resampling to the output rate, written as raw
// little-endian f32 stereo frames into a cache file, with the stem's peak table built on the way.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "audio/decode/pcm_cache.h"
#include "audio/decode/peaks.h"
#include "base/files.h"
#include "base/result.h"

namespace gw::audio {

inline constexpr char kPcmFilePrefix[] = "gigwarden-pcm-";

class PcmWriter {
 public:
  // Creates a new cache file ("gigwarden-pcm-" + six random characters) in `folder`. Rates of 0 are read as 1.
  static Result<PcmWriter> create(const std::filesystem::path& folder, uint32_t source_rate, uint32_t output_rate);

  // A writer that never finished deletes its half-written file.
  PcmWriter(PcmWriter&&) noexcept = default;
  PcmWriter& operator=(PcmWriter&&) = delete;

  // Interleaved stereo samples at the source rate; a trailing half frame is ignored.
  Status write_resampled(std::span<const float> samples);
  // Silent source frames; they go through the resampler like audio.
  Status write_silence(uint64_t frames);
  // Pads the output to the exact length source frames x output rate / source rate by repeating the last frame.
  Status write_tail();
  // Maps the finished file; the mapping keeps `owner` (the folder holding the file) alive. The writer is spent
  // afterwards.
  Result<PcmCacheEntry> finish(std::shared_ptr<const void> owner = nullptr);

  const std::filesystem::path& path() const { return file_.path(); }
  uint64_t output_frames() const { return output_frames_; }
  uint64_t tail_frames() const { return tail_frames_; }

 private:
  PcmWriter(TempFile file, uint32_t source_rate, uint32_t output_rate);
  Status emit(const float* samples, uint64_t frames);

  TempFile file_;
  double position_ = 0.0;
  uint64_t received_ = 0;
  uint64_t emitted_ = 0;
  uint32_t source_rate_ = 1;
  uint32_t output_rate_ = 1;
  std::optional<std::pair<float, float>> last_frame_;
  std::vector<float> out_;
  std::vector<uint8_t> scratch_;  // bytes not yet written: less than a block of the file
  uint64_t samples_written_ = 0;
  uint64_t output_frames_ = 0;
  uint64_t tail_frames_ = 0;
  PeakTableBuilder peaks_;
};

}  // namespace gw::audio
