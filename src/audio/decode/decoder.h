#pragma once
// Reads a stem's audio file packet by packet and decodes it to interleaved f32 stereo at the file's own rate.
// No gapless trimming: encoder delay and padding stay in, edit lists are ignored.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;

namespace gw::audio {

class PcmWriter;

struct DecodedPacket {
  enum class Timing {
    stamped,  // start/end are the packet's place on the track, in frames at the track's rate
    untimed,  // the track has no time base: the audio follows whatever came before
    follows,  // this audio carries no time stamp of its own (decoder tail, stamp-less packet)
  };
  Timing timing = Timing::untimed;
  uint64_t start = 0;
  uint64_t end = 0;
  std::span<const float> samples;  // stereo frames; empty when the packet held malformed data
};

// Where decoded packets come from; the decoder below, or a scripted stream.
class PacketSource {
 public:
  virtual ~PacketSource() = default;
  virtual uint32_t sample_rate() const = 0;
  virtual bool has_time_base() const = 0;
  // How far, in frames, a packet's stamp may lie from the end of the audio before it and still mean "right
  // after it": half a tick of a coarse time base. Matroska stamps in whole milliseconds, for one.
  virtual uint64_t stamp_tolerance() const { return 0; }
  // The next packet in `out` (valid until the next call); false at the end of the stream.
  virtual Result<bool> next(DecodedPacket& out) = 0;
};

class StemDecoder final : public PacketSource {
 public:
  // Opens the file, recognises its container (the file-name extension is a hint) and prepares a decoder for
  // its default audio track.
  static Result<std::unique_ptr<StemDecoder>> open(const std::string& path);
  ~StemDecoder() override;
  StemDecoder(const StemDecoder&) = delete;
  StemDecoder& operator=(const StemDecoder&) = delete;

  uint32_t sample_rate() const override { return sample_rate_; }
  bool has_time_base() const override { return tb_num_ > 0 && tb_den_ > 0; }
  uint64_t stamp_tolerance() const override;
  Result<bool> next(DecodedPacket& out) override;

 private:
  struct Io;
  StemDecoder();
  Result<bool> drain(bool& got_frames, bool& malformed);
  void append_frame();
  uint64_t to_frames(int64_t ts) const;

  std::unique_ptr<Io> io_;
  AVFormatContext* format_ = nullptr;
  AVCodecContext* codec_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  int stream_index_ = -1;
  uint32_t sample_rate_ = 0;
  int64_t tb_num_ = 0;
  int64_t tb_den_ = 0;
  bool have_origin_ = false;
  int64_t origin_ = 0;  // first stamp when it is negative, so audio before zero is kept
  bool flushed_ = false;
  std::vector<float> samples_;
};

// Runs the whole stream through the writer: a packet stamped after the audio written so far is preceded by
// silence, one that overlaps it loses its overlapping start, and the end is padded to the latest packet end.
// Differences within the source's stamp tolerance are rounding, not gaps, and are ignored.
// Padding in total is limited to `max_padding_seconds` of source time, so a file with a corrupt stamp cannot
// fill the disk with silence.
Status decode_into(PacketSource& decoder, PcmWriter& writer, uint32_t max_padding_seconds);

}  // namespace gw::audio
