#include "audio/presets/preset_timeline.h"

#include <gtest/gtest.h>

#include <atomic>

#include "audio/presets/testing/preset_test_rig.h"

namespace gw::audio {
namespace {

using namespace std::chrono_literals;
using namespace preset_testing;

// While a start waits for the initial preset, it begins only once that preset is prepared.
TEST(PresetTimeline, PlayWaitsForTheInitialPresetPreparation) {
  Rig t;
  StandInConfig config;
  config.capabilities = {};  // a synchronous preparation, answered once the start was seen waiting
  t.start(std::move(config));
  std::atomic<bool> seen_waiting{false};
  t.before_answer("prepare", [&] { wait_for([&] { return seen_waiting.load(); }); });
  ASSERT_TRUE(t.schedule(R"([{"oneShot":true,"atSec":0,"prepareAtSec":0,)"
                         R"("route":{"kind":"mixloft","targetId":"default","program":7,"ccs":[]},"mute":[]}])",
                         true)
                  .ok());
  play(t.engine->state);
  EXPECT_FALSE(t.st().transport.playing.load());
  seen_waiting = true;

  bool started_while_preparing = false;
  const auto limit = std::chrono::steady_clock::now() + 30s;
  while (!t.st().transport.playing.load() && std::chrono::steady_clock::now() < limit) {
    // Read in this order, a start seen here was made after the mark cleared.
    const bool playing = t.st().transport.playing.load();
    started_while_preparing |= playing && t.st().setlist.pedalboard_preparing.load();
  }
  EXPECT_TRUE(t.st().transport.playing.load());
  EXPECT_FALSE(started_while_preparing);
  wait_for([&] { return t.recorded().size() == 2 && flags(t.st()) == "000"; });
  EXPECT_EQ(t.recorded(), (Lines{"prepare@0.0", "activate@0.0"}));
  EXPECT_EQ(flags(t.st()), "000");
}

// A timeline sent again while a start waits asks for its own initial preset: the start keeps waiting.
TEST(PresetTimeline, ResentTimelineKeepsAWaitingStartWaiting) {
  Rig t;
  // Its preparation time never comes, so only the gate decides.
  const std::string one_shot = R"([{"oneShot":true,"atSec":100,"prepareAtSec":100,"route":{"kind":"none"},"mute":[]}])";
  const int rounds = kThreadSanitizer ? 40 : 200;
  for (int round = 0; round < rounds; ++round) {
    ASSERT_TRUE(t.schedule(one_shot, true).ok());
    // A watcher that never sleeps meets every moment the marks could be seen apart.
    play(t.engine->state, TransportSettings{.pedalboard_poll = std::chrono::microseconds(0)});
    for (int resend = 0; resend < 5; ++resend) ASSERT_TRUE(t.schedule(one_shot, true).ok());
    std::this_thread::sleep_for(1ms);
    ASSERT_FALSE(t.st().transport.playing.load()) << "round " << round;
    pause(t.st());  // ends the watcher
  }
  // The gate still opens for the preparation it waits for.
  ASSERT_TRUE(t.schedule(one_shot, true).ok());
  play(t.engine->state);
  {
    auto lock = t.st().transport_lock.lock_ignoring_poison();
    initial_preset_prepared(t.st());
  }
  wait_for([&] { return t.st().transport.playing.load(); });
  EXPECT_TRUE(t.st().transport.playing.load());
}

}  // namespace
}  // namespace gw::audio
