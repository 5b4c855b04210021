// A MIDI timeline on a real audio server: the engine plays into a capture client, and the cues go to a MIDI
// peer on the same server, so the position they follow is the one the device clock drives.

#include <gtest/gtest.h>

#include <thread>

#include "audio/engine/transport.h"
#include "audio/testing/jack_start_rig.h"
#include "audio/testing/test_audio_files.h"
#include "audio/timeline/midi_timeline.h"
#include "base/runtime.h"
#include "jack_midi_peer.h"
#include "midi/rtmidi_layer.h"

namespace gw::audio {
namespace {

using namespace std::chrono_literals;
using Message = jack_midi_peer::Message;

ScheduledMidiCue cue(double at, uint8_t id, const std::string& port) {
  ScheduledMidiCue c;
  c.atSec = at;
  c.portName = port;
  c.messages.push_back(midi::MidiOutputMessage{midi::MidiOutputMessage::Cc{0, id, 100}});
  return c;
}

std::vector<int> ids(const std::vector<Message>& received) {
  std::vector<int> out;
  for (const Message& m : received) out.push_back(m.size() == 3 ? m[1] : -1);
  return out;
}

TEST(MidiTimelineOnJack, CuesArriveOnceInOrderAgainAfterASeekBackAndNotAfterALoad) {
  auto rig = testing::open_start_rig(256, 0, testing::kStartRigRate);
  ASSERT_TRUE(rig.ok()) << rig.error_text();
  EngineState& st = (*rig)->state();
  auto peer = jack_midi_peer::JackMidiPeer::open({});
  ASSERT_TRUE(peer.ok()) << peer.error_text();
  auto core = std::make_shared<midi::MidiCore>(midi::make_rtmidi_layer());
  const std::string port = (*peer)->input_port();
  ASSERT_TRUE(core->sync_output_ports({port}, false).front().connected);

  testing::load_rising_tone(st, 12.0);
  std::vector<ScheduledMidiCue> cues;
  for (uint8_t i = 0; i < 20; ++i) cues.push_back(cue(0.1 * i, i, port));
  auto generation = std::make_shared<std::atomic<uint64_t>>(0);
  ASSERT_TRUE(schedule_midi_timeline(core, (*rig)->engine->state, generation, cues).ok());
  play((*rig)->engine->state);

  ASSERT_TRUE((*peer)->wait_received(12, 20s)) << (*peer)->received_count();
  seek(st, 0.45);  // back: the cues from 0.5 s on come again
  std::vector<int> got;
  ASSERT_TRUE(testing::wait_until(
      [&] {
        got = ids((*peer)->received());
        return got.size() > 20 && got.back() == 19;
      },
      20s))
      << ::testing::PrintToString(got);
  // 0, 1, ... up to where the seek caught the timeline, then 5 ... 19 once each.
  size_t back = 1;
  while (back < got.size() && got[back] == got[back - 1] + 1) ++back;
  std::vector<int> expected;
  for (int i = 0; i < static_cast<int>(back); ++i) expected.push_back(i);
  for (int i = 5; i < 20; ++i) expected.push_back(i);
  EXPECT_EQ(got, expected);
  EXPECT_GE(back, 12u);

  // Loading a song ends the timeline: playing the new one from the start sends nothing.
  testing::TempFolder folder;
  const std::string wav = folder.file("next.wav");
  testing::run_tool("sox -D -n -r 48000 -c 2 -b 16 " + wav + " synth 3 sine 440");
  rt::Runtime runtime({.worker_threads = 1});
  auto outcome = runtime.block_on((*rig)->engine->load_stems({AudioStemInput{"next", wav, true, 1.0, 0.0, "main"}}));
  ASSERT_TRUE(outcome.ok()) << outcome.error_text();
  const Result<double> loaded = std::move(outcome).value();
  ASSERT_TRUE(loaded.ok()) << loaded.error_text();
  play((*rig)->engine->state);
  ASSERT_TRUE(testing::wait_until([&] { return st.transport.position.load() >= testing::kStartRigRate; }, 10s));
  EXPECT_EQ((*peer)->received_count(), got.size());
}

}  // namespace
}  // namespace gw::audio
