/*
 * Checks decoding end to end with real files, and packet placement on its own. The DecodeFormats
 * fixture makes its inputs on demand with ffmpeg and sox, decodes them through the PCM cache and
 * checks samples, frame counts, peaks, error texts and memory growth. The lossless sources come
 * from formulas, so a test recomputes the expected sample from frame and channel instead of
 * storing it. The PacketPlacement tests feed decode_into() from a scripted source, where a few
 * short packets with chosen stamps show exactly which frames are padded, cut or kept.
 */
#include "audio/decode/decoder.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <deque>
#include <limits>
#include <memory>

#include "audio/decode/pcm_cache.h"
#include "audio/decode/pcm_writer.h"
#include "audio/testing/test_audio_files.h"

namespace gw::audio {
namespace {

using testing::ffmpeg;
using testing::run_tool;
using testing::TempFolder;
using testing::write_raw;

constexpr uint32_t kRate = 44100;
// One second at kRate.
constexpr uint64_t kFrames = 44100;

// Full-scale pseudo-random samples, so any bit lost on the way shows.
int16_t pattern16(uint64_t i, int ch) {
  // The multipliers are odd, so within a channel no value repeats for 65536 frames, longer than
  // the fixture. Frame 0 gives 13 - 32768 = -32755 on both channels, and from frame 1 on the
  // multipliers drive them apart.
  return static_cast<int16_t>(static_cast<int64_t>((i * (ch ? 104729u : 7919u) + 13u) % 65536u) - 32768);
}
int32_t pattern24(uint64_t i, int ch) {
  return static_cast<int32_t>(static_cast<int64_t>((i * (ch ? 104729u : 7919u) + 5u) % 16777216u) - 8388608);
}
float pattern_float(uint64_t i, int ch) {
  // The largest magnitude is 10000 / 10007, so nothing reaches full scale, and the quotients are
  // not short binary fractions, so a detour through a narrower integer format would show.
  return static_cast<float>(static_cast<int64_t>((i * (ch ? 104729u : 7919u)) % 20001u) - 10000) / 10007.0f;
}

// Half-scale samples with a NaN, both infinities and absurd magnitudes sprinkled over both channels, beside
// overs a hot master really has, up to the bound.
constexpr uint64_t kNonFiniteFrames = 4096;
// The first matching rule wins. Frames 600, 1624, 2648 and 3672 match none of the earlier ones, so
// each block of 1024 frames keeps one over of 1.5 on the left and -16 on the right. The 16.5 lies
// just beyond the bound and has to become silence.
float nonfinite_value(uint64_t i, int ch) {
  if (i % 97 == 3) return std::numeric_limits<float>::quiet_NaN();
  if (i % 101 == 7 && ch == 0) return std::numeric_limits<float>::infinity();
  if (i % 103 == 11) return -std::numeric_limits<float>::infinity();
  if (i % 89 == 5) return ch ? -1e30f : 16.5f;
  if (i % 1024 == 600) return ch ? -16.0f : 1.5f;
  return ch ? -0.5f : 0.5f;
}
// States the expected rule on its own instead of calling the decoder's check: finite values up to
// 16 inclusive stay, so -16 is kept while 16.5 and -1e30 turn into 0.
float usable_value(uint64_t i, int ch) {
  const float v = nonfinite_value(i, ch);
  return std::isfinite(v) && std::abs(v) <= 16.0f ? v : 0.0f;
}
std::vector<float> nonfinite_source() {
  std::vector<float> v;
  for (uint64_t i = 0; i < kNonFiniteFrames; ++i) v.insert(v.end(), {nonfinite_value(i, 0), nonfinite_value(i, 1)});
  return v;
}

// frames counts stereo pairs, hence twice as many floats.
std::vector<float> samples_of(const PcmCacheEntry& e) {
  return std::vector<float>(e.pcm->samples(), e.pcm->samples() + 2 * e.frames);
}

// The generated inputs in dir_ are shared by all tests of the suite, while out_ and cache_ are new
// for each test, so files counted in out_ come from that test alone.
class DecodeFormats : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dir_ = new TempFolder(); }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // A fixture file, made with ffmpeg or sox the first time a test of this process asks for it.
  static std::string file(const std::string& name) {
    const std::string out = dir_->file(name);
    if (!std::filesystem::exists(out)) make(name, out);
    return out;
  }

