// The start gate on a real audio server: a song whose initial preset takes 300 ms to prepare is first heard
// after that preparation ended, however early play was pressed.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ab_host/presets.h"
#include "ab_host/testing/ab_host_test_support.h"
#include "audio/engine/transport.h"
#include "audio/presets/preset_timeline.h"
#include "audio/testing/jack_start_rig.h"
#include "midi/fake_port_layer.h"
#include "midi/midi_core.h"

namespace gw::audio {
namespace {

using namespace std::chrono_literals;
using testing::kStartRigRate;

TEST(PresetGateOnJack, SongIsHeardOnlyAfterItsInitialPresetWasPrepared) {
  ab_host::testing::StandInConfig config;
  config.capabilities = {};  // a synchronous preparation that takes its time
  config.prepare_delay_ms = 300;
  auto standin = ab_host::testing::start_standin(std::move(config));
  ASSERT_TRUE(standin);
  auto core = std::make_shared<ab_host::AbHostCore>(ab_host::testing::quick_settings(standin->port()));
  ASSERT_TRUE(ab_host::status(*core).ok());

  auto rig = testing::open_start_rig(256, 512, kStartRigRate * 6);
  ASSERT_TRUE(rig.ok()) << rig.error_text();
  EngineState& st = (*rig)->state();
  testing::load_rising_tone(st, 8.0);
  ASSERT_TRUE(testing::wait_until([&] { return st.route_queues[0].len() >= 8192; }, 10s));

  const PresetConnections connections{core, std::make_shared<midi::MidiCore>(std::make_shared<midi::FakePortLayer>())};

  std::atomic<double> prepare_arrived_ms{-1};
  standin->on_request([&](const std::string& line) {
    if (line.find(R"("command":"prepare")") != std::string::npos) prepare_arrived_ms = engine_time_ms(st);
  });

  auto blocks = json::parse(R"([{"oneShot":true,"atSec":0,"prepareAtSec":0,)"
                            R"("route":{"kind":"mixloft","targetId":"default","program":7,"ccs":[]},"mute":[]}])");
  ASSERT_TRUE(blocks.ok());
  std::vector<ScheduledPresetBlock> list;
  list.push_back(ScheduledPresetBlock::deserialize((*blocks)[0]).value());

  (*rig)->capture->start();
  ASSERT_TRUE(schedule_preset_timeline(connections, *(*rig)->engine, std::move(list), true).ok());
  play((*rig)->engine->state);
  ASSERT_TRUE(
      testing::wait_until([&] { return st.transport.playing.load() && st.transport.position.load() >= 16000; }, 10s));
  std::this_thread::sleep_for(20ms);
  (*rig)->capture->stop();
  (*rig)->engine->unload();

  auto heard = testing::first_audible_ms(*(*rig)->capture, st);
  ASSERT_TRUE(heard.ok()) << heard.error_text();
  ASSERT_GE(prepare_arrived_ms.load(), 0.0);
  // The stand-in answers the preparation 300 ms after it arrived; nothing may sound before that answer.
  EXPECT_GE(*heard, prepare_arrived_ms.load() + 300.0);
  EXPECT_EQ(standin->commands(), (std::vector<std::string>{"status", "prepare", "activate"}));
}

}  // namespace
}  // namespace gw::audio
