/*
 * Turns one audio track of a file into interleaved stereo floats through FFmpeg, then lays them
 * out on a timeline. open() puts a file descriptor behind a custom AVIOContext, probes the
 * container, picks a track and opens its decoder. next() reads packets, skips other tracks,
 * converts stamps to frame positions and gathers the decoded audio in samples_, which the returned
 * span points into. decode_into() pulls packets from a PacketSource and drives a PcmWriter,
 * padding gaps and cutting overlaps by comparing each stamp with a running cursor.
 */
#include "audio/decode/decoder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include "audio/decode/pcm_writer.h"
#include "base/files.h"

namespace gw::audio {

namespace {

// The 128-bit type is a compiler extension; to_frames() needs it because stamp times rate can
// exceed 64 bits.
__extension__ typedef unsigned __int128 u128;

constexpr int kReadBufferBytes = 65'536;
// No single allocation of the library may exceed this: a header field that declares gigabytes (a RIFF LIST
// chunk, a tag) must fail instead of allocating and zeroing them. Audio packets and frames stay far below.
constexpr size_t kMaxLibraryAllocation = 64u << 20;
// How much of a file the container probe and the stream analysis may read.
constexpr char kProbeBytes[] = "5000000";
constexpr char kAnalyzeMicroseconds[] = "5000000";

// av_strerror returns a negative value when it has no description for a code; the bare number is
// shown then.
std::string av_error_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  if (av_strerror(code, buf, sizeof buf) < 0) return "error " + std::to_string(code);
  return buf;
}

// The lead byte gives the number of continuation bytes, and the decoded code point must really
// need that length. Overlong forms, surrogates and values above 10FFFF are refused: E0 80 80
// decodes to 0, below 0x800, and fails.
bool valid_utf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t more;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      more = 1, cp = c & 0x1Fu;
    } else if (c >= 0xE0 && c <= 0xEF) {
      more = 2, cp = c & 0x0Fu;
    } else if (c >= 0xF0 && c <= 0xF4) {
      more = 3, cp = c & 0x07u;
    } else {
      return false;
    }
    // The last byte of the sequence sits at i + more, so a two-byte lead in the final position
    // fails here, before s[i + k] could read past the end.
    if (i + more >= s.size()) return false;
    for (size_t k = 1; k <= more; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3Fu);
    }
    if ((more == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (more == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    i += more + 1;
  }
  return true;
}

// The name the container probe sees: only the extension matters, and only a real one.
std::string probe_hint(const std::string& path) {
  // "take.1.flac" gives "stem.flac", while "flac" and ".flac" give an empty hint because they have
  // no dot or only a leading one.
  std::string name = std::filesystem::path(path).filename().string();
  if (name == "..") return {};
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  std::string ext = name.substr(dot + 1);
  if (!valid_utf8(ext)) return {};
  return "stem." + ext;
}

uint64_t saturate_u64(u128 v) { return v > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(v); }

// Both settings are global to the process, so they are made once, before open() makes its first
// library allocation.
void prepare_library() {
  static std::once_flag once;
  std::call_once(once, [] {
    av_log_set_level(AV_LOG_QUIET);
    av_max_alloc(kMaxLibraryAllocation);
  });
}

// The integer versions divide by the magnitude of the lowest value, so for 16 bits -32768 becomes
// -1.0 and 16384 becomes 0.5. Unsigned 8-bit samples are centred first: 0 gives -1.0 and 128 gives
// 0.
template <class T>
float to_float(T v);
template <>
float to_float(uint8_t v) {
  return (static_cast<float>(v) - 128.0f) / 128.0f;
}
template <>
float to_float(int16_t v) {
  return static_cast<float>(v) / 32768.0f;
}
template <>
float to_float(int32_t v) {
  return static_cast<float>(v) / 2147483648.0f;
}
template <>
float to_float(int64_t v) {
  return static_cast<float>(static_cast<double>(v) / 9223372036854775808.0);
}
// A NaN, an infinity or an absurd magnitude would poison every stem summed on its output channel; it becomes
// silence. Doubles are narrowed first, so those beyond the float range are caught as infinities.
template <>
float to_float(float v) {
  return usable_sample(v) ? v : 0.0f;
}
template <>
float to_float(double v) {
  const auto f = static_cast<float>(v);
  return usable_sample(f) ? f : 0.0f;
}

// Left = channel 0; right = channel 1, or channel 0 again for mono. Further channels are dropped, not mixed.
template <class T, bool Planar>
void copy_stereo(const AVFrame* f, int channels, float* out) {
  const int frames = f->nb_samples;
  const int right = channels >= 2 ? 1 : 0;
  if constexpr (Planar) {
    // Planar frames keep one array per channel. For mono, right is 0 and both pointers read the
    // same array.
    const auto* l = reinterpret_cast<const T*>(f->extended_data[0]);
    const auto* r = reinterpret_cast<const T*>(f->extended_data[right]);
    for (int i = 0; i < frames; ++i) {
      out[2 * i] = to_float(l[i]);
      out[2 * i + 1] = to_float(r[i]);
    }
  } else {
    const auto* s = reinterpret_cast<const T*>(f->extended_data[0]);
    // Interleaved samples step by the channel count: with six channels, frame 2 reads indices 12
    // and 13.
    for (int i = 0; i < frames; ++i) {
      out[2 * i] = to_float(s[static_cast<size_t>(i) * channels]);
      out[2 * i + 1] = to_float(s[static_cast<size_t>(i) * channels + right]);
    }
  }
}

}  // namespace