  // Recipes get their inputs through file(), so asking for lossless.mka first makes s16.raw and
  // then lossless.flac. A recipe must not depend on itself, or the two functions would call each
  // other without end.
  static void make(const std::string& name, const std::string& out) {
    // -D turns off the dithering of sox, whose noise would break the exact comparisons.
    const std::string sox = "sox -D ";
    const std::string raw16 = "-t raw -r 44100 -e signed -b 16 ";
    // One pass fills all three raw patterns, so asking for one of them writes the others too.
    if (name == "s16.raw" || name == "s24.raw" || name == "f32.raw") {
      std::vector<int16_t> s16;
      std::vector<float> f32;
      std::vector<uint8_t> s24;
      for (uint64_t i = 0; i < kFrames; ++i) {
        for (int ch = 0; ch < 2; ++ch) {
          s16.push_back(pattern16(i, ch));
          f32.push_back(pattern_float(i, ch));
          // The low three bytes of the two's complement value, lowest first, are the signed 24-bit
          // little-endian sample: -1 becomes FF FF FF.
          const auto v = static_cast<uint32_t>(pattern24(i, ch));
          s24.insert(s24.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16)});
        }
      }
      write_raw(dir_->file("s16.raw"), s16);
      write_raw(dir_->file("s24.raw"), s24);
      write_raw(dir_->file("f32.raw"), f32);
    } else if (name == "pcm16.wav") {
      run_tool(sox + raw16 + "-c 2 " + file("s16.raw") + " " + out);
    } else if (name == "pcm24.wav") {
      run_tool(sox + "-t raw -r 44100 -e signed -b 24 -c 2 " + file("s24.raw") + " " + out);
    } else if (name == "float.wav") {
      // sox passes float samples through 32-bit integers; ffmpeg copies them.
      run_tool(ffmpeg() + "-f f32le -ar 44100 -ac 2 -i " + file("f32.raw") + " -c:a pcm_f32le " + out);
    } else if (name == "lossless.flac") {
      run_tool(ffmpeg() + "-f s16le -ar 44100 -ac 2 -i " + file("s16.raw") + " -c:a flac " + out);
    } else if (name == "lossless.mka") {
      // Matroska stamps in whole milliseconds, which do not fall on FLAC's 4608-frame packet boundaries.
      run_tool(ffmpeg() + "-i " + file("lossless.flac") + " -c:a copy " + out);
    } else if (name == "tone.wav") {
      // One second of 440 Hz at half scale on the left, 880 Hz at quarter scale on the right.
      run_tool(sox + "-n -r 44100 -c 2 -b 16 " + out + " synth 1 sine 440 sine 880 gain -6.0206 remix 1 2v0.5");
    } else if (name == "ima.wav") {
      // sox's IMA encoder glitches at block boundaries on the right channel; ffmpeg's does not.
      run_tool(ffmpeg() + "-i " + file("tone.wav") + " -c:a adpcm_ima_wav " + out);
    } else if (name == "ms.wav") {
      run_tool(sox + file("tone.wav") + " -e ms-adpcm " + out);
    } else if (name == "tone.mp3") {
      run_tool(ffmpeg() + "-i " + file("tone.wav") + " -c:a libmp3lame -b:a 192k " + out);
    } else if (name == "aac.m4a") {
      run_tool(ffmpeg() + "-i " + file("tone.wav") + " -c:a aac -b:a 192k " + out);
    } else if (name == "alac.m4a") {
      run_tool(ffmpeg() + "-i " + file("tone.wav") + " -c:a alac " + out);
    } else if (name == "tone.ogg") {
      run_tool(ffmpeg() + "-i " + file("tone.wav") + " -c:a libvorbis -q:a 6 " + out);
    } else if (name == "tone.mka") {
      run_tool(ffmpeg() + "-i " + file("tone.wav") + " -c:a libvorbis -q:a 6 " + out);
    } else if (name == "mono.wav") {
      // remix 1 keeps the left channel alone, which the mono test then expects on both outputs.
      run_tool(sox + file("tone.wav") + " " + out + " remix 1");
    } else if (name == "six.wav") {
      // Six channels holding 1000 x (channel + 1).
      std::vector<int16_t> six;
      for (uint64_t i = 0; i < 100; ++i) {
        for (int ch = 0; ch < 6; ++ch) six.push_back(static_cast<int16_t>(1000 * (ch + 1)));
      }
      write_raw(dir_->file("six.raw"), six);
      run_tool(sox + raw16 + "-c 6 " + dir_->file("six.raw") + " " + out);
    } else if (name == "empty.wav") {
      // Trimming to a length of zero leaves a valid header with no samples behind it.
      run_tool(sox + "-n -r 44100 -c 2 -b 16 " + out + " trim 0 0");
    } else if (name == "video.mkv") {
      // Holds a video stream only, so the container opens normally and the search for an audio
      // track is what fails.
      run_tool(ffmpeg() + "-f lavfi -i color=c=black:s=16x16:d=0.2 -c:v ffv1 " + out);
    } else if (name == "nonfinite.raw") {
      write_raw(out, nonfinite_source());
    } else if (name == "nonfinite-f32.wav") {
      run_tool(ffmpeg() + "-f f32le -ar 44100 -ac 2 -i " + file("nonfinite.raw") + " -c:a pcm_f32le " + out);
    } else if (name == "nonfinite-f64.wav") {
      run_tool(ffmpeg() + "-f f32le -ar 44100 -ac 2 -i " + file("nonfinite.raw") + " -c:a pcm_f64le " + out);
    } else if (name == "nonfinite-mono.wav") {
      // The pan filter takes channel 0 unchanged, so the mono file holds the left values,
      // infinities included.
      run_tool(ffmpeg() + "-f f32le -ar 44100 -ac 2 -i " + file("nonfinite.raw") +
               " -af 'pan=mono|c0=c0' -c:a pcm_f32le " + out);
    } else if (name == "notes.txt") {
      std::ofstream(out) << "these are not the sounds you are looking for\n";
    } else {
      FAIL() << "no recipe for " << name;
    }
  }

  Result<PcmCacheEntry> decode(const std::string& path, uint32_t rate = kRate) {
    return decode_to_pcm_cache(cache_, path, rate);
  }

  static TempFolder* dir_;
  TempFolder out_;
  // Has to stay below out_: members are initialised in declaration order, and the cache settings
  // need that folder's path.
  PcmCache cache_{PcmCacheSettings{.temp_folder = out_.path()}};
};

