/*
 * Feeds the engine's mix to the companion through a mapped file. create lays out the header and
 * opens the channel; after that each pump reads how far the companion has come, pass moves the
 * transport by the frames consumed, and fill mixes ahead up to the target. Read and write
 * positions are running frame counts, reduced to a ring slot only when samples are stored.
 * base_read_ and base_position_ tie a reader position to a transport position, and a new render
 * generation drops the buffered audio and ties them afresh.
 */
#include "audio/output/companion_channel.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "audio/engine/engine_math.h"
#include "audio/engine/output_status.h"
#include "audio/engine/render.h"
#include "audio/engine/transport.h"

namespace gw::audio {

namespace fmt_ = companion_format;

static_assert(std::endian::native == std::endian::little, "the channel file is little-endian");

namespace {

constexpr uint64_t kMinBlock = 32;
constexpr uint64_t kMaxBlock = 8192;

// atomic_ref needs aligned storage: the mapping starts on a page, and the header keeps 64-bit
// fields at multiples of 8 and 32-bit ones at multiples of 4. A new field must follow this.
template <class T>
std::atomic_ref<T> field(std::span<std::byte> mapping, size_t offset) {
  return std::atomic_ref<T>(*reinterpret_cast<T*>(mapping.data() + offset));
}

// A plain, non-atomic copy, meant for header fields written before the state is published.
template <class T>
void put(std::span<std::byte> mapping, size_t offset, T value) {
  std::memcpy(mapping.data() + offset, &value, sizeof value);
}

}  // namespace

// At 48000 Hz with blocks of 256, half a second gives a capacity of 24000 and 80 ms a target of
// 3840. Large blocks take over: 10000 is limited to 8192, giving 131072 and 32768. The target
// never exceeds the capacity, so filling cannot overwrite unread frames.
CompanionGeometry companion_geometry(uint32_t sample_rate, uint64_t block_size) {
  CompanionGeometry g;
  g.block = std::clamp(block_size, kMinBlock, kMaxBlock);
  g.capacity = std::max<uint64_t>(sample_rate / 2, 16 * g.block);
  g.target = std::min(g.capacity, std::max<uint64_t>(uint64_t{sample_rate} * 80 / 1000, 4 * g.block));
  return g;
}

Result<std::unique_ptr<CompanionAudioChannel>> CompanionAudioChannel::create(std::shared_ptr<EngineState> state,
                                                                             uint32_t sample_rate, uint64_t block_size,
                                                                             uint64_t output_generation,
                                                                             const CompanionChannelSettings& settings) {
  const CompanionGeometry geometry = companion_geometry(sample_rate, block_size);
  set_companion_stalled(*state, false);

  std::error_code ignored;
  const std::filesystem::path folder =
      settings.folder.empty() ? std::filesystem::temp_directory_path(ignored) : settings.folder;
  auto file = TempFile::create_in(
      folder, {.prefix = std::string(kCompanionFilePrefix), .suffix = std::string(kCompanionFileSuffix)});
  if (!file.ok()) return err("could not create Mixloft audio channel: " + file.error_text());

  const size_t bytes = fmt_::kHeaderSize + fmt_::kFrameBytes * geometry.capacity;
  // From here on an error return destroys the temporary file object, which deletes the file.
  if (::ftruncate(file->fd(), static_cast<off_t>(bytes)) != 0) {
    return err("could not size Mixloft audio channel: " + os_error_text(errno));
  }
  void* mapped = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, file->fd(), 0);
  if (mapped == MAP_FAILED) return err("could not map Mixloft audio channel: " + os_error_text(errno));
  std::span<std::byte> mapping(static_cast<std::byte*>(mapped), bytes);

  std::memset(mapping.data(), 0, bytes);
  std::memcpy(mapping.data() + fmt_::kMagicAt, fmt_::kMagic, sizeof fmt_::kMagic);
  put<uint32_t>(mapping, fmt_::kVersionAt, fmt_::kVersion);
  put<uint32_t>(mapping, fmt_::kHeaderSizeAt, static_cast<uint32_t>(fmt_::kHeaderSize));
  put<uint32_t>(mapping, fmt_::kSampleRateAt, sample_rate);
  put<uint32_t>(mapping, fmt_::kChannelsAt, 2);
  put<uint32_t>(mapping, fmt_::kCapacityAt, static_cast<uint32_t>(geometry.capacity));
  put<uint32_t>(mapping, fmt_::kBlockAt, static_cast<uint32_t>(geometry.block));
  // Stored last and with release, so a reader that acquires the open state also sees the complete
  // header.
  field<uint32_t>(mapping, fmt_::kStateAt).store(fmt_::kOpen, std::memory_order_release);

