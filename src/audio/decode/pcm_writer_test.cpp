/*
 * Runs PcmWriter against real cache files in a temporary folder and checks what comes out: frame
 * counts, samples, raw bytes, peaks and the file's lifetime. The calls go in a fixed order:
 * create, then pieces of interleaved stereo or silence, then write_tail, then finish, which yields
 * the cache entry. A shared helper cuts the source into pieces of a chosen size, so a result that
 * depends on the cutting shows up as a difference.
 */
#include "audio/decode/pcm_writer.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <fstream>

#include "audio/testing/test_audio_files.h"

namespace gw::audio {
namespace {

using testing::TempFolder;

// Every frame is distinct and the right channel is minus half the left, so a lost, repeated or
// channel-swapped frame shows. `first` moves the start: ramp(1, 500) is the single frame {0.5,
// -0.25}.
std::vector<float> ramp(uint64_t frames, uint64_t first = 0) {
  std::vector<float> s;
  for (uint64_t i = first; i < first + frames; ++i) s.insert(s.end(), {float(i) * 0.001f, -float(i) * 0.0005f});
  return s;
}

// `chunk_frames` must be above 0, or the loop never advances; the last piece is whatever remains.
PcmCacheEntry write_in_chunks(const TempFolder& dir, uint32_t from, uint32_t to, const std::vector<float>& s,
                              size_t chunk_frames) {
  auto w = PcmWriter::create(dir.path(), from, to);
  EXPECT_TRUE(w.ok());
  for (size_t at = 0; at < s.size(); at += 2 * chunk_frames) {
    const size_t n = std::min(2 * chunk_frames, s.size() - at);
    EXPECT_TRUE(w->write_resampled(std::span<const float>(s.data() + at, n)).ok());
  }
  EXPECT_TRUE(w->write_tail().ok());
  auto e = w->finish();
  EXPECT_TRUE(e.ok());
  return *e;
}

// Copies the samples out, since callers pass a temporary entry and the file goes with its last
// holder.
std::vector<float> written_samples(const PcmCacheEntry& e) {
  return std::vector<float>(e.pcm->samples(), e.pcm->samples() + 2 * e.frames);
}

TEST(PcmWriter, ResamplingLengthFollowsTheRateRatioExactly) {
  struct Case {
    uint32_t from, to;
    uint64_t frames, expected;
  };
  // The expected length is frames x to / from, rounded up: 1000 x 48000 / 22050 = 2176.87 gives
  // 2177. A source rate of 0 gives what a rate of 1 would.
  const Case cases[] = {
      {44100, 48000, 44100, 48000}, {48000, 44100, 48000, 44100}, {22050, 48000, 1000, 2177},
      {96000, 48000, 1001, 501},    {44100, 44100, 1234, 1234},   {0, 48000, 1, 48000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.from << " -> " << c.to << ", " << c.frames << " frames");
    TempFolder dir;
    auto e = write_in_chunks(dir, c.from, c.to, ramp(c.frames), 4096);
    EXPECT_EQ(e.frames, c.expected);
    EXPECT_EQ(std::filesystem::file_size(e.pcm->path()), c.expected * 8);
  }
}

TEST(PcmWriter, InterpolationCarriesAcrossChunks) {
  TempFolder dir;
  const auto source = ramp(44100);
  const auto whole = written_samples(write_in_chunks(dir, 44100, 48000, source, 44100));
  // At one frame a piece, every pair of neighbours to interpolate between is split over two calls.
  for (size_t chunk : {1u, 7u, 1000u}) {
    EXPECT_EQ(written_samples(write_in_chunks(dir, 44100, 48000, source, chunk)), whole) << chunk;
  }
  // A linear ramp stays linear: output k lies at source position k x 44100 / 48000.
  for (size_t k : {0u, 1u, 12345u, 47998u}) {
    // The last k here, 47998, lies at 44098.16, between two source frames; 47999 lies at 44099.08,
    // past the last one.
    const double pos = double(k) * 44100.0 / 48000.0;
    EXPECT_NEAR(whole[2 * k], pos * 0.001, 1e-3) << k;
    EXPECT_NEAR(whole[2 * k + 1], -pos * 0.0005, 1e-3) << k;
  }
  // The tail repeats the last source frame.
  EXPECT_EQ(whole[2 * 47999], source[2 * 44099]);
}

// The file is written in large blocks: whatever the pieces it came in, it holds every frame once, in order,
// across the blocks' edges and in the last part block.
TEST(PcmWriter, FileHoldsEveryFrameInOrderWhateverThePieces) {
  TempFolder dir;
  constexpr uint64_t kBlockFrames = (uint64_t{2} << 20) / 8;
  // Two full 2 MiB blocks and a part block of 777 frames.
  const auto source = ramp(2 * kBlockFrames + 777);
  std::vector<uint8_t> expected(source.size() * 4);
  for (size_t i = 0; i < source.size(); ++i) {
    const auto bits = std::bit_cast<uint32_t>(source[i]);
    for (int b = 0; b < 4; ++b) expected[4 * i + b] = static_cast<uint8_t>(bits >> (8 * b));
  }
  // Pieces that drift against the block edge, one that overruns it by a single frame, and the
  // whole source at once (two floats a frame).
  for (size_t chunk : {size_t{4099}, size_t{kBlockFrames + 1}, source.size() / 2}) {
    const auto e = write_in_chunks(dir, 48000, 48000, source, chunk);
    std::vector<uint8_t> stored(std::filesystem::file_size(e.pcm->path()));
    std::ifstream(e.pcm->path(), std::ios::binary).read(reinterpret_cast<char*>(stored.data()), std::ssize(stored));
    EXPECT_TRUE(stored == expected) << chunk << " frames a piece: " << stored.size() << " bytes stored";
  }
}

TEST(PcmWriter, SilenceCountsInSourceFramesAndGoesThroughTheResampler) {
  TempFolder dir;
  auto w = PcmWriter::create(dir.path(), 24000, 48000);
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(w->write_silence(10000).ok());
  const auto one = ramp(1, 500);
  ASSERT_TRUE(w->write_resampled(one).ok());
  ASSERT_TRUE(w->write_tail().ok());
  auto e = w->finish();
  ASSERT_TRUE(e.ok());
  // 10001 source frames, doubled. Output k lies at source position k / 2: 19999 falls at 9999.5,
  // halfway from 0 to 0.5, and 20001 at 10000.5, past the last frame, whose value is held.
  EXPECT_EQ(e->frames, 20002u);
  // The first output after the silence interpolates from silence towards the new frame.
  EXPECT_EQ(e->pcm->samples()[2 * 19998], 0.0f);
  EXPECT_FLOAT_EQ(e->pcm->samples()[2 * 19999], 0.25f);
  EXPECT_FLOAT_EQ(e->pcm->samples()[2 * 20001], 0.5f);
}

TEST(PcmWriter, PeakTableHoldsOneMaximumPerBlockOf1024Frames) {
  TempFolder dir;
  // Blocks 0-1023 and 1024-2047, then 452 frames; pieces of 300 put both block edges inside a
  // piece.
  std::vector<float> s(2 * 2500, 0.0f);
  s[2 * 10] = -0.75f;           // block 0, left
  s[2 * 1500 + 1] = 0.5f;       // block 1, right
  s[2 * 1501] = std::nanf("");  // a NaN channel is ignored
  s[2 * 2400 + 1] = -0.125f;    // partial block 2
  auto e = write_in_chunks(dir, 48000, 48000, s, 300);
  ASSERT_EQ(e.peaks->size(), 3u);
  EXPECT_EQ((*e.peaks)[0], 0.75f);
  EXPECT_EQ((*e.peaks)[1], 0.5f);
  EXPECT_EQ((*e.peaks)[2], 0.125f);
}

TEST(PcmWriter, CacheFileIsNamedAndRemovedWithItsLastHolder) {
  TempFolder dir;
  std::filesystem::path path;
  {
    auto e = write_in_chunks(dir, 48000, 48000, ramp(10), 10);
    path = e.pcm->path();
    const std::string name = path.filename().string();
    EXPECT_EQ(path.parent_path(), dir.path());
    EXPECT_TRUE(name.starts_with("gigwarden-pcm-"));
    EXPECT_EQ(name.size(), std::string("gigwarden-pcm-").size() + 6);
    EXPECT_EQ(testing::read_bytes(path.string()).size(), 80u);
  }
  EXPECT_FALSE(std::filesystem::exists(path));

  // An unfinished conversion leaves nothing behind either.
  {
    // Neither write_tail nor finish is called: destroying the writer alone has to remove the file.
    auto w = PcmWriter::create(dir.path(), 48000, 48000);
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(w->write_resampled(ramp(10)).ok());
    EXPECT_EQ(dir.pcm_files(), 1u);
  }
  EXPECT_EQ(dir.pcm_files(), 0u);
}

TEST(PcmWriter, CreationInAMissingFolderReportsTheSystemText) {
  auto w = PcmWriter::create("/nonexistent-gw-folder", 48000, 48000);
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(w.error_text().starts_with(
      "No such file or directory (os error 2) at path \"/nonexistent-gw-folder/gigwarden-pcm-"))
      << w.error_text();
}

}  // namespace
}  // namespace gw::audio