TempFolder* DecodeFormats::dir_ = nullptr;

TEST_F(DecodeFormats, LosslessFilesDecodeToTheirExactSamples) {
  struct Case {
    const char* name;
    float (*expected)(uint64_t, int);
  };
  const Case cases[] = {
      {"pcm16.wav", [](uint64_t i, int ch) { return static_cast<float>(pattern16(i, ch)) / 32768.0f; }},
      {"lossless.flac", [](uint64_t i, int ch) { return static_cast<float>(pattern16(i, ch)) / 32768.0f; }},
      {"lossless.mka", [](uint64_t i, int ch) { return static_cast<float>(pattern16(i, ch)) / 32768.0f; }},
      {"pcm24.wav", [](uint64_t i, int ch) { return static_cast<float>(pattern24(i, ch)) / 8388608.0f; }},
      {"float.wav", pattern_float},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto entry = decode(file(c.name));
    ASSERT_TRUE(entry.ok()) << entry.error_text();
    ASSERT_EQ(entry->frames, kFrames);
    ASSERT_EQ(entry->pcm->frames(), kFrames);
    // A stereo frame takes 8 bytes, two 32-bit floats.
    EXPECT_EQ(std::filesystem::file_size(entry->pcm->path()), kFrames * 8);
    const auto got = samples_of(*entry);
    size_t mismatches = 0;
    for (uint64_t i = 0; i < kFrames; ++i) {
      for (int ch = 0; ch < 2; ++ch) {
        // Exact comparison is intended, because 16-bit and 24-bit integers divided by a power of
        // two fit a float without rounding. The counter advances on each mismatch, but only the
        // first three are printed.
        if (got[2 * i + ch] != c.expected(i, ch) && mismatches++ < 3) {
          ADD_FAILURE() << "frame " << i << " channel " << ch << ": " << got[2 * i + ch] << " != " << c.expected(i, ch);
        }
      }
    }
    EXPECT_EQ(mismatches, 0u);
    // One peak for each started block of 1024 frames: 44100 frames give 44.
    ASSERT_EQ(entry->peaks->size(), (kFrames + 1023) / 1024);
  }
}