// Owns the descriptor and the AVIOContext over it. The library does not free an I/O context
// supplied by the caller. As a member, this is destroyed after the body of ~StemDecoder has closed
// the format context that still points at it.
struct StemDecoder::Io {
  int fd = -1;
  AVIOContext* avio = nullptr;

  ~Io() {
    if (avio) {
      // The library may have replaced the buffer handed over at creation, so the current one is
      // freed, and before the context, which does not free it.
      av_freep(&avio->buffer);
      avio_context_free(&avio);
    }
    if (fd >= 0) ::close(fd);
  }

  static int read(void* opaque, uint8_t* buf, int size) {
    auto* io = static_cast<Io*>(opaque);
    for (;;) {
      ssize_t n = ::read(io->fd, buf, static_cast<size_t>(size));
      if (n > 0) return static_cast<int>(n);
      // A read callback has to report the end as AVERROR_EOF, not as a count of zero.
      if (n == 0) return AVERROR_EOF;
      if (errno != EINTR) return AVERROR(errno);
    }
  }

  static int64_t seek(void* opaque, int64_t offset, int whence) {
    auto* io = static_cast<Io*>(opaque);
    // AVSEEK_SIZE asks for the file size and must leave the position alone.
    if (whence & AVSEEK_SIZE) {
      struct stat st{};
      if (::fstat(io->fd, &st) != 0) return AVERROR(errno);
      return st.st_size;
    }
    // AVSEEK_FORCE is a flag of the library that lseek does not know, so it is masked out.
    off_t pos = ::lseek(io->fd, offset, whence & ~AVSEEK_FORCE);
    return pos < 0 ? AVERROR(errno) : pos;
  }
};

StemDecoder::StemDecoder() = default;

// These calls accept null pointers, so an object that open() gave up on half-way is released by
// the same path.
StemDecoder::~StemDecoder() {
  av_frame_free(&frame_);
  av_packet_free(&packet_);
  avcodec_free_context(&codec_);
  avformat_close_input(&format_);
}

