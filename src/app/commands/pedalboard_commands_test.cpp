// The manual pedalboard commands and the preset timeline command as the page invokes them.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "app/commands/invoke_for_test.h"
#include "app/dispatch.h"
#include "audio/devices/fake_layer.h"
#include "audio/facade/audio_engine.h"
#include "audio/testing/engine_state_builder.h"
#include "midi/fake_port_layer.h"
#include "midi/midi_core.h"

namespace gw::app::commands {
namespace {

using Bytes = midi::FakePortLayer::Bytes;

// Runs a real audio engine and MIDI core over fake device and port layers. The tests set the
// engine's pedalboard flags directly, invoke commands by name, then read the answer, the flags and
// the bytes that the fake port recorded.
class PedalboardCommands : public testing::Test {
 protected:
  PedalboardCommands() {
    // The dispatcher already shares this registry, so states added here, after it was built, are
    // still found by its commands.
    states_->manage(engine_);
    states_->manage(midi_);
    // Opens the port named Pedal; a name left out of this list, such as Nowhere, stays
    // unconnected.
    midi_->sync_output_ports({"Pedal"}, false);
  }
  ~PedalboardCommands() override { engine_->unload(); }

  shell::Answer invoke(std::string name, json::Value args) {
    return invoke_and_wait(dispatcher_, std::move(name), std::move(args));
  }

  // The song "song-a" is loaded; `entry` makes it entry of an active set list.
  void song(std::optional<uint32_t> entry) {
    auto plan = std::make_shared<audio::CompiledPerformancePlan>();
    plan->track_id = "song-a";
    // Without an entry the set list is inactive and its index keeps its old value, so the tests
    // must not read that index as current.
    auto arranged = audio::testing::arrange(st()).plan(std::move(plan)).setlist_active(entry.has_value());
    if (entry) arranged.setlist_index(*entry);
  }
  // A start waits for the pedalboard: preparing, pending, not failed.
  void waiting() {
    audio::testing::arrange(st()).pedalboard_preparing(true).pedalboard_pending(true).pedalboard_failed(false);
  }
  // "preparing, pending, failed" as three digits.
  std::string flags() {
    const auto& s = st().setlist;
    return std::string{s.pedalboard_preparing.load() ? '1' : '0', s.pedalboard_pending.load() ? '1' : '0',
                       s.pedalboard_failed.load() ? '1' : '0'};
  }
  audio::EngineState& st() { return *engine_->state; }