double rms(const std::vector<float>& s, int ch, uint64_t from, uint64_t to) {
  // Root mean square of one channel over frames from up to, but not including, to. The range must
  // not be empty, since its length is the divisor.
  double sum = 0;
  for (uint64_t i = from; i < to; ++i) sum += double(s[2 * i + ch]) * s[2 * i + ch];
  return std::sqrt(sum / double(to - from));
}

// Half-cycles of a tone; the hysteresis keeps coding noise near zero from counting.
int sign_changes(const std::vector<float>& s, int ch, uint64_t from, uint64_t to, float hysteresis) {
  int n = 0;
  // 0 means that no side is known yet, so the first excursion beyond the threshold is not counted
  // as a change.
  int side = 0;
  for (uint64_t i = from; i < to; ++i) {
    const float v = s[2 * i + ch];
    // Inside the dead band the previous side is kept. With a threshold of 0.2, the values 0.5,
    // 0.1, -0.1, 0.3 count no change, while 0.5, -0.3 count one.
    const int now = v > hysteresis ? 1 : v < -hysteresis ? -1 : side;
    if (side != 0 && now != side) ++n;
    side = now;
  }
  return n;
}

TEST_F(DecodeFormats, NonFiniteSamplesBecomeSilenceAndPeaksStayFinite) {
  struct Case {
    const char* name;
    uint32_t rate;
    bool mono;
  };
  const Case cases[] = {
      {"nonfinite-f32.wav", kRate, false},
      {"nonfinite-f64.wav", kRate, false},
      {"nonfinite-mono.wav", kRate, true},
      {"nonfinite-f32.wav", 48000, false},  // through the interpolating resampler
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(c.rate));
    auto entry = decode(file(c.name), c.rate);
    ASSERT_TRUE(entry.ok()) << entry.error_text();
    const auto got = samples_of(*entry);
    size_t non_finite = 0, wrong = 0;
    for (size_t k = 0; k < got.size(); ++k) {
      if (!std::isfinite(got[k])) ++non_finite;
      // After resampling, output frames no longer match source frames, so that case is checked for
      // finite values only.
      if (c.rate != kRate) continue;
      const uint64_t i = k / 2;
      // Mono is doubled on output, so both of its channels are compared with the left source.
      const float expected = usable_value(i, c.mono ? 0 : static_cast<int>(k % 2));
      if (got[k] != expected && wrong++ < 3) ADD_FAILURE() << "sample " << k << ": " << got[k] << " != " << expected;
    }
    EXPECT_EQ(non_finite, 0u);
    EXPECT_EQ(wrong, 0u);
    // The decoder's own packets already hold silence there, whoever reads them.
    auto decoder = StemDecoder::open(file(c.name));
    ASSERT_TRUE(decoder.ok()) << decoder.error_text();
    DecodedPacket packet;
    size_t decoded_non_finite = 0;
    // value_or(false) ends the loop on an error as well as at the end of the stream.
    while ((*decoder)->next(packet).value_or(false)) {
      for (float v : packet.samples) decoded_non_finite += std::isfinite(v) ? 0 : 1;
    }
    EXPECT_EQ(decoded_non_finite, 0u);
    // Every block holds one legitimate over: 16 on the right, or 1.5 where mono keeps the left only. Resampled,
    // a block may miss it or read it a little lower, never higher.
    const float over = c.mono ? 1.5f : 16.0f;
    for (float p : *entry->peaks) {
      if (c.rate == kRate) {
        EXPECT_EQ(p, over);
      } else {
        EXPECT_TRUE(p >= 0.5f && p <= over) << p;
      }
    }
    // The 4096 frames give four block peaks, condensed here to three values. Overs of 16 or 1.5
    // come out as 1.0 in the JSON.
    if (c.rate == kRate) EXPECT_EQ(peaks_to_json(condense_peaks(*entry->peaks, 3)).dump(), "[1.0,1.0,1.0]");
  }
}