Result<std::unique_ptr<StemDecoder>> StemDecoder::open(const std::string& path) {
  prepare_library();
  std::unique_ptr<StemDecoder> d(new StemDecoder());
  d->io_ = std::make_unique<Io>();
  d->io_->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (d->io_->fd < 0) return err(os_error_text(errno));

  auto* buffer = static_cast<unsigned char*>(av_malloc(kReadBufferBytes));
  if (!buffer) return err(av_error_text(AVERROR(ENOMEM)));
  d->io_->avio = avio_alloc_context(buffer, kReadBufferBytes, 0, d->io_.get(), &Io::read, nullptr, &Io::seek);
  if (!d->io_->avio) {
    // No context was made to own the buffer, so it has to be freed by hand.
    av_free(buffer);
    return err(av_error_text(AVERROR(ENOMEM)));
  }

  d->format_ = avformat_alloc_context();
  if (!d->format_) return err(av_error_text(AVERROR(ENOMEM)));
  d->format_->pb = d->io_->avio;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "ignore_editlist", "1", 0);
  av_dict_set(&options, "probesize", kProbeBytes, 0);
  av_dict_set(&options, "analyzeduration", kAnalyzeMicroseconds, 0);
  const std::string hint = probe_hint(path);
  int rc = avformat_open_input(&d->format_, hint.c_str(), nullptr, &options);
  // avformat_open_input leaves the options it did not use in the dictionary, so it is freed on
  // success and failure alike.
  av_dict_free(&options);
  if (rc < 0) return err(av_error_text(rc));  // the context was freed by the failed open

  // Prefers an audio stream marked as default, then the first audio stream, and gives -1 when
  // there is none. It runs again after the stream analysis, which may have found more streams.
  auto pick_track = [&]() -> int {
    int first = -1;
    for (unsigned i = 0; i < d->format_->nb_streams; ++i) {
      const AVStream* st = d->format_->streams[i];
      if (st->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
      if (st->disposition & AV_DISPOSITION_DEFAULT) return static_cast<int>(i);
      if (first < 0) first = static_cast<int>(i);
    }
    return first;
  };
  d->stream_index_ = pick_track();
  auto rate_known = [&] {
    return d->stream_index_ >= 0 && d->format_->streams[d->stream_index_]->codecpar->sample_rate > 0;
  };
  if (!rate_known()) {
    // Some containers only learn their tracks' parameters from the first packets.
    rc = avformat_find_stream_info(d->format_, nullptr);
    if (rc < 0) return err(av_error_text(rc));
    d->stream_index_ = pick_track();
  }
  if (d->stream_index_ < 0) return err("no audio track");
  if (!rate_known()) return err("unknown sample rate");

  AVStream* st = d->format_->streams[d->stream_index_];
  // Asks the demuxer to drop the other streams' packets; next() still checks the index of those
  // that come through.
  for (unsigned i = 0; i < d->format_->nb_streams; ++i) {
    if (static_cast<int>(i) != d->stream_index_) d->format_->streams[i]->discard = AVDISCARD_ALL;
  }
  d->sample_rate_ = static_cast<uint32_t>(st->codecpar->sample_rate);
  // Without a usable time base both members stay 0, has_time_base() is false and next() marks
  // packets as untimed. This also keeps a zero divisor away from to_frames().
  if (st->time_base.num > 0 && st->time_base.den > 0) {
    d->tb_num_ = st->time_base.num;
    d->tb_den_ = st->time_base.den;
  }

  const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
  if (!codec) return err(av_error_text(AVERROR_DECODER_NOT_FOUND));
  d->codec_ = avcodec_alloc_context3(codec);
  if (!d->codec_) return err(av_error_text(AVERROR(ENOMEM)));
  rc = avcodec_parameters_to_context(d->codec_, st->codecpar);
  if (rc < 0) return err(av_error_text(rc));
  d->codec_->pkt_timebase = st->time_base;
  d->codec_->flags2 |= AV_CODEC_FLAG2_SKIP_MANUAL;  // keep encoder delay and padding
  d->codec_->err_recognition = 0;                   // no checksum verification
  rc = avcodec_open2(d->codec_, codec, nullptr);
  if (rc < 0) return err(av_error_text(rc));

  d->packet_ = av_packet_alloc();
  d->frame_ = av_frame_alloc();
  if (!d->packet_ || !d->frame_) return err(av_error_text(AVERROR(ENOMEM)));
  return d;
}

uint64_t StemDecoder::to_frames(int64_t ts) const {
  // Rounds to the nearest frame by adding half the divisor: at 44100 Hz with ticks of 1/1000 s,
  // 105 ticks are 4630.5 frames and give 4631. Stamp, rate and numerator have at most 63, 31 and
  // 31 bits, so the product fits in 128.
  const auto v = static_cast<u128>(ts < 0 ? 0 : ts);
  const auto n = static_cast<u128>(tb_num_);
  const auto den = static_cast<u128>(tb_den_);
  return saturate_u64((v * sample_rate_ * n + den / 2) / den);
}