  // Built before the state pointer is moved into the channel below.
  MixerContext mixer =
      build_mixer_context(state, output_generation, 2, {make_mixer_route(0, 0, 1, false)}, sample_rate, false);
  return std::unique_ptr<CompanionAudioChannel>(
      new CompanionAudioChannel(std::move(state), std::move(file).value(), mapping, sample_rate, block_size, geometry,
                                output_generation, settings.stall_after, std::move(mixer)));
}

// The state parameter has been moved from by the time base_position_ is set, so that reads state_,
// which is declared first and therefore initialised first. scratch_ gets its full size here so
// that the real-time fill need not allocate.
CompanionAudioChannel::CompanionAudioChannel(std::shared_ptr<EngineState> state, TempFile file,
                                             std::span<std::byte> mapping, uint32_t sample_rate,
                                             uint64_t requested_block, CompanionGeometry geometry, uint64_t generation,
                                             std::chrono::milliseconds stall_after, MixerContext mixer)
    : state_(std::move(state)),
      file_(std::move(file)),
      mapping_(mapping),
      sample_rate_(sample_rate),
      requested_block_(requested_block),
      geometry_(geometry),
      generation_(generation),
      stall_after_(stall_after),
      mixer_(std::move(mixer)),
      scratch_(2 * geometry.block, 0.0f),
      last_progress_(clock::now()),
      base_position_(state_->transport.position.load()) {}

// The closed state must be written while the mapping still exists; a reader with its own mapping
// can see it even after the file is deleted.
CompanionAudioChannel::~CompanionAudioChannel() {
  set_state(fmt_::kClosed);
  ::munmap(mapping_.data(), mapping_.size());
  // file_ deletes the file.
}

uint64_t CompanionAudioChannel::read_position() const {
  return field<uint64_t>(mapping_, fmt_::kReadPositionAt).load(std::memory_order_acquire);
}
uint64_t CompanionAudioChannel::reader_underruns() const {
  return field<uint64_t>(mapping_, fmt_::kReaderUnderrunsAt).load(std::memory_order_acquire);
}
// Relaxed is enough, since this side writes the field itself.
uint64_t CompanionAudioChannel::write_position() const {
  return field<uint64_t>(mapping_, fmt_::kWritePositionAt).load(std::memory_order_relaxed);
}
// Release makes the samples stored before it visible to a reader that acquires the new position.
void CompanionAudioChannel::set_write_position(uint64_t frame) {
  field<uint64_t>(mapping_, fmt_::kWritePositionAt).store(frame, std::memory_order_release);
}
void CompanionAudioChannel::set_state(uint32_t value) {
  field<uint32_t>(mapping_, fmt_::kStateAt).store(value, std::memory_order_release);
}

// Buffered audio was dropped or the transport stopped: the next filled ring re-anchors on the reader.
void CompanionAudioChannel::reset_anchor(uint64_t read, clock::Instant now) {
  // Write equal to read means an empty ring, so whatever was buffered is dropped.
  set_write_position(read);
  filled_ = false;
  base_read_ = read;
  base_position_ = state_->transport.position.load();
  last_progress_ = now;
  mixer_.clock_valid = false;
}

void CompanionAudioChannel::pump(clock::Instant now) {
  EngineState& st = *state_;
  const bool playing = st.transport.playing.load();
  const uint64_t read = read_position();
  // Any change of the read position counts as progress and restarts the stall timer.
  if (read != last_read_) {
    last_read_ = read;
    last_progress_ = now;
  }
  if (playing && stalled_) {
    // A start after a stall: begin from the reader with freshly rendered audio. Asking for that takes the
    // render lock, which is why this rare step stays outside the real-time pass.
    stalled_ = false;
    // Underruns the reader reported during the stall are taken as seen, so the restart does not
    // count them.
    last_underruns_ = reader_underruns();
    set_companion_stalled(st, false);
    set_state(fmt_::kFilling);
    set_write_position(read);
    // This raises the render generation, so the next pass re-anchors before it fills.
    notify_state_changed(st, false);
    return;
  }
  pass(playing, read, now);
}