TEST_F(DecodeFormats, EveryContainerAndCodecDecodesTheTone) {
  const char* names[] = {"tone.wav", "ima.wav", "ms.wav", "tone.mp3", "aac.m4a", "alac.m4a", "tone.ogg", "tone.mka"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    auto entry = decode(file(name));
    ASSERT_TRUE(entry.ok()) << entry.error_text();
    // No gapless trimming: encoder delay and padding may lengthen the stem, never shorten it.
    EXPECT_GE(entry->frames, kFrames - 64);
    // Lossy encoders add delay and padding in whole codec frames, so the upper bound is wider than
    // the lower one.
    EXPECT_LE(entry->frames, kFrames + 4096);
    const auto s = samples_of(*entry);
    // Measures the middle half second, frames 11025 to 33075, away from the delay and padding at
    // both ends.
    const uint64_t from = kFrames / 4, to = from + kFrames / 2;
    // A sine's rms is its amplitude divided by the square root of 2: about 0.354 for the left at
    // half scale and 0.177 for the right at quarter scale.
    EXPECT_NEAR(rms(s, 0, from, to), 0.5 / std::sqrt(2.0), 0.02);
    EXPECT_NEAR(rms(s, 1, from, to), 0.25 / std::sqrt(2.0), 0.01);
    // A 440 Hz tone has 880 half-cycles a second, so 440 in this half second; the right channel at
    // 880 Hz has twice as many. Both thresholds lie at 40 percent of the tone's amplitude, well
    // above coding noise.
    EXPECT_NEAR(sign_changes(s, 0, from, to, 0.2f), 440, 2);
    EXPECT_NEAR(sign_changes(s, 1, from, to, 0.1f), 880, 2);
  }
}

TEST_F(DecodeFormats, MonoIsDoubledAndExtraChannelsAreDropped) {
  auto mono = decode(file("mono.wav"));
  ASSERT_TRUE(mono.ok()) << mono.error_text();
  auto tone = decode(file("tone.wav"));
  ASSERT_TRUE(tone.ok());
  const auto m = samples_of(*mono), t = samples_of(*tone);
  ASSERT_EQ(mono->frames, kFrames);
  for (uint64_t i = 0; i < kFrames; ++i) {
    ASSERT_EQ(m[2 * i], t[2 * i]) << i;
    ASSERT_EQ(m[2 * i + 1], t[2 * i]) << i;
  }

  auto six = decode(file("six.wav"));
  ASSERT_TRUE(six.ok()) << six.error_text();
  ASSERT_EQ(six->frames, 100u);
  for (uint64_t i = 0; i < 100; ++i) {
    // The first two channels hold 1000 and 2000. If the other four were mixed in, these values
    // would change.
    ASSERT_EQ(six->pcm->samples()[2 * i], 1000.0f / 32768.0f);
    ASSERT_EQ(six->pcm->samples()[2 * i + 1], 2000.0f / 32768.0f);
  }
}