uint64_t StemDecoder::stamp_tolerance() const {
  if (!has_time_base()) return 0;
  const double tick_frames =
      static_cast<double>(sample_rate_) * static_cast<double>(tb_num_) / static_cast<double>(tb_den_);
  // Ticks no longer than a frame can place audio exactly. A 1/1000 s tick at 44100 Hz spans 44.1
  // frames, so the tolerance is 22.05 rounded up to 23.
  if (tick_frames <= 1.0) return 0;
  const double half = std::ceil(tick_frames / 2.0);
  // Converting a double beyond the 64-bit range is undefined, so huge values saturate first.
  return half >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(half);
}

void StemDecoder::append_frame() {
  const AVFrame* f = frame_;
  const int channels = f->ch_layout.nb_channels;
  if (channels <= 0 || f->nb_samples <= 0) return;
  // One packet may yield several frames, so samples are appended. The old size is kept so that the
  // default branch can take the growth back for an unsupported format.
  const size_t at = samples_.size();
  samples_.resize(at + 2 * static_cast<size_t>(f->nb_samples));
  float* out = samples_.data() + at;
  switch (static_cast<AVSampleFormat>(f->format)) {
    case AV_SAMPLE_FMT_U8:
      copy_stereo<uint8_t, false>(f, channels, out);
      break;
    case AV_SAMPLE_FMT_S16:
      copy_stereo<int16_t, false>(f, channels, out);
      break;
    case AV_SAMPLE_FMT_S32:
      copy_stereo<int32_t, false>(f, channels, out);
      break;
    case AV_SAMPLE_FMT_S64:
      copy_stereo<int64_t, false>(f, channels, out);
      break;
    case AV_SAMPLE_FMT_FLT:
      copy_stereo<float, false>(f, channels, out);
      break;
    case AV_SAMPLE_FMT_DBL:
      copy_stereo<double, false>(f, channels, out);
      break;
    case AV_SAMPLE_FMT_U8P:
      copy_stereo<uint8_t, true>(f, channels, out);
      break;
    case AV_SAMPLE_FMT_S16P:
      copy_stereo<int16_t, true>(f, channels, out);
      break;
    case AV_SAMPLE_FMT_S32P:
      copy_stereo<int32_t, true>(f, channels, out);
      break;
    case AV_SAMPLE_FMT_S64P:
      copy_stereo<int64_t, true>(f, channels, out);
      break;
    case AV_SAMPLE_FMT_FLTP:
      copy_stereo<float, true>(f, channels, out);
      break;
    case AV_SAMPLE_FMT_DBLP:
      copy_stereo<double, true>(f, channels, out);
      break;
    default:
      samples_.resize(at);
      break;
  }
}

// Collects every frame the decoder has ready. A malformed-data failure drops what this packet produced.
Result<bool> StemDecoder::drain(bool& got_frames, bool& malformed) {
  for (;;) {
    int rc = avcodec_receive_frame(codec_, frame_);
    // EAGAIN means the decoder wants another packet, and EOF that a flush is complete; both end
    // the loop normally.
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
    if (rc == AVERROR_INVALIDDATA) {
      // Reported through the flag instead of as an error, so that next() can discard the samples
      // and the stream goes on.
      malformed = true;
      return true;
    }
    if (rc < 0) return err(av_error_text(rc));
    append_frame();
    got_frames = true;
    av_frame_unref(frame_);
  }
}

