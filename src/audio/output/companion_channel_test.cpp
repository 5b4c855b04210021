/*
 * Tests the companion channel against a simulated reader that maps the same file. Time is
 * simulated as well: the fixture steps its own clock by a millisecond, lets the reader take the
 * blocks that are due and then pumps the channel, so long runs need no waiting. Some tests instead
 * call pump directly to look at the state after a single pass. Engine state is arranged before the
 * channel is opened or between runs, and results are read both from the mapped header and from the
 * engine.
 */
#include "audio/output/companion_channel.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>

#include "audio/engine/render.h"
#include "audio/engine/transport.h"
#include "audio/testing/audio_test_support.h"
#include "audio/testing/companion_test_support.h"
#include "audio/testing/engine_state_builder.h"

namespace gw::audio {
namespace {

using namespace std::chrono_literals;
using testing::CompanionReader;
namespace fmt_ = companion_format;

constexpr uint32_t kRate = 48000;
constexpr size_t kReaderBlock = 256;

class TempFolder {
 public:
  TempFolder() {
    // mkdtemp writes the final name over the X characters in place, so the pattern must be a
    // modifiable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "gw-channel-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempFolder() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }
  // Counts the folder's entries, which shows whether a closed channel left its file behind.
  size_t files() const { return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(path_), {})); }

 private:
  std::filesystem::path path_;
};

// Shared setup: one engine state, a private folder for the channel file, and the simulated clock
// that run advances across successive calls.
class CompanionChannelTest : public ::testing::Test {
 protected:
  std::unique_ptr<CompanionAudioChannel> open(uint32_t rate = kRate, uint64_t block = kReaderBlock) {
    // The engine gets the same rate as the channel, because the pass converts frames to seconds
    // with the engine's own rate.
    testing::arrange(*state).sample_rate(rate);
    auto channel = CompanionAudioChannel::create(state, rate, block, state->output.output_generation.load(),
                                                 {folder.path(), 2000ms});
    EXPECT_TRUE(channel.ok()) << channel.error_text();
    return channel.ok() ? std::move(channel).value() : nullptr;
  }