TEST_F(DecodeFormats, OneSecondAt44100BecomesExactly48000Frames) {
  auto entry = decode(file("pcm16.wav"), 48000);
  ASSERT_TRUE(entry.ok()) << entry.error_text();
  EXPECT_EQ(entry->frames, 48000u);
  EXPECT_EQ(std::filesystem::file_size(entry->pcm->path()), 48000u * 8);
  // The frames after the last interpolated one repeat the last source frame.
  const float last_l = static_cast<float>(pattern16(kFrames - 1, 0)) / 32768.0f;
  // Output frame 47999 falls at source position 47999 * 44100 / 48000, about 44099.08. That is
  // past the last source frame, 44099, so there is no later frame to interpolate towards.
  EXPECT_EQ(entry->pcm->samples()[2 * 47999], last_l);
  EXPECT_EQ(entry->pcm->samples()[0], static_cast<float>(pattern16(0, 0)) / 32768.0f);
}

TEST_F(DecodeFormats, AFileWithoutSamplesGivesAnEmptyEntryBackedByOneSilentFrame) {
  auto entry = decode(file("empty.wav"));
  ASSERT_TRUE(entry.ok()) << entry.error_text();
  EXPECT_EQ(entry->frames, 0u);
  EXPECT_TRUE(entry->peaks->empty());
  // The file still holds one stereo frame of 8 bytes, although the entry reports a length of 0.
  EXPECT_EQ(std::filesystem::file_size(entry->pcm->path()), 8u);
  EXPECT_EQ(entry->pcm->samples()[0], 0.0f);
}

TEST_F(DecodeFormats, FailuresCarryTheSystemOrLibraryTextAndLeaveNoFile) {
  struct Case {
    std::string path;
    std::string text;
  };
  // One failure each from the system call that opens the file, from the library's container probe
  // and from the decoder's own search for a track.
  const Case cases[] = {
      {dir_->file("missing.wav"), "No such file or directory (os error 2)"},
      {file("notes.txt"), "Invalid data found when processing input"},
      {file("video.mkv"), "no audio track"},
  };
  for (const auto& c : cases) {
    auto entry = decode(c.path);
    ASSERT_FALSE(entry.ok()) << c.path;
    EXPECT_EQ(entry.error_text(), c.text);
  }
  EXPECT_EQ(out_.pcm_files(), 0u);
}