Result<bool> StemDecoder::next(DecodedPacket& out) {
  samples_.clear();
  out = DecodedPacket{};
  for (;;) {
    // Set once the input has ended, so later calls return false without reading or flushing again.
    if (flushed_) return false;
    int rc = av_read_frame(format_, packet_);
    if (rc == AVERROR_EOF) {
      // Decoders that hold audio back hand it over once told the stream ended.
      flushed_ = true;
      bool got = false, malformed = false;
      if (avcodec_send_packet(codec_, nullptr) >= 0) {
        GW_TRY_STATUS(drain(got, malformed));
      }
      if (malformed || samples_.empty()) return false;
      out.timing = DecodedPacket::Timing::follows;
      out.samples = samples_;
      return true;
    }
    if (rc < 0) return err(av_error_text(rc));
    if (packet_->stream_index != stream_index_) {
      av_packet_unref(packet_);
      continue;
    }

    if (!has_time_base()) {
      out.timing = DecodedPacket::Timing::untimed;
    } else {
      int64_t ts = packet_->pts != AV_NOPTS_VALUE ? packet_->pts : packet_->dts;
      if (ts == AV_NOPTS_VALUE) {
        out.timing = DecodedPacket::Timing::follows;
      } else {
        // The first stamp fixes the origin. If it is -1024, that packet starts at 0 and a packet
        // stamped 0 lies 1024 ticks in. A positive first stamp leaves the origin at 0, so its
        // lead-in later becomes silence.
        if (!have_origin_) {
          have_origin_ = true;
          origin_ = ts < 0 ? ts : 0;
        }
        const int64_t rel = ts < origin_ ? 0 : ts - origin_;
        const int64_t dur = packet_->duration > 0 ? packet_->duration : 0;
        // Compares before adding, because rel + dur itself could overflow; such an end saturates.
        const int64_t rel_end = rel > INT64_MAX - dur ? INT64_MAX : rel + dur;
        out.timing = DecodedPacket::Timing::stamped;
        out.start = to_frames(rel);
        out.end = to_frames(rel_end);
      }
    }

    rc = avcodec_send_packet(codec_, packet_);
    av_packet_unref(packet_);
    bool got = false, malformed = rc == AVERROR_INVALIDDATA;
    if (rc < 0 && !malformed) return err(av_error_text(rc));
    if (!malformed) GW_TRY_STATUS(drain(got, malformed));
    // A malformed packet still returns true with its stamps but no samples, so decode_into() can
    // keep its time on the track as silence.
    if (malformed) samples_.clear();
    out.samples = samples_;
    return true;
  }
}

Status decode_into(PacketSource& decoder, PcmWriter& writer, uint32_t max_padding_seconds) {
  // cursor is the track position, in source frames, where the next audio belongs; end_mark is the
  // latest end that a stamped packet claimed.
  uint64_t cursor = 0;
  uint64_t end_mark = 0;
  const uint64_t tolerance = decoder.stamp_tolerance();
  uint64_t padding_left = static_cast<uint64_t>(max_padding_seconds) * std::max<uint32_t>(decoder.sample_rate(), 1);
  auto pad = [&](uint64_t frames) -> Status {
    // Every gap draws on the same budget; once it is used up, silence is written with a length of
    // zero.
    const uint64_t n = std::min(frames, padding_left);
    padding_left -= n;
    return writer.write_silence(n);
  };

  DecodedPacket packet;
  for (;;) {
    GW_TRY(bool more, decoder.next(packet));
    if (!more) break;
    const uint64_t frames = packet.samples.size() / 2;
    switch (packet.timing) {
      case DecodedPacket::Timing::untimed:
        GW_TRY_STATUS(writer.write_resampled(packet.samples));
        break;
      case DecodedPacket::Timing::follows:
        GW_TRY_STATUS(writer.write_resampled(packet.samples));
        cursor += frames;
        break;
      case DecodedPacket::Timing::stamped: {
        uint64_t start = packet.start;
        uint64_t end = packet.end;
        // The values are unsigned, so the larger one has to come first or the difference would
        // wrap.
        const uint64_t off = start > cursor ? start - cursor : cursor - start;
        if (off != 0 && off <= tolerance) {
          // Shifts both ends by the same distance so the packet keeps its length. With the cursor
          // at 4608, a start of 4586 and a tolerance of 23, off is 22 and the packet moves up to
          // 4608.
          end = start > cursor ? end - off : (end > UINT64_MAX - off ? UINT64_MAX : end + off);
          start = cursor;
        }
        end_mark = std::max(end_mark, end);
        if (start > cursor) GW_TRY_STATUS(pad(start - cursor));
        const uint64_t from = std::max(cursor, start);
        // With the cursor at 3, a packet of 3 frames starting at 2 skips 1, writes 2 and leaves
        // the cursor at 5. A packet of 2 frames starting at 0 is skipped whole and the cursor
        // stays at 3.
        const uint64_t skip = std::min(from - start, frames);
        GW_TRY_STATUS(writer.write_resampled(packet.samples.subspan(2 * skip)));
        // Counts from the stamp even if the budget cut the silence short, so later packets are
        // still measured against the track's own timeline.
        cursor = from + frames - skip;
        break;
      }
    }
  }
  if (decoder.has_time_base() && end_mark > cursor) GW_TRY_STATUS(pad(end_mark - cursor));
  return writer.write_tail();
}

}  // namespace gw::audio
