// The output mode that plays through the companion: the engine writes the mix into the shared-memory
// channel and the stand-in takes it block by block at its device rate, so the companion's reading is the clock.

#include <cstdlib>
#include <thread>

#include "companion_app.h"

namespace gw::companion_tests {
namespace {

using namespace std::chrono_literals;

const json::Value kThroughCompanion{
    {"outputs", json::Value::array()}, {"metroOutputId", "output-1"}, {"outputMode", "mixloft"}, {"force", true}};

// Compared with the engine's reported reason character by character, so the wording must change in
// both places together.
constexpr std::string_view kStalledText =
    "Воспроизведение остановлено: Mixloft не получает или не воспроизводит звук. Проверьте аудиоустройство и "
    "буфер ASIO.";

class ThroughCompanion : public CompanionApp {
 protected:
  void SetUp() override {
    standin = start_standin();
    ASSERT_TRUE(standin);
    CompanionSettings settings;
    settings.port = standin->port();
    use(std::make_shared<AbHostCore>(settings));
    use(engine_without_devices(temp_.path()));
  }

  // Returns JSON text: the word null while there is no error, otherwise a string with its quotes.
  std::string error() { return json::Value::parse(invoke("audio_status").text)["error"].dump(); }

  std::unique_ptr<StandIn> standin;
};

TEST_F(ThroughCompanion, ASongPlaysAtTheCompanionsPaceAndStopsWhenTheCompanionGoes) {
  const fs::path song = temp_.path() / "song.wav";
  // Makes 40 s of stereo sound at 48000 Hz, the rate the channel runs at here; audio_load below
  // answers that length as 40.0. The single quotes keep the path one word for the shell.
  ASSERT_EQ(std::system(("sox -n -r 48000 -c 2 '" + song.string() + "' synth 40 sine 440").c_str()), 0);

  ASSERT_EQ(invoke("audio_init", kThroughCompanion), (shell::Answer{true, "48000"}));
  EXPECT_EQ(standin->commands(), (std::vector<std::string>{"status", "startAudioBridge"}));
  ASSERT_TRUE(standin->reader().active);
  EXPECT_EQ(standin->reader().sample_rate, 48000u);
  ASSERT_EQ(invoke("audio_load", {{"path", song.string()}}), (shell::Answer{true, "40.0"}));
  ASSERT_EQ(invoke("audio_play"), (shell::Answer{true, "null"}));

  // Long enough for a drift between the two sides to show, but 10 s short of the song's end, so
  // the transport is still playing when it is checked.
  std::this_thread::sleep_for(30s);
  // Held still for a moment, the reader and the engine agree frame for frame.
  standin->hold_reader(true);
  // Lets a block in progress settle before the two counters are compared.
  std::this_thread::sleep_for(100ms);
  const std::uint64_t pulled = standin->reader().frames_pulled;
  EXPECT_EQ(pulled, engine_->state->transport.position.load());
  // 25 s at 48000 Hz are 1,200,000 frames. An undisturbed 30 s would give 1,440,000, so 5 s are
  // left for start-up and a slow machine.
  EXPECT_GT(pulled, 25u * 48000);
  standin->hold_reader(false);
  EXPECT_EQ(error(), "null");

  // The companion ends: nothing reads any more, and the transport stops with the companion's reason.
  standin->stop();
  // The engine has 3 s to report the loss. The loop asks every 20 ms and ends early once the error
  // is no longer null.
  const auto stopped = clock::now();
  std::string reason;
  while (clock::now() - stopped < 3s && (reason = error()) == "null") std::this_thread::sleep_for(20ms);
  // Dumping the expected text gives it the same quotes and escapes as error() returns.
  EXPECT_EQ(reason, json::Value(kStalledText).dump());
  EXPECT_FALSE(engine_->state->transport.playing.load());
}

TEST_F(ThroughCompanion, TheCompanionsAnswersDecideWhetherTheChannelOpens) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    shell::Answer answer;
  };
  const Case cases[] = {
      {"status refused",
       [&] { standin->add_fault({.command = "status", .kind = FaultKind::Reject, .text = "Busy", .times = 1}); },
       {false, "Mixloft не отвечает: Busy"}},
      {"status refused without a reason",
       [&] { standin->add_fault({.command = "status", .kind = FaultKind::Reject, .times = 1}); },
       {false, "Mixloft не отвечает: Mixloft rejected the command"}},
      {"status unreadable",
       [&] { standin->add_fault({.command = "status", .kind = FaultKind::Raw, .text = "{}", .times = 2}); },
       {false,
        "Mixloft не отвечает: invalid Mixloft response: missing field `ok`; reconnect failed: invalid Mixloft "
        "response: missing field `ok`"}},
      {"no shared time line",
       [&] { standin->set_capabilities({"asyncPreparation", "stagedBanks"}); },
       {false, "Обновите Mixloft: для этой версии Gigwarden нужен аудиомост с общей шкалой времени"}},
      {"no device",
       [&] { standin->set_audio(false, 48000, 256); },
       {false, "Сначала выберите аудиоустройство и ASIO-драйвер в Mixloft"}},
      {"channel refused",
       [&] {
         standin->add_fault(
             {.command = "startAudioBridge", .kind = FaultKind::Reject, .text = "cannot map", .times = 1});
       },
       {false, "Mixloft не подключил аудиоканал: cannot map"}},
      {"channel refused without a reason",
       [&] { standin->add_fault({.command = "startAudioBridge", .kind = FaultKind::Reject, .times = 1}); },
       {false, "Mixloft не подключил аудиоканал: Mixloft rejected the command"}},
      {"channel lost",
       [&] { standin->add_fault({.command = "startAudioBridge", .kind = FaultKind::CloseBefore, .times = 1}); },
       {false, "Mixloft не подключил аудиоканал: Mixloft connection closed"}},
      {"an odd rate", [&] { standin->set_audio(true, 44100.4, 512); }, {true, "44100"}},
      {"a rate out of range", [&] { standin->set_audio(true, 500000, 512); }, {true, "384000"}},
  };
  for (const Case& c : cases) {
    standin->clear_faults();
    standin->set_capabilities({"asyncPreparation", "stagedBanks", "audioBridgeTimeline"});
    standin->set_audio(true, 48000, 256);
    c.arrange();
    EXPECT_EQ(invoke("audio_init", kThroughCompanion), c.answer) << c.name;
    if (c.answer.ok) EXPECT_TRUE(standin->reader().active) << c.name;
  }
}

TEST_F(ThroughCompanion, LeavingTheModeStopsTheChannelWhateverTheCompanionSays) {
  ASSERT_TRUE(invoke("audio_init", kThroughCompanion).ok);
  standin->add_fault({.command = "stopAudioBridge", .kind = FaultKind::Reject, .text = "no", .times = 1});
  // A copy with only the mode changed, so the switch away is the one difference from the first
  // call.
  json::Value direct = kThroughCompanion;
  direct["outputMode"] = "direct";
  // No device here: the switch reaches the devices and fails there, after the companion was told.
  EXPECT_FALSE(invoke("audio_init", direct).ok);
  // The stop is sent once and its refusal does not lead to a second try.
  EXPECT_EQ(standin->commands(), (std::vector<std::string>{"status", "startAudioBridge", "stopAudioBridge"}));
}

}  // namespace
}  // namespace gw::companion_tests