// Peak resident memory of a child process that decodes `path` and exits, beyond what it inherited.
long decode_in_child_grows_kib(const std::string& path, const std::filesystem::path& cache_folder) {
  // A forked child starts with the parent's resident pages, so they are measured before the fork
  // and subtracted at the end.
  long inherited_kib = 0;
  {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    // The second field of statm is the resident size in pages; with pages of 4096 bytes, each
    // counts as 4 KiB.
    statm >> size >> resident;
    inherited_kib = resident * (::sysconf(_SC_PAGESIZE) / 1024);
  }
  // Peak memory never falls within a process, so an earlier test could hide the growth. A child
  // has its own peak, which wait4 reports, and _exit ends it without running the parent's exit
  // handlers or test teardown.
  const pid_t child = ::fork();
  if (child == 0) {
    PcmCache cache(PcmCacheSettings{.temp_folder = cache_folder});
    (void)decode_to_pcm_cache(cache, path, kRate);
    ::_exit(0);
  }
  int status = 0;
  struct rusage usage{};
  EXPECT_EQ(::wait4(child, &status, 0, &usage), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the decoding process died";
  // Linux gives ru_maxrss in KiB, the same unit as the inherited size.
  return usage.ru_maxrss - inherited_kib;
}

TEST_F(DecodeFormats, HeaderFieldsDeclaringGigabytesAllocateNothingLikeThem) {
  // 252 bytes: a RIFF LIST chunk whose INFO entry declares 1.8 GB, then a little audio.
  auto u32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  // RIFF stores numbers with the lowest byte first, whatever the byte order of the machine.
  auto u16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  // The format fields are consistent: 48000 frames a second of 4 bytes make 192000 bytes a second.
  // Only the LIST sizes lie, and the outer one is larger than the INAM entry inside it, so the
  // entry seems to fit its parent.
  std::string body = "WAVEfmt " + u32(16) + u16(1) + u16(2) + u32(48000) + u32(192000) + u16(4) + u16(16) + "LIST" +
                     u32(0x71000000) + "INFO" + "INAM" + u32(0x70000000) + std::string(16, 'x') + "data" + u32(64) +
                     std::string(64, '\0');
  std::string wav = "RIFF" + u32(static_cast<uint32_t>(body.size())) + body;
  // The chunks take 144 bytes, and zeros fill the rest.
  wav.resize(252, '\0');
  const std::string path = out_.file("huge-list.wav");
  std::ofstream(path, std::ios::binary) << wav;

  const long grown_kib = decode_in_child_grows_kib(path, out_.path());
  // The INAM entry declares 1792 MiB, so reserving and touching that much would go far beyond this
  // limit, while ordinary decoder buffers fit below it.
  EXPECT_LT(grown_kib, 256 * 1024) << "peak memory grew by " << grown_kib / 1024 << " MiB";
}

TEST_F(DecodeFormats, AMalformedPacketIsSkippedAndItsTimeStaysSilent) {
  // Overwrite the middle of a FLAC stream with garbage: the damaged frames are dropped, not the conversion.
  const std::string damaged = out_.file("damaged.flac");
  std::filesystem::copy_file(file("lossless.flac"), damaged);
  {
    // Opening for both reading and writing keeps the existing content, so the junk replaces 2000
    // bytes in place and the file length stays the same.
    std::fstream f(damaged, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(std::filesystem::file_size(damaged) / 2));
    const std::string junk(2000, '\x5a');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  auto entry = decode(damaged);
  ASSERT_TRUE(entry.ok()) << entry.error_text();
  // The length survives because packets after the damage carry stamps, so decode_into() fills the
  // lost span with silence and puts them back in their places.
  EXPECT_EQ(entry->frames, kFrames);
  const auto got = samples_of(*entry);
  uint64_t silent = 0, wrong = 0;
  for (uint64_t i = 0; i < kFrames; ++i) {
    const float expected = static_cast<float>(pattern16(i, 0)) / 32768.0f;
    // Silence where the source has sound counts as lost audio. Any other difference is wrong, so
    // later audio that slipped by even one frame would be caught.
    if (got[2 * i] == 0.0f && expected != 0.0f) {
      ++silent;
    } else if (got[2 * i] != expected) {
      ++wrong;
    }
  }
  EXPECT_GT(silent, 0u);
  EXPECT_LT(silent, kFrames / 2);
  EXPECT_EQ(wrong, 0u);
}

// Scripted packets at 1 frame per time-base unit, to place audio exactly.
class ScriptedSource : public PacketSource {
 public:
  // start and end are independent of the number of samples, so a packet can claim more time than
  // it has audio for, as a malformed one does.
  struct Packet {
    uint64_t start, end;
    std::vector<float> samples;
  };
  explicit ScriptedSource(std::deque<Packet> packets, uint64_t tolerance = 0)
      : packets_(std::move(packets)), tolerance_(tolerance) {}
  uint32_t sample_rate() const override { return 100; }
  bool has_time_base() const override { return true; }
  uint64_t stamp_tolerance() const override { return tolerance_; }
  Result<bool> next(DecodedPacket& out) override {
    if (packets_.empty()) return false;
    // Kept in a member because out.samples is a view of it; a local packet would be gone when
    // next() returns.
    current_ = std::move(packets_.front());
    packets_.pop_front();
    out.timing = DecodedPacket::Timing::stamped;
    out.start = current_.start;
    out.end = current_.end;
    out.samples = current_.samples;
    return true;
  }

 private:
  std::deque<Packet> packets_;
  uint64_t tolerance_;
  Packet current_;
};

std::vector<float> frames_of(std::initializer_list<float> values) {
  std::vector<float> out;
  // The right channel is the negated left, so swapped channels or a slip by a single float would
  // show.
  for (float v : values) out.insert(out.end(), {v, -v});
  return out;
}

TEST(PacketPlacement, GapsBecomeSilenceOverlapsAreCutAndTheEndIsPadded) {
  struct Case {
    const char* what;
    std::deque<ScriptedSource::Packet> packets;
    std::vector<float> left;
    uint64_t tolerance = 0;
  };
  // In the tolerance case, the second packet starts at 4 with the cursor at 2 and moves back by 2;
  // the third starts at 2 with the cursor at 4 and moves forward by 2. Their ends shift along to 4
  // and 6, so nothing is padded or cut. In the last case the distance is 3, more than the
  // tolerance of 2, so three silent frames are written.
  const std::vector<Case> cases = {
      {"contiguous", {{0, 2, frames_of({1, 2})}, {2, 4, frames_of({3, 4})}}, {1, 2, 3, 4}},
      {"gap before the first packet", {{2, 4, frames_of({1, 2})}}, {0, 0, 1, 2}},
      {"gap between packets", {{0, 1, frames_of({1})}, {3, 4, frames_of({2})}}, {1, 0, 0, 2}},
      {"overlap loses its start", {{0, 3, frames_of({1, 2, 3})}, {2, 5, frames_of({7, 8, 9})}}, {1, 2, 3, 8, 9}},
      {"fully overlapped packet", {{0, 3, frames_of({1, 2, 3})}, {0, 2, frames_of({7, 8})}}, {1, 2, 3}},
      {"end padded to the latest packet end", {{0, 5, frames_of({1, 2})}}, {1, 2, 0, 0, 0}},
      {"malformed packet still extends the end", {{0, 2, frames_of({1, 2})}, {2, 4, {}}}, {1, 2, 0, 0}},
      {"stamps within the tolerance are rounding",
       {{0, 2, frames_of({1, 2})}, {4, 6, frames_of({3, 4})}, {2, 4, frames_of({5, 6})}},
       {1, 2, 3, 4, 5, 6},
       2},
      {"beyond the tolerance a gap is a gap", {{0, 1, frames_of({1})}, {4, 5, frames_of({2})}}, {1, 0, 0, 0, 2}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder dir;
    ScriptedSource source(c.packets, c.tolerance);
    auto writer = PcmWriter::create(dir.path(), 100, 100);
    ASSERT_TRUE(writer.ok());
    // At a rate of 100 this allows 360000 frames of padding, far more than these cases need, so
    // the limit plays no part.
    ASSERT_TRUE(decode_into(source, *writer, 3600).ok());
    auto entry = writer->finish();
    ASSERT_TRUE(entry.ok()) << entry.error_text();
    ASSERT_EQ(entry->frames, c.left.size());
    for (size_t i = 0; i < c.left.size(); ++i) {
      EXPECT_EQ(entry->pcm->samples()[2 * i], c.left[i]) << i;
      EXPECT_EQ(entry->pcm->samples()[2 * i + 1], c.left[i] == 0 ? 0.0f : -c.left[i]) << i;
    }
  }
}

TEST(PacketPlacement, PaddingIsBoundedSoACorruptStampCannotFillTheDisk) {
  TempFolder dir;
  ScriptedSource source({{0, 1, frames_of({1})}, {UINT64_MAX / 2, UINT64_MAX, frames_of({2})}});
  auto writer = PcmWriter::create(dir.path(), 100, 100);
  ASSERT_TRUE(writer.ok());
  ASSERT_TRUE(decode_into(source, *writer, /*max_padding_seconds=*/3).ok());
  auto entry = writer->finish();
  ASSERT_TRUE(entry.ok());
  // The budget is 3 s * 100 = 300 frames. The gap before the second packet uses it all, so none is
  // left for the end, and the second packet's frame lands at index 301.
  EXPECT_EQ(entry->frames, 1u + 300u + 1u);
  EXPECT_EQ(entry->pcm->samples()[2 * 301], 2.0f);
}

}  // namespace
}  // namespace gw::audio
