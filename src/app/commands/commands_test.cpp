/*
 * Tests commands of the app in two ways. The first tests call command functions directly with
 * hand-made services or an engine. The rest go through a fixture that sends a command name and
 * JSON arguments to a Dispatcher and waits for the one answer. Fakes for the opener, the clock,
 * the audio devices and the MIDI ports are placed in the shared services or the state registry
 * before the call. The tests then compare the exact answer text and read the engine's or the
 * fake's state to see what the command really did or left alone.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

#include "ab_host/ab_host_core.h"
#include "app/commands/audio_commands.h"
#include "app/commands/invoke_for_test.h"
#include "app/commands/shell_commands.h"
#include "audio/devices/fake_layer.h"
#include "audio/testing/audio_test_support.h"
#include "audio/testing/engine_state_builder.h"
#include "midi/fake_port_layer.h"
#include "midi/midi_core.h"
#include "platform/opener.h"

namespace gw::app::commands {
namespace {

namespace fs = std::filesystem;

TEST(OpenExternalUrl, OnlyFourSchemesByExactPrefix) {
  // The test keeps its own pointer to the opener, so it can read back what the command handed over
  // through the services.
  auto opener = std::make_shared<platform::FakeOpener>();
  auto services = std::make_shared<CommandServices>();
  services->opener = opener;
  struct Case {
    std::string url;
    bool opened;
  };
  const Case cases[] = {
      {"https://example.org/a?b", true}, {"http://", true},
      {"mailto:band@example.org", true}, {"tel:", true},
      {"HTTPS://example.org", false},    {"Mailto:x@example.org", false},
      {"http:/example.org", false},      {" https://example.org", false},
      {"file:///etc/passwd", false},     {"", false},
  };
  // Collects the accepted URLs in table order. Comparing the whole list at the end also proves
  // that no refused URL reached the opener.
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    auto r = open_external_url(services, c.url);
    if (c.opened) {
      EXPECT_TRUE(r.ok()) << c.url;
      expected.push_back(c.url);
    } else {
      EXPECT_EQ(r.error_text(), "unsupported external URL scheme") << c.url;
    }
  }
  EXPECT_EQ(opener->opened(), expected);  // handed over unchanged

  // From here the opener fails, and its text must come back as the command's own error for a URL
  // whose scheme is accepted.
  opener->fail_with("xdg-open failed with exit status 4");
  EXPECT_EQ(open_external_url(services, "https://example.org").error_text(), "xdg-open failed with exit status 4");
}

TEST(PathExists, OnlyFilesAndLinksToFiles) {
  // The process id in the name keeps test processes that run side by side out of each other's
  // folder.
  const fs::path dir = fs::temp_directory_path() / ("gw-path-exists-" + std::to_string(::getpid()));
  fs::create_directories(dir / "folder");
  std::ofstream(dir / "file") << "x";
  fs::create_symlink(dir / "file", dir / "link");
  // Creating a link does not check its target, so this one points at a name that never exists.
  fs::create_symlink(dir / "gone", dir / "dangling");
  fs::create_symlink(dir / "folder", dir / "folder-link");
  const std::pair<fs::path, bool> cases[] = {
      {dir / "file", true},
      {dir / "link", true},
      {dir / "folder", false},
      {dir / "dangling", false},
      {dir / "folder-link", false},
      {dir / "missing", false},
      {"", false},
  };
  // The reply is read as a success without a check, because a missing or empty path is a plain
  // false here and not an error.
  for (const auto& [path, exists] : cases) EXPECT_EQ(path_exists(path.string())->get<bool>(), exists) << path;
  fs::remove_all(dir);
}

TEST(AudioClock, ReadsTheEngineClockWithoutALock) {
  auto engine = audio::AudioEngine::start({}, {.sweep_temp_files = false});
  auto first = audio_clock(engine);
  ASSERT_TRUE(first.ok());
  // Finding the key at position 0 checks the order of the written text too: nowMs has to be the
  // first member.
  EXPECT_EQ(json::write(*first).find(R"({"nowMs":)"), 0u);
  EXPECT_EQ((*first)["generation"], 0u);
  EXPECT_EQ((*first)["outputLatencyMs"], 0.0);  // nothing measured yet

  // The state holds microseconds and the reply milliseconds, so 12500 must come out as 12.5.
  audio::testing::arrange(*engine->state).output_latency_us(12500).transport_generation(9);
  auto second = audio_clock(engine);
  // Not strictly greater, since two readings close together may give the same time.
  EXPECT_GE((*second)["nowMs"].get<double>(), (*first)["nowMs"].get<double>());
  EXPECT_EQ((*second)["generation"], 9u);
  EXPECT_EQ((*second)["outputLatencyMs"], 12.5);

  audio::testing::arrange(*engine->state).bridge_mode(true);  // the companion's audio channel hides the device latency
  EXPECT_EQ((*audio_clock(engine))["outputLatencyMs"], 0.0);
}

// Commands as the page invokes them: JSON arguments in, the one answer out.
class ThroughDispatch : public testing::Test {
 protected:
  // Hands over to invoke_and_wait and blocks until the command has answered, so a test can look at
  // the state right after it returns.
  shell::Answer invoke(std::string name, json::Value args) {
    return invoke_and_wait(dispatcher_, std::move(name), std::move(args));
  }

  // Members are built in the order they are declared and destroyed in reverse. The services take
  // the runtime's address and the dispatcher takes both the registry and the services, so the
  // dispatcher has to stay last and the runtime ahead of the services.
  std::shared_ptr<StateRegistry> states_ = std::make_shared<StateRegistry>();
  rt::Runtime runtime_{{.worker_threads = 2}};
  // The dispatcher shares this object with the test, so a test can still set a clock or a device
  // layer on it after the fixture is built, as long as it does so before the command runs.
  std::shared_ptr<CommandServices> services_ = [this] {
    auto s = std::make_shared<CommandServices>();
    s->runtime = &runtime_;
    return s;
  }();
  Dispatcher dispatcher_{AppHandle{states_, nullptr}, services_};
};

TEST_F(ThroughDispatch, LevelsRateAndOffsetAreConvertedFromTheirArguments) {
  auto engine = audio::AudioEngine::start({}, {.sweep_temp_files = false});
  // The registry is where the commands get the engine from; the local pointer stays behind for
  // reading the same engine's state.
  states_->manage(engine);
  const audio::EngineState& st = *engine->state;
  using Read = std::function<long long()>;
  // Each reader loads the mix again when it is called, so it sees what the last command stored and
  // not a snapshot from the start of the test.
  const Read backing = [&] { return st.mix.load()->backing_gain_pm; };
  const Read metro = [&] { return st.mix.load()->click_volume_pm; };
  const Read song_backing = [&] { return st.mix.load()->backing_volume_pm; };
  const Read rate = [&] { return st.mix.load()->playback_rate_pm; };
  const Read offset = [&] { return st.mix.load()->offset_ms; };
  const Read sound = [&] { return st.mix.load()->click_sound; };
  // One command, its exact reply and one stored value to read afterwards. Levels are kept in
  // thousandths: 1.7 becomes 1700, and 0.9999 gives 999.9, which is cut to 999. The playback rate
  // is rounded instead: 1.0006 gives 1000.6 and is stored as 1001, though the reply still says
  // 1.0006.
  struct Case {
    std::string command;
    json::Value args;
    std::string reply;
    Read read;
    long long stored;
  };
  // In order: each case starts from the state the previous ones left.
  const Case cases[] = {
      {"audio_volumes", {{"backing", 1.7}}, "null", backing, 1700},
      {"audio_volumes", {{"backing", 1.7}}, "null", metro, 650},
      {"audio_volumes", {{"metro", 0.9999}}, "null", metro, 999},  // truncated, not rounded
      {"audio_volumes", {{"backing", 3}, {"metro", nullptr}}, "null", backing, 2000},
      {"audio_volumes", {{"backing", 3}, {"metro", nullptr}}, "null", metro, 999},
      {"audio_volumes", {{"metro", -1}}, "null", metro, 0},
      {"audio_volumes", {{"metro", -1}}, "null", backing, 2000},
      {"audio_backing_volume", {{"volume", 0.9996}}, "null", song_backing, 999},
      {"audio_backing_volume", {{"volume", 2}}, "null", song_backing, 1500},
      {"audio_backing_volume", {{"volume", 2}}, "null", backing, 2000},
      {"audio_set_playback_rate", {{"playbackRate", 1.0004}}, "1.0", rate, 1000},
      {"audio_set_playback_rate", {{"playbackRate", 1.0006}}, "1.0006", rate, 1001},
      {"audio_set_playback_rate", {{"playbackRate", 2}}, "1.25", rate, 1250},
      {"audio_set_playback_rate", {{"playbackRate", 0.1}}, "0.5", rate, 500},
      {"audio_set_offset", {{"ms", -12.9}}, "null", offset, -12},
      {"audio_set_offset", {{"ms", 10000}}, "null", offset, 10000},
      {"metro_sound", {{"sound", 9}}, "null", sound, 4},
  };
  // Several rows repeat a command with another reader, which shows the value that was not named
  // staying put: after backing is set to 1.7 the click volume still reads 650. Out-of-range input
  // is held to a limit and not refused: backing 3 stores 2000, rate 0.1 stores 500 and sound 9
  // stores 4.
  for (const Case& c : cases) {
    const std::string label = c.command + " " + c.args.dump();
    EXPECT_EQ(invoke(c.command, c.args), (shell::Answer{true, c.reply})) << label;
    EXPECT_EQ(c.read(), c.stored) << label;
  }
}

TEST_F(ThroughDispatch, LocalSessionClockReadsTheClockItIsGiven) {
  // The clock counts milliseconds and is moved by 1500 microseconds, so the reply must end in 1.5.
  // The fraction has to survive although the number is already thirteen digits long.
  auto clock = std::make_shared<clock::ManualClock>(1'700'000'000'000.0);
  services_->clock = clock;
  clock->advance(std::chrono::microseconds(1500));
  EXPECT_EQ(invoke("local_session_clock", json::Value::object()),
            (shell::Answer{true, R"({"nowMs":1700000000001.5})"}));
}

TEST_F(ThroughDispatch, OutputListingsWriteTheirRecordsInOrder) {
  using audio::devices::FakeHost;
  using audio::devices::HostRole;
  // The system host is put first on purpose: the expected listings have the driver's device first,
  // so the order cannot simply be that of the layer. The driver's device name holds a quote and a
  // backslash to test the escaping.
  auto layer = std::make_shared<audio::devices::FakeDeviceLayer>(std::vector<FakeHost>{
      {.id = {HostRole::System, "ALSA"},
       .devices = {audio::devices::fake_device("Speakers")},
       .default_device = "Speakers"},
      {.id = {HostRole::Driver, "JACK"}, .devices = {audio::devices::fake_device(R"(Main "Out\)", 8)}},
  });
  services_->device_layer = std::make_shared<SharedDeviceLayer>(layer);

  // A driver's device gets its host name and "::" before its id, while a system device uses the
  // bare name. Inside the JSON the name's quote and backslash are each written with a backslash in
  // front.
  const std::string driver =
      R"({"id":"JACK::Main \"Out\\","name":"Main \"Out\\","backend":"JACK","channels":8,"isDefault":false})";
  const std::string system = R"({"id":"Speakers","name":"Speakers","backend":"ALSA","channels":2,"isDefault":true})";
  EXPECT_EQ(invoke("audio_list_output_info", json::Value::object()).text, "[" + driver + "," + system + "]");
  // A null skipAsio counts as not given, so the driver's device stays in; only true leaves it out.
  EXPECT_EQ(invoke("audio_list_output_info", {{"skipAsio", nullptr}}).text, "[" + driver + "," + system + "]");
  EXPECT_EQ(invoke("audio_list_output_info", {{"skipAsio", true}}).text, "[" + system + "]");
  EXPECT_EQ(invoke("audio_list_outputs", json::Value::object()).text, R"(["JACK::Main \"Out\\","Speakers"])");

  // The earlier listings must not be served again: with no hosts left, both commands succeed with
  // an empty array.
  layer->set_hosts({});
  EXPECT_EQ(invoke("audio_list_output_info", json::Value::object()), (shell::Answer{true, "[]"}));
  EXPECT_EQ(invoke("audio_list_outputs", json::Value::object()), (shell::Answer{true, "[]"}));
}

TEST_F(ThroughDispatch, AudioInitOpensOnTheBlockingPoolAndAnswersTheEnginesTexts) {
  using audio::devices::FakeHost;
  using audio::devices::HostRole;
  auto layer = std::make_shared<audio::devices::FakeDeviceLayer>(std::vector<FakeHost>{
      {.id = {HostRole::System, "ALSA"},
       .devices = {audio::devices::fake_device("Speakers")},
       .default_device = "Speakers"},
  });
  // Sets up a companion that cannot be reached, so the case with the companion's output mode fails
  // with a known text.
  ab_host::CompanionSettings nobody_listening;
  nobody_listening.port = 1;
  states_->manage(std::make_shared<ab_host::AbHostCore>(nobody_listening));
  // The test holds on to the layer it gives the engine, because the layer counts the builds that
  // the last check compares.
  states_->manage(audio::AudioEngine::start({}, {.sweep_temp_files = false, .device_layer = layer}));

  // The arguments of one audio_init call and the whole answer expected, success flag included.
  struct Case {
    json::Value args;
    shell::Answer answer;
  };
  // An empty output list still opens. An output may be written as an object, where an unknown key
  // such as "extra" is ignored, or as an array of its fields in order. Two outputs with the same
  // id are refused, since metroOutputId could not tell them apart.
  const Case cases[] = {
      {{{"outputs", json::Value::array()}, {"metroOutputId", "output-1"}, {"force", true}}, {true, "48000"}},
      {{{"outputs",
         {{{"id", "a"}, {"device", "Speakers"}, {"channels", {0, 1}}, {"extra", 1}}, {"b", nullptr, "mono", {1, 1}}}},
        {"metroOutputId", "b"},
        {"outputMode", "direct"}},
       {true, "48000"}},
      {{{"outputs", {{{"id", "a"}, {"channels", {0, 1}}}, {{"id", "a"}, {"channels", {0, 1}}}}},
        {"metroOutputId", "a"}},
       {false, "audio output ids must be unique"}},
      {{{"outputs", json::Value::array()}, {"metroOutputId", "output-1"}, {"outputMode", "mixloft"}},
       {false, "Mixloft не отвечает: Mixloft is not running; reconnect failed: Mixloft is not running"}},
  };
  for (const Case& c : cases) EXPECT_EQ(invoke("audio_init", c.args), c.answer) << c.args.dump();

  // Reading errors name the key and run nothing.
  const auto builds = layer->builds_started();
  // Each of these has one wrong argument: a channel list with one entry instead of two, a number
  // where an id belongs, and a string where a boolean belongs.
  for (const json::Value& args :
       {json::Value{{"outputs", {{{"id", "a"}, {"channels", {0}}}}}, {"metroOutputId", "a"}},
        json::Value{{"outputs", json::Value::array()}, {"metroOutputId", 3}},
        json::Value{{"outputs", json::Value::array()}, {"metroOutputId", "output-1"}, {"force", "yes"}}}) {
    const shell::Answer answer = invoke("audio_init", args);
    EXPECT_FALSE(answer.ok) << args.dump();
    EXPECT_NE(answer.text.find("audio_init"), std::string::npos) << answer.text;
  }
  // The count was taken after the cases above, which may start builds of their own, so only the
  // unreadable arguments are measured here.
  EXPECT_EQ(layer->builds_started(), builds);
}

TEST_F(ThroughDispatch, PlanTimelineAndTimedStartReachTheEngine) {
  auto engine = audio::AudioEngine::start({}, {.sweep_temp_files = false});
  states_->manage(engine);
  auto fake = std::make_shared<midi::FakePortLayer>();
  // The returned number names the port when the test asks the fake what was sent to it.
  const int synth = fake->add_output("Synth");
  auto core = std::make_shared<midi::MidiCore>(fake);
  // Makes the port known to the MIDI core before a timeline names it.
  core->sync_output_ports({"Synth"}, false);
  states_->manage(core);
  const json::Value grid = {{"bpm", 120}, {"beats", 4}, {"phaseSeconds", 0}};
  // Read before any case runs, because the timed starts must quote the current generation and the
  // final check counts from it.
  const uint64_t generation = engine->state->transport.transport_generation.load();

  struct Case {
    std::string command;
    json::Value args;
    shell::Answer answer;
  };
  // The order matters. The first plan is accepted and the later ones refused, so the slot must
  // still hold "song" at the end. The first start at 60,000 ms takes the generation one step up,
  // which makes the identical second request outdated. The cancel therefore has to quote
  // generation + 1.
  const Case cases[] = {
      {"audio_performance_plan",
       {{"plan",
         {{"trackId", "song"},
          {"blocks", {{{"seconds", 0}, {"grid", grid}, {"stems", json::Value::array()}}}},
          {"durationSeconds", 20},
          {"loopStartSeconds", 10}}}},
       {true, "null"}},
      {"audio_performance_plan",
       {{"plan", {{"blocks", json::Value::array()}, {"durationSeconds", 0}}}},
       {false, "invalid performance duration"}},
      {"audio_performance_plan",
       {{"plan",
         {{"blocks",
           {{{"seconds", 0},
             {"grid", grid},
             {"stems", {{{"id", "gtr"}, {"enabled", true}, {"volume", 1}, {"outputId", "output-9"}}}}}}}}}},
       {false, "unknown audio output id: output-9"}},
      {"audio_schedule_midi_timeline",
       {{"cues", {{{"atSec", -1}, {"portName", "Synth"}, {"messages", json::Value::array()}}}}},
       {false, "invalid MIDI timeline"}},
      {"audio_schedule_midi_timeline",
       {{"cues", {{{"atSec", 0}, {"onPlay", true}, {"portName", "Synth"}, {"messages", {{"pc", 0, 5}}}}}}},
       {true, "null"}},
      {"audio_play_at", {{"deadlineMs", 1e9}, {"generation", generation}}, {false, "invalid native start deadline"}},
      {"audio_play_at",
       {{"deadlineMs", 0}, {"generation", generation}, {"outputLatencyMs", 2000.5}},
       {false, "invalid output latency"}},
      {"audio_play_at", {{"deadlineMs", 60'000}, {"generation", generation}}, {true, "null"}},
      {"audio_play_at", {{"deadlineMs", 60'000}, {"generation", generation}}, {false, "native start superseded"}},
      {"audio_cancel_start", {{"generation", generation + 1}}, {true, "null"}},
  };
  for (const Case& c : cases) EXPECT_EQ(invoke(c.command, c.args), c.answer) << c.command << " " << c.args.dump();

  // The refused plans must not have replaced or emptied the slot. A loop start at 10 in a plan of
  // 20 seconds makes it a looping one.
  const auto plan = engine->state->plan_slot.load();
  ASSERT_NE(plan, nullptr);
  EXPECT_EQ(plan->track_id, "song");
  EXPECT_TRUE(plan->loops());
  // One timeline was accepted and one refused, and only the accepted one may move this counter.
  EXPECT_EQ(engine->midi_timeline_generation->load(), 1u);
  EXPECT_EQ(engine->state->transport.transport_generation.load(), generation + 2) << "the start was withdrawn";

  // A reading error names the command and runs nothing.
  const shell::Answer unread = invoke("audio_performance_plan", {{"plan", {{"durationSeconds", 5}}}});
  // The plan here has a duration but no blocks.
  EXPECT_FALSE(unread.ok);
  EXPECT_NE(unread.text.find("audio_performance_plan"), std::string::npos) << unread.text;
  // Compares pointers, so even an equal plan stored anew would fail.
  EXPECT_EQ(engine->state->plan_slot.load(), plan);

  // The scheduled timeline sends its on-play cue when playback starts.
  EXPECT_EQ(invoke("audio_play", json::Value::object()), (shell::Answer{true, "null"}));
  // The cue is not part of the answer to audio_play, so the test has to wait until the port has
  // received something.
  EXPECT_TRUE(audio::testing::wait_until([&] { return !fake->sent(synth).empty(); }));
  // The message {"pc", 0, 5} is a MIDI program change: status 0xC0 plus channel 0, then program 5.
  EXPECT_EQ(fake->sent(synth), (std::vector<midi::FakePortLayer::Bytes>{{0xC0, 5}}));
  engine->midi_timeline_generation->fetch_add(1);  // the timeline ends with the test
}

TEST_F(ThroughDispatch, SetListStartsWithItsGenerationAndCancels) {
  auto engine = audio::AudioEngine::start({}, {.sweep_temp_files = false});
  states_->manage(engine);
  states_->manage(std::make_shared<midi::MidiCore>(std::make_shared<midi::FakePortLayer>()));
  // One block at the start of the song with a beat grid and no stems, shared by both songs.
  const json::Value block = {
      {"seconds", 0}, {"grid", {{"bpm", 120}, {"beats", 4}, {"phaseSeconds", 0}}}, {"stems", json::Value::array()}};
  // Builds a complete song record, so the songs in the test differ only in their entry index and
  // track id.
  const auto song = [&](uint32_t entry, const std::string& track) {
    return json::Value{{"entryIndex", entry},
                       {"trackId", track},
                       {"stemSets", json::Value::array()},
                       {"plan", {{"trackId", track}, {"durationSeconds", 5}, {"blocks", {block}}}},
                       {"playbackRate", 1},
                       {"offsetMs", 0},
                       {"backingVolume", 1},
                       {"breakAfterSec", 0},
                       {"midi", json::Value::array()},
                       {"loadMidi", json::Value::array()},
                       {"presets", json::Value::array()}};
  };
  // The plan loaded first is the same as that of the set list's first song.
  ASSERT_EQ(invoke("audio_performance_plan", {{"plan", song(0, "a")["plan"]}}), (shell::Answer{true, "null"}));
  // Read before the refused calls, so the generation in the later answer also shows that they did
  // not use one up.
  const uint64_t generation = engine->state->setlist.setlist_generation.load();

  // A single song object where an array of songs belongs; the error must name the key.
  const shell::Answer unread = invoke("audio_setlist", {{"songs", song(0, "a")}});
  EXPECT_FALSE(unread.ok);
  EXPECT_NE(unread.text.find("songs"), std::string::npos) << unread.text;
  EXPECT_EQ(invoke("audio_setlist", {{"songs", json::Value::array()}}),
            (shell::Answer{false, "invalid native set-list length"}));
  // The answer is the new generation written as text, which is one above the value read earlier.
  EXPECT_EQ(invoke("audio_setlist", {{"songs", {song(0, "a"), song(1, "b")}}}),
            (shell::Answer{true, std::to_string(generation + 1)}));
  EXPECT_TRUE(engine->state->setlist.setlist_active.load());
  EXPECT_EQ(invoke("audio_cancel_setlist", json::Value::object()), (shell::Answer{true, "null"}));
  EXPECT_FALSE(engine->state->setlist.setlist_active.load());
  // One step for the start and one for the cancel.
  EXPECT_EQ(engine->state->setlist.setlist_generation.load(), generation + 2);
}

}  // namespace
}  // namespace gw::app::commands