  // The output thread pumps every millisecond; the companion takes a block whenever its device asks for one.
  // Both on a simulated clock from `from` for `duration`.
  void run(CompanionAudioChannel& channel, CompanionReader* reader, std::chrono::nanoseconds duration,
           std::vector<float>* heard = nullptr) {
    // 256 frames at 48000 Hz last 5333333 ns; the LL constant keeps the product in 64 bits.
    const auto block_period = std::chrono::nanoseconds(1'000'000'000LL * kReaderBlock / kRate);
    for (auto end = now + duration; now < end;) {
      now += 1ms;
      // next_read stands still while no reader is passed, so a later run with one would catch up
      // in a burst of blocks unless the test moves next_read first.
      while (reader && next_read <= now) {
        reader->consume(kReaderBlock, heard);
        next_read += block_period;
      }
      channel.pump(now);
    }
  }

  TempFolder folder;
  std::shared_ptr<EngineState> state = std::make_shared<EngineState>();
  // Must be declared before next_read, whose initialiser uses it.
  clock::Instant now = clock::now();
  clock::Instant next_read = now + 5ms;  // the companion starts reading once the ring has been filled
};

TEST_F(CompanionChannelTest, LaysOutTheFileForTheCompanion) {
  struct Case {
    uint32_t rate;
    uint64_t block_in;
    uint64_t block, capacity, target;
  };
  // The rows cover a plain block, one raised to the minimum of 32, one lowered to 8192 so that the
  // block multiples decide capacity and target, and another sample rate, where 80 ms of 44100 Hz
  // is 3528 frames.
  const Case cases[] = {
      {48000, 256, 256, 24000, 3840},
      {48000, 16, 32, 24000, 3840},
      {48000, 10000, 8192, 131072, 32768},
      {44100, 512, 512, 22050, 3528},
  };
  for (const Case& c : cases) {
    auto channel = open(c.rate, c.block_in);
    ASSERT_TRUE(channel);
    EXPECT_EQ(channel->geometry().target, c.target) << c.block_in;
    const std::string name = channel->path().filename().string();
    // The name is the 21-character prefix, six generated characters and the four of the suffix.
    EXPECT_TRUE(name.starts_with("gigwarden-mixo-audio-") && name.ends_with(".bin") && name.size() == 21 + 6 + 4)
        << name;

    CompanionReader reader(channel->path());
    ASSERT_TRUE(reader.mapped());
    // A 128-byte header plus 8 bytes a frame: 24000 frames make 192128 bytes.
    EXPECT_EQ(reader.file_size(), 128 + 8 * c.capacity);
    EXPECT_EQ(reader.magic(), "GWAB");
    EXPECT_EQ(reader.u32(fmt_::kVersionAt), 2u);
    EXPECT_EQ(reader.u32(fmt_::kHeaderSizeAt), 128u);
    EXPECT_EQ(reader.u32(fmt_::kSampleRateAt), c.rate);
    EXPECT_EQ(reader.u32(fmt_::kChannelsAt), 2u);
    EXPECT_EQ(reader.u32(fmt_::kCapacityAt), c.capacity);
    EXPECT_EQ(reader.u32(fmt_::kBlockAt), c.block);
    EXPECT_EQ(reader.state(), fmt_::kOpen);

    // The reader's own mapping outlives the deleted file, so the final state can still be read
    // after the folder is empty.
    channel.reset();
    EXPECT_EQ(reader.state(), fmt_::kClosed) << "the last state a reader sees";
    EXPECT_EQ(folder.files(), 0u);
  }
}

TEST_F(CompanionChannelTest, ThePositionIsWhatTheReaderConsumed) {
  testing::arrange(*state)
      .click_enabled(true)  // a click every 24000 frames shows where the ring's audio sits in time
      .playing(true);
  auto channel = open();
  CompanionReader reader(channel->path());
  std::vector<float> heard;
  // Room for 31 seconds of stereo, a little more than the run produces, so the vector does not
  // regrow.
  heard.reserve(2 * kRate * 31);
  run(*channel, &reader, 30s, &heard);

  const uint64_t consumed = reader.read_position();
  EXPECT_EQ(consumed, heard.size() / 2);
  // The reader starts 5 ms late, which costs 240 frames, and a block may be unfinished at the end;
  // two blocks, 512 frames, cover both.
  EXPECT_GE(consumed, 30u * kRate - 2 * kReaderBlock);
  // The transport began at 0, so its position and the reader's count are the same number.
  EXPECT_EQ(state->transport.position.load(), consumed);
  EXPECT_EQ(reader.u64(fmt_::kReaderUnderrunsAt), 0u);
  EXPECT_EQ(state->output.underrun_counter.load(), 0u);
  EXPECT_EQ(reader.state(), fmt_::kPlaying);
  EXPECT_GE(reader.buffered(), channel->geometry().target - kReaderBlock);
  // Equal only because nothing was dropped or skipped: a re-anchor or an overrun would move the
  // write position without writing frames.
  EXPECT_EQ(reader.u64(fmt_::kFramesWrittenAt), reader.write_position());

  // Each beat starts exactly on its frame: silence just before, the click just after.
  auto energy = [&](uint64_t from, uint64_t frames) {
    double e = 0;
    for (uint64_t i = from; i < from + frames; ++i) e += std::abs(heard[2 * i]) + std::abs(heard[2 * i + 1]);
    return e;
  };
  // Checks beats 1, 8 and so on up to 57. Beat 57 starts at frame 1368000, well inside the roughly
  // 1440000 frames heard.
  for (uint64_t beat = 1; beat < 59; beat += 7) {
    EXPECT_EQ(energy(beat * 24000 - 200, 200), 0.0) << beat;
    EXPECT_GT(energy(beat * 24000, 200), 1.0) << beat;
  }
}

TEST_F(CompanionChannelTest, AReaderThatStopsStopsPlaybackUntilTheNextStart) {
  testing::arrange(*state).playing(true);
  auto channel = open();
  CompanionReader reader(channel->path());
  run(*channel, &reader, 1s);
  ASSERT_EQ(reader.state(), fmt_::kPlaying);

  // One missed block is counted and playback goes on.
  const uint64_t position = state->transport.position.load();
  // Far more than the 3840 frames the ring is filled to, so the reader has to report an underrun.
  reader.consume(1'000'000);
  run(*channel, &reader, 20ms);
  EXPECT_EQ(state->output.underrun_counter.load(), 1u);
  EXPECT_TRUE(state->transport.playing.load());

  // The last read was at most a few milliseconds before this run, so 1990 ms stays under the 2000
  // ms limit and the next 20 ms pass it.
  run(*channel, nullptr, 1990ms);
  EXPECT_TRUE(state->transport.playing.load()) << "not yet two seconds";
  run(*channel, nullptr, 20ms);
  EXPECT_FALSE(state->transport.playing.load());
  EXPECT_TRUE(state->output.bridge_stalled.load());
  EXPECT_EQ(reader.state(), fmt_::kStalled);
  EXPECT_EQ(status_snapshot(*state).error, std::string(kStopCompanionStalled));
  EXPECT_GT(state->transport.position.load(), position);

  // Stopped, the stall is kept and a silent reader causes nothing more.
  run(*channel, nullptr, 5s);
  EXPECT_EQ(reader.state(), fmt_::kStalled);

  // The next start drops what was buffered and refills from the reader with freshly rendered audio.
  const uint64_t generation = state->render.render_generation.load();
  testing::arrange(*state).playing(true);
  next_read = now + 1s;  // the reader comes back a little later
  // A single pump, which takes only the restart branch and returns before any filling; that is why
  // the ring can be seen empty here.
  run(*channel, nullptr, 1ms);
  EXPECT_FALSE(state->output.bridge_stalled.load());
  EXPECT_GT(state->render.render_generation.load(), generation);
  EXPECT_EQ(reader.write_position(), reader.read_position());
  // The reader stays silent for the first second of this run, which is within the stall limit, so
  // playback must survive it.
  run(*channel, &reader, 2s);
  EXPECT_EQ(reader.state(), fmt_::kPlaying);
  EXPECT_TRUE(state->transport.playing.load());
}

TEST_F(CompanionChannelTest, AStoppedTransportIgnoresAnIdleReader) {
  auto channel = open();
  CompanionReader reader(channel->path());
  // More than twice the stall limit without a read, yet nothing may be reported, since a stopped
  // transport restarts the timer on each pass.
  run(*channel, nullptr, 5s);
  EXPECT_EQ(reader.state(), fmt_::kOpen);
  EXPECT_FALSE(state->output.bridge_stalled.load());
  EXPECT_EQ(reader.write_position(), 0u);
}

// Frames for route 0 as the render thread stamps them, from `first` on.
void queue_frames(EngineState& st, uint64_t first, uint64_t count, float value) {
  // Frame i is stamped i / 48000 seconds, so frame 96000 carries 2.0. The two channels get
  // opposite signs, which would expose a swap. A failed ASSERT leaves only this helper, not the
  // calling test.
  for (uint64_t i = first; i < first + count; ++i) {
    ASSERT_TRUE(st.route_queues[0].push({double(i) / kRate, 1.0 / kRate, value, -value}));
  }
}

TEST_F(CompanionChannelTest, WithStemsTheRingWaitsForRenderedAudioAndASeekDropsWhatWasBuffered) {
  testing::arrange(*state).stems(testing::stem_set({testing::sine_stem(440, kRate, 1.0)}, kRate)).playing(true);
  auto channel = open();
  const uint64_t target = channel->geometry().target;
  CompanionReader reader(channel->path());

  // One frame short of the target: the ring must stay empty rather than start partly filled.
  queue_frames(*state, 0, target - 1, 0.25f);
  channel->pump(now);
  EXPECT_EQ(reader.state(), fmt_::kFilling);
  EXPECT_EQ(reader.write_position(), 0u);
  // Brings the queue to twice the target, so the fill is decided by the target and not by what
  // happens to be queued.
  queue_frames(*state, target - 1, target + 1, 0.25f);
  channel->pump(now);
  EXPECT_EQ(reader.state(), fmt_::kPlaying);
  EXPECT_EQ(reader.write_position(), target);
  std::vector<float> heard;
  ASSERT_TRUE(reader.consume(kReaderBlock, &heard));
  EXPECT_EQ(heard[0], 0.25f);
  EXPECT_EQ(heard[1], -0.25f);

  // A seek: the queues are emptied and re-rendered from the new position.
  testing::arrange(*state).position(96000);
  // Announced after the position is set, so the re-anchor in the next pass picks up 96000.
  notify_state_changed(*state, false);
  channel->pump(now);
  EXPECT_EQ(reader.write_position(), reader.read_position());
  EXPECT_EQ(reader.state(), fmt_::kFilling);
  queue_frames(*state, 96000, 2 * target, -0.5f);
  channel->pump(now);
  EXPECT_EQ(reader.state(), fmt_::kPlaying);
  heard.clear();
  ASSERT_TRUE(reader.consume(kReaderBlock, &heard));
  EXPECT_EQ(heard[0], -0.5f);
  channel->pump(now);
  // The pass after the read moves the transport by one block from the new anchor, to 96256.
  EXPECT_EQ(state->transport.position.load(), 96000u + kReaderBlock);
}

TEST_F(CompanionChannelTest, ThePlanEndStopsAtItsLastFrame) {
  auto plan = std::make_shared<CompiledPerformancePlan>();
  plan->duration_seconds = 1.0;
  testing::arrange(*state).plan(plan).playing(true);
  auto channel = open();
  CompanionReader reader(channel->path());
  // Half a second longer than the plan, so the reader goes on past the end.
  run(*channel, &reader, 1500ms);
  EXPECT_FALSE(state->transport.playing.load());
  // 48000 is not a multiple of 256: the reader crosses the end inside a block, at 48128, and the
  // position must still settle on the exact last frame.
  EXPECT_EQ(state->transport.position.load(), uint64_t{kRate});
  EXPECT_GT(state->transport.song_end_ms.load(), 0u);
  EXPECT_EQ(reader.state(), fmt_::kOpen);
}

TEST_F(CompanionChannelTest, ASongWithoutAPlanStopsAtTheEndOfItsAudio) {
  // Without a plan the end comes from the audio's length, here one second, and must stop playback
  // just as exactly.
  testing::arrange(*state).duration_frames(kRate).playing(true);
  auto channel = open();
  CompanionReader reader(channel->path());
  run(*channel, &reader, 1500ms);
  EXPECT_FALSE(state->transport.playing.load());
  EXPECT_EQ(state->transport.position.load(), uint64_t{kRate});
  EXPECT_GT(state->transport.song_end_ms.load(), 0u);
}

TEST_F(CompanionChannelTest, CreationFailsWithTheSystemsReason) {
  // The folder does not exist, so creating the file fails before anything is mapped.
  auto channel = CompanionAudioChannel::create(state, kRate, 256, 0, {folder.path() / "missing", 2000ms});
  ASSERT_FALSE(channel.ok());
  // Only the beginning is compared, which leaves room for details after the system's text.
  EXPECT_TRUE(channel.error_text().starts_with("could not create Mixloft audio channel: No such file or directory"))
      << channel.error_text();
}

}  // namespace
}  // namespace gw::audio
