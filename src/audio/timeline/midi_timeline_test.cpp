#include "audio/timeline/midi_timeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include "audio/engine/setlist_state.h"
#include "audio/engine/transport.h"
#include "audio/testing/audio_test_support.h"
#include "audio/testing/engine_state_builder.h"
#include "midi/fake_port_layer.h"

namespace gw::audio {
namespace {

using Bytes = midi::FakePortLayer::Bytes;
using std::chrono::milliseconds;

// A cue whose one program change names it: program `id` on channel 0.
ScheduledMidiCue cue(double at, uint8_t id, bool on_play = false, std::string port = "Synth") {
  ScheduledMidiCue c;
  c.atSec = at;
  c.onPlay = on_play;
  c.portName = std::move(port);
  c.messages.push_back(midi::MidiOutputMessage{midi::MidiOutputMessage::Pc{0, id}});
  return c;
}

// The engine at 1000 frames a second with no audio threads: the test moves the position itself.
class MidiTimelineTest : public ::testing::Test {
 protected:
  MidiTimelineTest() {
    testing::arrange(*st_).sample_rate(1000);
    synth_ = fake_->add_output("Synth");
    core_->sync_output_ports({"Synth"}, false);
  }
  ~MidiTimelineTest() override { generation_->fetch_add(1); }  // the running timeline ends with the test

  Result<void> schedule(std::vector<ScheduledMidiCue> cues) {
    return schedule_midi_timeline(core_, st_, generation_, std::move(cues));
  }

  // The programs the synth received, in order.
  std::vector<int> received() const {
    std::vector<int> ids;
    for (const Bytes& b : fake_->sent(synth_)) ids.push_back(b.size() == 2 ? b[1] : -1);
    return ids;
  }
  // Waits for `count` programs, then long enough for a wrong extra one to show.
  std::vector<int> received_after(size_t count) {
    EXPECT_TRUE(testing::wait_until([&] { return received().size() >= count; })) << "only " << received().size();
    std::this_thread::sleep_for(milliseconds(30));
    return received();
  }

  void at(double seconds) { testing::arrange(*st_).position(static_cast<uint64_t>(std::llround(seconds * 1000))); }
  void play() { audio::play(st_); }

  std::shared_ptr<EngineState> st_ = std::make_shared<EngineState>(EngineSettings{.queue_capacity = 64});
  std::shared_ptr<midi::FakePortLayer> fake_ = std::make_shared<midi::FakePortLayer>();
  std::shared_ptr<midi::MidiCore> core_ = std::make_shared<midi::MidiCore>(fake_);
  std::shared_ptr<std::atomic<uint64_t>> generation_ = std::make_shared<std::atomic<uint64_t>>(0);
  int synth_ = 0;
};

TEST_F(MidiTimelineTest, RefusedListsLeaveTheRunningTimeline) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  auto many = [](size_t n) { return std::vector<ScheduledMidiCue>(n, cue(99, 1)); };
  auto with_messages = [](size_t n) {
    ScheduledMidiCue c = cue(99, 1);
    c.messages.resize(n, c.messages.front());
    return std::vector{c};
  };
  struct Case {
    const char* what;
    std::vector<ScheduledMidiCue> cues;
    bool accepted;
  };
  const Case cases[] = {
      {"2048 cues", many(2048), true},
      {"2049 cues", many(2049), false},
      {"a day", {cue(86400, 1)}, true},
      {"past a day", {cue(86400.5, 1)}, false},
      {"negative", {cue(-1, 1)}, false},
      {"-0", {cue(-0.0, 1)}, true},
      {"NaN", {cue(kNaN, 1)}, false},
      {"no port", {cue(1, 1, false, "")}, false},
      {"128 messages", with_messages(128), true},
      {"129 messages", with_messages(129), false},
  };
  for (const Case& c : cases) {
    const uint64_t before = generation_->load();
    auto r = schedule(c.cues);
    EXPECT_EQ(r.ok() ? "" : r.error_text(), c.accepted ? "" : "invalid MIDI timeline") << c.what;
    EXPECT_EQ(generation_->load(), before + (c.accepted ? 1 : 0)) << c.what;
  }