void CompanionAudioChannel::pass(bool playing, uint64_t read, clock::Instant now) {
  EngineState& st = *state_;
  // Peeked, not copied: a copy takes the slot's lock and could end up dropping the last reference here.
  RtReadGuard guard(st.rt_readers);
  const MixParams& mix = *st.mix.peek(guard);
  const CompiledPerformancePlan* plan = st.plan_slot.peek(guard);
  const uint64_t generation = st.render.render_generation.load();
  const uint64_t underruns = reader_underruns();

  // The remembered generation starts as all ones, so the first pass normally comes through here
  // too and publishes the current one.
  if (generation != last_render_generation_) {
    set_state(playing ? fmt_::kFilling : fmt_::kOpen);
    field<uint64_t>(mapping_, fmt_::kRenderGenerationAt).store(generation, std::memory_order_release);
    last_render_generation_ = generation;
    reset_anchor(read, now);
  }

  // Re-anchoring on every stopped pass keeps the stall timer fresh, so idle time before a start is
  // not held against the reader. The stalled state stays visible until that start.
  if (!playing) {
    set_state(stalled_ ? fmt_::kStalled : fmt_::kOpen);
    reset_anchor(read, now);
    return;
  }

  if (filled_) {
    if (now - last_progress_ >= stall_after_) {
      // The reason goes out before the stop, so whoever sees playback stopped also sees why.
      filled_ = false;
      stalled_ = true;
      set_state(fmt_::kStalled);
      stop_for_reason(st, StopReason::CompanionStalled);
      return;
    }
    // With base_read_ 1000, base_position_ 96000 and a read position of 1256, the transport moves
    // to 96256.
    if (read > base_read_) {
      const uint64_t advanced = saturating_add<uint64_t>(base_position_, read - base_read_);
      // A seek in between wins; the re-render it causes re-anchors on the next pass.
      if (advance_position(st, base_position_, advanced, mix, plan)) base_position_ = advanced;
    }
    base_read_ = read;
  }

  // At least 1, so the divisions by it stay defined when no rate is set.
  const double s = static_cast<double>(std::max<uint32_t>(st.transport.sample_rate.load(), 1));
  if (const auto song_ends =
          song_end(plan, st.transport.duration_frames.load(), s, rate_from_pm(mix.playback_rate_pm))) {
    // The output latency is added to the song's end: an end at frame 48000 with 480 frames of
    // latency stops at 48480.
    const uint64_t end = saturating_add<uint64_t>(st.transport.latency_frames.load(), song_ends->frame);
    if (st.transport.position.load() >= end) {
      stop_at_song_end(st, engine_whole_ms(st), end);
      set_state(fmt_::kOpen);
      filled_ = false;
      return;
    }
  }

  // A rise counts as one underrun however large it is. The mixer clock is then set back to the
  // transport position.
  if (underruns > last_underruns_) {
    last_underruns_ = underruns;
    count_underrun(st);
    mixer_.clock_s = static_cast<double>(st.transport.position.load()) / s;
  }

  if (!filled_) {
    set_state(fmt_::kFilling);
    // An empty ring takes the whole target at once, so with stems loaded that many frames must be
    // queued first. Without stems filling starts right away.
    if (st.stems_slot.peek(guard) && st.route_queues[0].len() < geometry_.target) return;
  }
  fill(read);
}

void CompanionAudioChannel::fill(uint64_t read) {
  EngineState& st = *state_;
  const double s = static_cast<double>(std::max<uint32_t>(st.transport.sample_rate.load(), 1));
  uint64_t w = write_position();
  // The reader has run past the written audio. Writing resumes at its position, so with 5000
  // written and 5256 read the 256 missed frames are skipped.
  if (w < read) mixer_.clock_s = static_cast<double>(st.transport.position.load()) / s;
  w = std::max(w, read);
  uint64_t buffered = std::min(w - read, geometry_.capacity);
  float* ring = reinterpret_cast<float*>(mapping_.data() + fmt_::kHeaderSize);
  while (buffered < geometry_.target) {
    // The last step may be short: 3500 buffered towards 3840 in blocks of 256 takes 256 and then
    // 84.
    const uint64_t n = std::min(geometry_.target - buffered, geometry_.block);
    std::span<float> block(scratch_.data(), 2 * n);
    std::fill(block.begin(), block.end(), 0.0f);
    mix_output_block(mixer_, block);
    for (uint64_t i = 0; i < n; ++i) {
      // With a capacity of 24000, frames 23999 and 24000 go to slots 23999 and 0.
      const uint64_t slot = (w + i) % geometry_.capacity;
      ring[2 * slot] = block[2 * i];
      ring[2 * slot + 1] = block[2 * i + 1];
    }
    w += n;
    // Published block by block, after the samples, so the reader never sees a position whose
    // frames are not yet stored.
    set_write_position(w);
    field<uint64_t>(mapping_, fmt_::kFramesWrittenAt).fetch_add(n, std::memory_order_release);
    buffered += n;
  }
  filled_ = true;
  // The pair the next pass measures the reader's advance from.
  base_read_ = read;
  base_position_ = st.transport.position.load();
  set_state(fmt_::kPlaying);
}

}  // namespace gw::audio
