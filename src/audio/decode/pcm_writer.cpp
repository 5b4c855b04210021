/*
 * Turns decoded stereo chunks into a cache file at the output rate and builds the peak table from
 * the same samples. Audio and silence both pass through write_resampled, which carries its
 * position and the last frame from chunk to chunk, so chunk borders do not show in the result.
 * Output then goes through emit, which collects bytes and writes them in whole blocks. Callers
 * write all their input, then call write_tail once the source length is final, then finish, which
 * flushes the rest and maps the file.
 */
#include "audio/decode/pcm_writer.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <string>

namespace gw::audio {

namespace {

constexpr uint64_t kSilenceBlockFrames = 4096;
// The file is written in whole blocks of this size, the largest the system caches a file's pages in, so that
// its pages stay in memory as few large blocks, which the pager maps in at a fraction of the cost of small ones.
constexpr size_t kWriteBlockBytes = size_t{2} << 20;

// Both rates serve as divisors, so a zero must not get through.
uint32_t at_least_one(uint32_t rate) { return rate == 0 ? 1 : rate; }

}  // namespace

Result<PcmWriter> PcmWriter::create(const std::filesystem::path& folder, uint32_t source_rate, uint32_t output_rate) {
  GW_TRY(TempFile file, TempFile::create_in(folder, TempFileOptions{.prefix = kPcmFilePrefix}));
  return PcmWriter(std::move(file), source_rate, output_rate);
}

PcmWriter::PcmWriter(TempFile file, uint32_t source_rate, uint32_t output_rate)
    : file_(std::move(file)), source_rate_(at_least_one(source_rate)), output_rate_(at_least_one(output_rate)) {}

Status PcmWriter::emit(const float* samples, uint64_t frames) {
  if (frames == 0) return {};
  const size_t count = static_cast<size_t>(frames * 2);
  for (size_t i = 0; i < count; i += 2) peaks_.add(samples[i], samples[i + 1]);
  const size_t at = scratch_.size();
  scratch_.resize(at + count * sizeof(float));
  uint8_t* out = scratch_.data() + at;
  for (size_t i = 0; i < count; ++i) {
    // Interpolating between two huge samples of opposite sign can overflow; the file holds finite audio only.
    const float v = std::isfinite(samples[i]) ? samples[i] : 0.0f;
    auto bits = std::bit_cast<uint32_t>(v);
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(out + i * 4, &bits, 4);
    } else {
      for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<uint8_t>(bits >> (8 * b));
    }
  }
  // Counts samples accepted, including those still waiting in scratch_; finish uses it to
  // recognise an empty stem.
  samples_written_ += count;
  if (scratch_.size() < kWriteBlockBytes) return {};
  // Rounds down to whole blocks: of 5,000,000 waiting bytes, 4,194,304 are written and 805,696
  // move to the front for the next call.
  const size_t whole = scratch_.size() / kWriteBlockBytes * kWriteBlockBytes;
  GW_TRY_STATUS(file_.write_all(std::span<const uint8_t>(scratch_.data(), whole)));
  scratch_.erase(scratch_.begin(), scratch_.begin() + static_cast<ptrdiff_t>(whole));
  return {};
}