  // A refused list does not stop the cues of the running one.
  ASSERT_TRUE(schedule({cue(0.5, 7)}).ok());
  EXPECT_FALSE(schedule({cue(-1, 8)}).ok());
  play();
  at(0.5);
  EXPECT_EQ(received_after(1), std::vector{7});
}

TEST_F(MidiTimelineTest, CuesFollowThePositionInTimeOrder) {
  at(0);
  ASSERT_TRUE(schedule({cue(3.0, 30), cue(1.0, 10), cue(1.0, 11), cue(0, 1, true), cue(2.0, 20), cue(0, 2, true),
                        cue(0.9995, 9), cue(0, 0)})
                  .ok());
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_TRUE(received().empty()) << "nothing while stopped";

  play();  // on-play cues in order, then the cue at 0 (due at 0 + 0.001)
  using V = std::vector<int>;
  V expect{1, 2, 0};
  EXPECT_EQ(received_after(expect.size()), expect);
  at(1.0);  // both cues at 1.0 in the order given, after the earlier one
  expect.insert(expect.end(), {9, 10, 11});
  EXPECT_EQ(received_after(expect.size()), expect);
  at(2.5);
  expect.push_back(20);
  EXPECT_EQ(received_after(expect.size()), expect);

  seek(*st_, 1.0);  // backwards: found again from 0.999, so the cue at 0.9995 counts too
  expect.insert(expect.end(), {9, 10, 11});
  EXPECT_EQ(received_after(expect.size()), expect);
  at(2.0);
  expect.push_back(20);
  EXPECT_EQ(received_after(expect.size()), expect);

  seek(*st_, 3.5);  // forwards past a cue: it is skipped
  at(4.0);
  pause(*st_);
  seek(*st_, 0.0);
  play();  // a new start sends the on-play cues again
  expect.insert(expect.end(), {1, 2, 0});
  EXPECT_EQ(received_after(expect.size()), expect);
}

TEST_F(MidiTimelineTest, ALoopPassReplaysFromTheLoopStartAndTheOnPlayCues) {
  auto plan = std::make_shared<CompiledPerformancePlan>();
  plan->duration_seconds = 4.0;
  plan->loop_start_seconds = 1.0;
  testing::arrange(*st_).plan(plan);
  at(3.5);
  play();
  // Scheduled while playing: no on-play cues and none of the passed ones.
  ASSERT_TRUE(schedule({cue(0.5, 5), cue(1.5, 15), cue(3.0, 30), cue(3.9, 39), cue(0, 1, true)}).ok());
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_TRUE(received().empty());

  const MixParams mix = *st_->mix.load();
  ASSERT_TRUE(advance_position(*st_, 3500, 4600, mix, plan.get()));  // 4.6 s plays 1.6 s of the loop
  // The pass skips the cue at 3.9; the on-play cues go out again, then the cues from 1.0 up to 1.6.
  EXPECT_EQ(received_after(2), (std::vector{1, 15}));
  ASSERT_TRUE(advance_position(*st_, 4600, 6000, mix, plan.get()));  // 3.0 s
  EXPECT_EQ(received_after(3), (std::vector{1, 15, 30}));
}

TEST_F(MidiTimelineTest, NothingIsSentBeforeTheStartIsHeard) {
  ASSERT_TRUE(schedule({cue(0, 1, true), cue(0, 2)}).ok());
  const uint64_t now = engine_whole_ms(*st_);
  testing::arrange(*st_).audible_start_ms(now + 60'000);
  play();
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_TRUE(received().empty());
  testing::arrange(*st_).audible_start_ms(now);
  EXPECT_EQ(received_after(2), (std::vector{1, 2}));
}

TEST_F(MidiTimelineTest, ANewSongOrANewListEndsTheTimeline) {
  ASSERT_TRUE(schedule({cue(1, 10), cue(2, 20), cue(3, 30), cue(4, 40)}).ok());
  play();
  at(1);
  EXPECT_EQ(received_after(1), std::vector{10});

  reset_setlist(*st_);  // what a load, an unload or a set-list switch does
  at(2);
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(received(), std::vector{10});

  ASSERT_TRUE(schedule({cue(3, 30), cue(4, 40)}).ok());
  at(3);
  EXPECT_EQ(received_after(2), (std::vector{10, 30}));
  ASSERT_TRUE(schedule({}).ok());  // the empty list cancels
  at(4);
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(received(), (std::vector{10, 30}));
}

TEST_F(MidiTimelineTest, AFailedCueIsLoggedAndTheNextOneFollows) {
  ASSERT_TRUE(schedule({cue(0.1, 1), cue(0.2, 2, false, "Nowhere"), cue(0.3, 3)}).ok());
  play();
  at(0.5);
  EXPECT_EQ(received_after(2), (std::vector{1, 3}));
}

}  // namespace
}  // namespace gw::audio