  // An empty host list gives the engine no audio devices, so the tests need no sound hardware.
  std::shared_ptr<audio::AudioEngine> engine_ = audio::AudioEngine::start(
      {}, {.sweep_temp_files = false,
           .device_layer = std::make_shared<audio::devices::FakeDeviceLayer>(std::vector<audio::devices::FakeHost>{})});
  std::shared_ptr<midi::FakePortLayer> ports_ = std::make_shared<midi::FakePortLayer>();
  // The initializers below depend on declaration order: the port is added to ports_ before midi_
  // takes the layer, and the dispatcher comes last because it uses the states and services.
  int pedal_ = ports_->add_output("Pedal");
  std::shared_ptr<midi::MidiCore> midi_ = std::make_shared<midi::MidiCore>(ports_);
  std::shared_ptr<StateRegistry> states_ = std::make_shared<StateRegistry>();
  rt::Runtime runtime_{{.worker_threads = 2}};
  std::shared_ptr<CommandServices> services_ = [this] {
    auto s = std::make_shared<CommandServices>();
    // The services hold a plain pointer, so runtime_ must stay declared above them to be destroyed
    // after them.
    s->runtime = &runtime_;
    return s;
  }();
  Dispatcher dispatcher_{AppHandle{states_, nullptr}, services_};
};

json::Value manual(std::string track, uint32_t entry, std::string port, json::Value messages) {
  return {{"trackId", std::move(track)},
          {"entryIndex", entry},
          {"portName", std::move(port)},
          {"messages", std::move(messages)}};
}

TEST_F(PedalboardCommands, ManualMidiSendsOnlyForTheCurrentEntryAndSettlesTheStartGate) {
  // The outer braces make a list holding one message, not a bare message object.
  const json::Value program{{{"kind", "pc"}, {"channel", 0}, {"program", 5}}};
  // The limit is 128 messages: 129 are refused, and dropping one of them below gives the largest
  // list that passes.
  json::Value too_many = json::Value::array();
  for (int i = 0; i < 129; ++i) too_many.push_back({{"kind", "pc"}, {"channel", 0}, {"program", 1}});
  json::Value most = too_many;
  most.erase(most.begin());
  struct Case {
    std::string name;
    std::optional<uint32_t> setlist_entry;
    json::Value args;
    shell::Answer answer;
    std::string flags;  // after a waiting start
    size_t sent;        // messages that reached the port
  };
  const Case cases[] = {
      {"too many messages touch nothing",
       std::nullopt,
       manual("song-a", 0, "Pedal", too_many),
       {false, "manual MIDI packet is too large"},
       "110",
       0},
      {"another song", std::nullopt, manual("song-b", 0, "Pedal", program), {true, "false"}, "110", 0},
      {"an earlier entry of the set list", 2, manual("song-a", 1, "Pedal", program), {true, "false"}, "110", 0},
      {"the current entry of the set list", 2, manual("song-a", 2, "Pedal", program), {true, "true"}, "000", 1},
      {"any entry without a set list", std::nullopt, manual("song-a", 7, "Pedal", program), {true, "true"}, "000", 1},
      {"nothing to send still releases the start",
       std::nullopt,
       manual("song-a", 0, "Pedal", json::Value::array()),
       {true, "true"},
       "000",
       0},
      {"128 messages", std::nullopt, manual("song-a", 0, "Pedal", most), {true, "true"}, "000", 128},
      {"a port that is not open blocks the start",
       std::nullopt,
       manual("song-a", 0, "Nowhere", program),
       {false, "MIDI port not connected: Nowhere"},
       "001",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case sets the song and the flags anew, since the engine is shared and the case before
    // may have left 000 or 001.
    song(c.setlist_entry);
    waiting();
    // The fake port keeps what earlier cases sent, so the count is taken as a difference.
    const size_t before = ports_->sent(pedal_).size();
    EXPECT_EQ(invoke("audio_manual_midi", c.args), c.answer);
    EXPECT_EQ(flags(), c.flags);
    EXPECT_EQ(ports_->sent(pedal_).size() - before, c.sent);
  }
  // The first message sent came from the current entry of the set list: 0xC0 is a program change
  // on channel 0, followed by program 5.
  EXPECT_EQ(ports_->sent(pedal_).front(), (Bytes{0xC0, 5}));
}

// A send held by its port (a MIDI server that stopped running) holds no command: the page's sends are queued
// in the order they came and answered once they went out, while the transport commands answer meanwhile.
TEST_F(PedalboardCommands, SendsHeldByThePortHoldNoTransportCommand) {
  song(std::nullopt);
  struct Answers {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> got;
  };
  // Shared with each answer callback, so a late answer still has a place to go if the test has
  // already ended on a failed assertion.
  auto answers = std::make_shared<Answers>();
  auto deliver = [&](std::string name, json::Value args) {
    auto invocation = shell::Invocation::create(name, std::move(args), [answers, name](shell::Answer a) {
      std::lock_guard lock(answers->mu);
      answers->got.push_back(name + " " + a.text);
      answers->cv.notify_all();
    });
    // Returns on this thread, the command thread, without waiting for the port.
    EXPECT_TRUE(dispatcher_.handle_invoke(invocation));
  };
  const json::Value ccs{{{"kind", "cc"}, {"channel", 0}, {"controller", 7}, {"value", 1}},
                        {{"kind", "cc"}, {"channel", 0}, {"controller", 7}, {"value", 2}}};
  const json::Value program{{{"kind", "pc"}, {"channel", 0}, {"program", 5}}};

  // From here the first send stays inside the port, and the sends behind it wait in the queue.
  ports_->hang_sends();
  // The command thread: it must come back from each command while the first send waits in the port.
  auto commands = std::async(std::launch::async, [&] {
    deliver("midi_send_messages", {{"portName", "Pedal"}, {"messages", ccs}});
    deliver("audio_manual_midi", manual("song-a", 0, "Pedal", program));
    deliver("midi_program_change", {{"portName", "Pedal"}, {"channel", 0}, {"program", 9}});
    for (const char* transport : {"audio_status", "audio_pause"})
      EXPECT_TRUE(invoke(transport, json::Value::object()).ok) << transport;
  });
  // The wait is bounded so that a blocked command thread fails the test instead of hanging it.
  // Success is only noted here, because the port must be released before the test can return.
  const bool went_on = commands.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (went_on) {
    std::lock_guard lock(answers->mu);
    // No send has gone out yet, so none of the three may have been answered.
    EXPECT_TRUE(answers->got.empty());
  }
  // This comes before get() and the assertion: with the sends still held, a blocked command thread
  // would never finish, and the future's destructor would wait for it as well.
  ports_->resume_sends();
  commands.get();
  ASSERT_TRUE(went_on) << "the command thread waited for the port";
  std::unique_lock lock(answers->mu);
  // Answers arrive from another thread, so the test waits for all three before it compares their
  // order.
  ASSERT_TRUE(answers->cv.wait_for(lock, std::chrono::seconds(20), [&] { return answers->got.size() == 3; }));
  EXPECT_EQ(answers->got, (std::vector<std::string>{"midi_send_messages null", "audio_manual_midi true",
                                                    "midi_program_change null"}));
  // The order matches the commands: two control changes (0xB0, controller 7, values 1 and 2), the
  // manual program 5, then program 9. The manual send shares the queue with the plain MIDI
  // commands and does not overtake them.
  EXPECT_EQ(ports_->sent(pedal_), (std::vector<Bytes>{{0xB0, 7, 1}, {0xB0, 7, 2}, {0xC0, 5}, {0xC0, 9}}));
}

TEST_F(PedalboardCommands, ClaimStopsTheTimelineOfTheCurrentEntryOnly) {
  song(3);
  waiting();
  // Sets the third flag on top of waiting(), giving 111, so the claim has both a pending notice
  // and a failure to clear.
  audio::testing::arrange(st()).pedalboard_failed(true);
  const uint64_t before = engine_->preset_timeline_generation->load();
  // One claim has the right entry but the wrong song, the next the right song but the wrong entry.
  // Both answer false, which is no error, and must leave the flags and the generation alone.
  EXPECT_EQ(invoke("audio_claim_manual_preset", {{"trackId", "song-b"}, {"entryIndex", 3}}),
            (shell::Answer{true, "false"}));
  EXPECT_EQ(invoke("audio_claim_manual_preset", {{"trackId", "song-a"}, {"entryIndex", 2}}),
            (shell::Answer{true, "false"}));
  EXPECT_EQ(flags(), "111");
  EXPECT_EQ(engine_->preset_timeline_generation->load(), before);

  // The start keeps waiting for the pedalboard; only the notice and the failure go.
  EXPECT_EQ(invoke("audio_claim_manual_preset", {{"trackId", "song-a"}, {"entryIndex", 3}}),
            (shell::Answer{true, "true"}));
  EXPECT_EQ(flags(), "100");
  // The generation moves by exactly one, the sign that the running timeline was replaced.
  EXPECT_EQ(engine_->preset_timeline_generation->load(), before + 1);
}

TEST_F(PedalboardCommands, ScheduleAnswersNullOrTheRefusal) {
  const json::Value one_shot =
      json::Value::parse(R"([{"oneShot":true,"atSec":100,"prepareAtSec":100,"route":{"kind":"none"},"mute":[]}])");
  EXPECT_EQ(invoke("audio_schedule_preset_timeline", {{"blocks", one_shot}, {"replayCurrent", true}}),
            (shell::Answer{true, "null"}));
  // An accepted one-shot block leaves the start waiting: preparing and pending, not failed.
  EXPECT_EQ(flags(), "110");
  json::Value twice = one_shot;
  twice.push_back(one_shot[0]);
  // The second block gets its own time, so the refusal is about the number of blocks and not about
  // two identical ones.
  twice[1]["atSec"] = 101;
  EXPECT_EQ(invoke("audio_schedule_preset_timeline", {{"blocks", twice}, {"replayCurrent", true}}),
            (shell::Answer{false, "pedalboard initialization must be a single block"}));
  // The refused schedule also undoes the 110 left by the accepted one, so the start is no longer
  // held.
  EXPECT_EQ(flags(), "000");
}

}  // namespace
}  // namespace gw::app::commands