Status PcmWriter::write_resampled(std::span<const float> samples) {
  const uint64_t d = samples.size() / 2;
  if (d == 0) return {};
  const std::pair<float, float> chunk_last{samples[2 * d - 2], samples[2 * d - 1]};

  if (source_rate_ == output_rate_) {
    received_ += d;
    emitted_ += d;
    last_frame_ = chunk_last;
    GW_TRY_STATUS(emit(samples.data(), d));
    output_frames_ += d;
    return {};
  }

  const double step = static_cast<double>(source_rate_) / static_cast<double>(output_rate_);
  out_.clear();
  out_.reserve(2 * static_cast<size_t>(std::ceil(static_cast<double>(d) * output_rate_ / source_rate_)));
  for (;;) {
    const auto i = static_cast<uint64_t>(position_);
    // Interpolation needs frame i + 1, so the loop stops until a later chunk brings it. The
    // position therefore never falls more than one frame behind received_.
    if (i + 1 >= received_ + d) break;
    float al, ar;
    // The left neighbour belongs to the previous chunk. With received_ = 4 and position_ = 3.5, i
    // is 3, so a is last_frame_ and b is samples[0], halfway between them.
    if (i < received_) {
      const auto& first = last_frame_ ? *last_frame_ : std::pair<float, float>{samples[0], samples[1]};
      al = first.first;
      ar = first.second;
    } else {
      al = samples[2 * (i - received_)];
      ar = samples[2 * (i - received_) + 1];
    }
    const uint64_t b = i + 1 - received_;
    const float bl = samples[2 * b];
    const float br = samples[2 * b + 1];
    const auto f = static_cast<float>(position_ - static_cast<double>(i));
    out_.push_back((bl - al) * f + al);
    out_.push_back((br - ar) * f + ar);
    position_ += step;
    ++emitted_;
  }
  received_ += d;
  last_frame_ = chunk_last;
  const uint64_t produced = out_.size() / 2;
  GW_TRY_STATUS(emit(out_.data(), produced));
  output_frames_ += produced;
  return {};
}

Status PcmWriter::write_silence(uint64_t frames) {
  const std::vector<float> zeros(2 * kSilenceBlockFrames, 0.0f);
  while (frames > 0) {
    const uint64_t n = frames < kSilenceBlockFrames ? frames : kSilenceBlockFrames;
    GW_TRY_STATUS(write_resampled(std::span<const float>(zeros.data(), 2 * n)));
    frames -= n;
  }
  return {};
}

// The resampler holds back output past the last source frame. Going from 24000 to 48000, 100
// source frames yield 198, and the target of 200 leaves 2 to repeat. A second call adds nothing,
// because emitted_ then equals the target.
Status PcmWriter::write_tail() {
  if (source_rate_ == output_rate_ || received_ == 0) return {};
  const double exact = std::round(static_cast<double>(received_) * output_rate_ / source_rate_);
  // Converting a double of 2^64 or more to uint64_t is undefined, so such lengths are capped
  // first.
  const uint64_t target = exact >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(exact);
  if (target <= emitted_) return {};
  const auto fill = last_frame_.value_or(std::pair<float, float>{0.0f, 0.0f});
  uint64_t remaining = target - emitted_;
  std::vector<float> block;
  while (remaining > 0) {
    const uint64_t n = remaining < kSilenceBlockFrames ? remaining : kSilenceBlockFrames;
    block.resize(2 * n);
    for (uint64_t k = 0; k < n; ++k) {
      block[2 * k] = fill.first;
      block[2 * k + 1] = fill.second;
    }
    GW_TRY_STATUS(emit(block.data(), n));
    tail_frames_ += n;
    remaining -= n;
  }
  emitted_ = target;
  return {};
}

Result<PcmCacheEntry> PcmWriter::finish(std::shared_ptr<const void> owner) {
  if (!scratch_.empty()) GW_TRY_STATUS(file_.write_all(scratch_));
  scratch_.clear();
  // An empty file cannot be mapped, so one silent frame is written as filler; the entry still
  // reports 0 frames.
  if (samples_written_ == 0) {
    const uint8_t silent[8] = {};
    GW_TRY_STATUS(file_.write_all(silent));
  }
  const uint64_t frames = output_frames_ + tail_frames_;
  GW_TRY(auto pcm, MappedPcm::map_fd(file_.fd(), file_.path(), frames, std::move(owner)));
  // The mapping owns the file from here on: it deletes it when released.
  file_.keep();
  PcmCacheEntry entry;
  entry.pcm = std::move(pcm);
  entry.peaks = std::make_shared<const PeakTable>(peaks_.close());
  entry.frames = frames;
  return entry;
}

}  // namespace gw::audio
