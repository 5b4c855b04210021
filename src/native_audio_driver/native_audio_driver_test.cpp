/*
 * Calls the named operations through a real audio engine that runs on a fake device layer and fake
 * MIDI ports, and compares the JSON reply or error text with the state the engine is left in. A
 * typical test first writes engine state directly with arrange(), then runs an operation from JSON
 * text, then reads the engine's atomics and slots. Table tests send their rows through one engine,
 * so state is set again before a row wherever an earlier row could have changed it. Where playback
 * or decoding goes on in another thread, the test waits for a visible sign of it and not for a
 * fixed time.
 */
#include "native_audio_driver/native_audio_driver.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/devices/fake_layer.h"
#include "audio/engine/compiled_plan.h"
#include "audio/engine/transport.h"
#include "audio/facade/audio_engine.h"
#include "audio/testing/audio_test_support.h"
#include "audio/testing/engine_state_builder.h"
#include "audio/testing/pipe_stem.h"
#include "audio/testing/test_audio_files.h"
#include "midi/fake_port_layer.h"
#include "midi/midi_core.h"

namespace gw::native_audio_driver {
namespace {

using audio::testing::arrange;
using audio::testing::PipeStem;
using audio::testing::TempFolder;

// A text that does not parse is recorded as a failure and replaced by null, so the test goes on
// with a null argument. EXPECT is needed here because ASSERT works only in functions that return
// void.
json::Value parsed(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(v).value() : json::Value();
}

// One enabled stem as JSON text. The id and path are pasted in as they are, so they must hold no
// quotes or backslashes.
std::string stem_json(const std::string& id, const std::string& path) {
  return R"({"id":")" + id + R"(","path":")" + path +
         R"(","enabled":true,"volume":1,"offsetMs":0,"outputId":"output-1"})";
}

// Each test gets a fresh engine, MIDI core and pair of folders. Members are destroyed in reverse
// order of declaration, so the folders declared first outlive the fixture's handles on the engine
// that works in them.
class NativeOperations : public ::testing::Test {
 public:
  NativeOperations() {
    audio::EngineStartOptions options;
    options.sweep_temp_files = false;
    options.pcm_cache.temp_folder = cache_dir_.path();
    // With the fake layer the tests need no sound hardware.
    options.device_layer = std::make_shared<audio::devices::FakeDeviceLayer>();
    audio::EngineSettings settings;
    settings.queue_capacity = 4096;
    settings.render_fill_frames = 2048;
    settings.render_idle_sleep = std::chrono::microseconds(500);
    engine_ = audio::AudioEngine::start(settings, options);
    // The fixture keeps its own handle on the port layer, so a test can add outputs and read back
    // the bytes that the MIDI core sent to them.
    ports_ = std::make_shared<midi::FakePortLayer>();
    midi_ = std::make_shared<midi::MidiCore>(ports_);
    // The set lists here carry no presets.
    states_ = {engine_, {.midi = midi_, .schedule_presets = [](audio::AudioEngine&, auto blocks) {
                           // Blocks that do arrive here end in an error text, so a song given
                           // presets by mistake is noticed and not silently dropped.
                           return blocks.empty() ? Status{} : err("no preset timelines here");
                         }}};
  }

  // For arguments built as values, such as a deadline or expiry computed from the engine's clock
  // while the test runs.
  Result<json::OrderedValue> run(std::string_view name, json::Value argument) {
    return run_native_audio_operation(states_, name, std::move(argument));
  }
  Result<json::OrderedValue> run_text(std::string_view name, const std::string& argument_text) {
    return run(name, parsed(argument_text));
  }
  // The reply as compact JSON text, or "error: " and the error text.
  std::string outcome(std::string_view name, const std::string& argument_text) {
    // Comparing the whole written reply also fixes the order of its keys and the form of its
    // numbers: 1.0 and 1 are different texts.
    auto r = run_text(name, argument_text);
    return r.ok() ? json::write(*r) : "error: " + r.error_text();
  }

  // The running engine's own state and not a copy, so arrange() can prepare it and a test sees at
  // once what an operation changed.
  audio::EngineState& st() { return *engine_->state; }

  // Needs the sox tool. -n means there is no input file and -D turns dither off, so the content
  // comes from the sine generator alone. At 48000 frames a second, 0.2 s gives 9600 stereo frames.
  void make_wav(const std::string& path, double seconds) {
    audio::testing::run_tool("sox -D -n -r 48000 -c 2 -b 16 " + path + " synth " + std::to_string(seconds) +
                             " sine 440");
  }

  TempFolder src_;
  TempFolder cache_dir_;
  std::shared_ptr<audio::AudioEngine> engine_;
  std::shared_ptr<midi::FakePortLayer> ports_;
  std::shared_ptr<midi::MidiCore> midi_;
  NativeAudioStates states_;
};

// All rows share one engine that is arranged once, before the loop. A refusal that left something
// changed would therefore show in its own row and in the rows after it.
TEST_F(NativeOperations, RefusedCallsAnswerTheirTextAndChangeNothing) {
  const std::string wav = src_.file("a.wav");
  // The file has to be readable: if the set after the broken one were tried, it would load and
  // stems_slot would no longer be null.
  make_wav(wav, 0.2);
  struct Case {
    const char* name;
    std::string argument;
    std::string error;
  };
  // Rows with several faults fix the order of the checks, because the text of the first failed
  // check is answered. For permitNext, 4294967296 is one more than 32 bits can hold and gives
  // "invalid entry" even when the expiry is missing too, while 4294967295 passes and the call gets
  // as far as "missing expiry". Integer members refuse 1.0 and 5.0, since a number held as
  // floating point does not count as an integer however whole it is.
  const std::vector<Case> cases = {
      // Names are matched byte for byte.
      {"Seek", R"({"seconds":1})", "unknown native group audio operation"},
      {"seek ", R"({"seconds":1})", "unknown native group audio operation"},
      {"see", R"({"seconds":1})", "unknown native group audio operation"},
      {"", "null", "unknown native group audio operation"},
      {"cancelGroupStart", R"({"generation":1})", "unknown native group audio operation"},
      // load
      {"load", "null", "missing native stems"},
      {"load", R"({"song":{}})", "missing native stems"},
      {"load", R"({"song":{"stemSets":{}}})", "missing native stems"},
      {"load", R"({"song":[[]]})", "missing native stems"},
      {"load", R"({"song":{"stemSets":[]}})", "missing duration"},
      {"load", R"({"song":{"stemSets":[],"plan":{"durationSeconds":"180"}}})", "missing duration"},
      {"load", R"({"song":{"stemSets":[],"plan":{"durationSeconds":null}}})", "missing duration"},
      // A set that cannot be read ends the call; the readable set after it is not tried.
      {"load", R"({"song":{"stemSets":[[7],[)" + stem_json("a", wav) + "]]}}",
       "invalid type: integer `7`, expected struct AudioStemInput"},
      {"load", R"({"song":{"stemSets":[{"id":"a"}]}})", "invalid type: map, expected a sequence"},
      // seek / rate: a number of any representation, nothing else
      {"seek", "null", "missing position"},
      {"seek", "[12]", "missing position"},
      {"seek", R"({"seconds":"12"})", "missing position"},
      {"seek", R"({"seconds":true})", "missing position"},
      {"rate", R"({"rate":1})", "missing rate"},
      {"rate", R"({"value":null})", "missing rate"},
      // plan: the record reader's text
      {"plan", "{}", "invalid type: null, expected struct PerformancePlanInput"},
      {"plan", R"({"plan":{"blocks":3}})", "invalid type: integer `3`, expected a sequence"},
      {"plan", R"({"plan":{"blocks":[],"durationSeconds":-1}})", "invalid performance duration"},
      // playAt: deadline first, then a non-negative integer generation
      {"playAt", R"({"generation":0})", "missing deadline"},
      {"playAt", R"({"deadlineMs":"5","generation":0})", "missing deadline"},
      {"playAt", R"({"deadlineMs":5})", "missing generation"},
      {"playAt", R"({"deadlineMs":5,"generation":5.0})", "missing generation"},
      {"playAt", R"({"deadlineMs":5,"generation":-1})", "missing generation"},
      {"playAt", R"({"deadlineMs":5,"generation":"5"})", "missing generation"},
      // setlist: the song list's reader
      {"setlist", "{}", "invalid type: null, expected a sequence"},
      {"setlist", R"({"songs":{}})", "invalid type: map, expected a sequence"},
      {"setlist", R"({"songs":[1]})", "invalid type: integer `1`, expected struct SetlistSongInput"},
      // permitNext
      {"permitNext", "{}", "missing generation"},
      {"permitNext", R"({"generation":-1,"planId":"p","entryIndex":1,"validUntil":1})", "missing generation"},
      {"permitNext", R"({"generation":1,"entryIndex":1,"validUntil":1})", "missing plan"},
      {"permitNext", R"({"generation":1,"planId":5,"entryIndex":1,"validUntil":1})", "missing plan"},
      {"permitNext", R"({"generation":1,"planId":"p","validUntil":1})", "missing entry"},
      {"permitNext", R"({"generation":1,"planId":"p","entryIndex":-1,"validUntil":1})", "missing entry"},
      {"permitNext", R"({"generation":1,"planId":"p","entryIndex":1.0,"validUntil":1})", "missing entry"},
      {"permitNext", R"({"generation":1,"planId":"p","entryIndex":4294967296,"validUntil":1})", "invalid entry"},
      {"permitNext", R"({"generation":1,"planId":"p","entryIndex":4294967296})", "invalid entry"},
      {"permitNext", R"({"generation":1,"planId":"p","entryIndex":4294967295})", "missing expiry"},
      {"permitNext", R"({"generation":1,"planId":"p","entryIndex":0,"validUntil":"9"})", "missing expiry"},
      // failFuture
      {"failFuture", "[]", "missing queue generation"},
      {"failFuture", R"({"generation":2.5,"planId":"p"})", "missing queue generation"},
      {"failFuture", R"({"generation":1})", "missing queue plan"},
      {"failFuture", R"({"generation":1,"planId":null})", "missing queue plan"},
  };
  // Values other than zero, so that an operation resetting a field is caught as well as one that
  // advances it.
  arrange(st()).position(4800).transport_generation(10).setlist_generation(3);
  for (const Case& c : cases) {
    const std::string where = std::string(c.name) + " " + c.argument;
    auto r = run_text(c.name, c.argument);
    // ASSERT, because the next line reads the error text, which only a failed result has. The
    // message shows the unexpected reply.
    ASSERT_FALSE(r.ok()) << where << " answered " << json::write(*r);
    EXPECT_EQ(r.error_text(), c.error) << where;
    // Generations matter even where nothing audible changes: playAt and permitNext name the one
    // they were made for, so a refused call that raised it would make another caller's valid
    // request stale.
    EXPECT_EQ(st().transport.transport_generation.load(), 10u) << where;
    EXPECT_EQ(st().setlist.setlist_generation.load(), 3u) << where;
    EXPECT_EQ(st().transport.position.load(), 4800u) << where;
    EXPECT_EQ(st().stems_slot.load(), nullptr) << where;
    EXPECT_EQ(st().plan_slot.load(), nullptr) << where;
  }
}

// The engine holds the rate in thousandths, between 500 and 1250. A request for 2 ends at 1250 and
// one for -3 at 500; 1.0004 is 1000.4 thousandths, becomes 1000 and is answered as 1.0. The reply
// is thus the rate that took effect, which can differ from the rate asked for.
TEST_F(NativeOperations, RateRepliesTheRateInEffect) {
  struct Case {
    double current;
    std::string argument;
    std::string reply;
    uint32_t rate_pm;  // in effect afterwards
  };
  const Case cases[] = {
      {1.0, R"({"value":2})", R"({"rate":1.25})", 1250},
      {1.0, R"({"value":-3})", R"({"rate":0.5})", 500},
      {1.0, R"({"value":0.75})", R"({"rate":0.75})", 750},
      {1.0, R"({"value":1.0004})", R"({"rate":1.0})", 1000},
      {0.8, R"({"value":0.8003,"other":1})", R"({"rate":0.8})", 800},
  };
  for (const Case& c : cases) {
    // Every row starts from its own rate, not from what the row before it left. The last row asks
    // for a value that rounds to the rate already in effect and still gets a full reply.
    audio::set_playback_rate(st(), c.current);
    EXPECT_EQ(outcome("rate", c.argument), c.reply) << c.argument;
    // Reads the published mix as well, which shows that the reply is not just the rounded argument
    // sent back.
    EXPECT_EQ(st().mix.load()->playback_rate_pm, c.rate_pm) << c.argument;
  }
}

// The latency is held in microseconds and answered in milliseconds: 12500 becomes 12.5.
TEST_F(NativeOperations, ClockNamesTheGenerationAPlayAtMustName) {
  arrange(st()).transport_generation(41).output_latency_us(12500);
  // The argument has no influence, whatever its type. Even one that names generation 3 is answered
  // with the engine's 41.
  for (const char* argument : {"null", "[]", "\"x\"", R"({"generation":3})"}) {
    // Reading the same engine clock before and after the call gives exact bounds for nowMs, so no
    // tolerance is needed that a slow machine could exceed.
    const double before = audio::engine_time_ms(st());
    auto r = run_text("clock", argument);
    const double after = audio::engine_time_ms(st());
    ASSERT_TRUE(r.ok()) << argument << ": " << r.error_text();
    std::vector<std::string> keys;
    for (const auto& item : r->items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"nowMs", "generation", "outputLatencyMs"})) << argument;
    EXPECT_EQ((*r)["generation"].get<uint64_t>(), 41u);
    EXPECT_DOUBLE_EQ((*r)["outputLatencyMs"].get<double>(), 12.5);
    EXPECT_GE((*r)["nowMs"].get<double>(), before);
    EXPECT_LE((*r)["nowMs"].get<double>(), after);
  }
  // arrange() leaves fields it is not told about as they were, so the 12500 µs are still stored
  // and bridge mode alone brings the answer to 0.
  arrange(st()).bridge_mode(true);
  EXPECT_DOUBLE_EQ((*run_text("clock", "null"))["outputLatencyMs"].get<double>(), 0.0) << "the companion adds none";
}

// The first reply comes from an engine with no set list, plan or failure, and shows that absent
// values are written as null and not left out. The second fills each of those nulls.
TEST_F(NativeOperations, StatusCondensesTheRecordToNineKeys) {
  arrange(st()).setlist_generation(6);
  EXPECT_EQ(outcome("status", "[]"),
            R"({"generation":6,"planId":null,"entryIndex":null,"preparedEntryIndex":null,"transitionPending":false,)"
            R"("trackId":null,"error":null,"setlistError":null,"preparing":false})");

  // The track in the reply comes from the plan in the plan slot, which is why a bare plan holding
  // nothing but an id is enough.
  auto plan = std::make_shared<audio::CompiledPerformancePlan>();
  plan->track_id = "song-2";
  const uint64_t now = audio::engine_whole_ms(st());
  // Several fields reach the reply under another name or not at all: pedalboard_pending shows as
  // "preparing", the failed output state becomes the text in "error", and the warning must not
  // appear. The wait ends a minute ahead, so a slow run cannot reach its end before status is
  // read.
  arrange(st())
      .setlist_active(true)
      .setlist_index(2)
      .setlist_prepared_index(3)
      .setlist_plan_id(std::make_shared<const std::string>("plan-A"))
      .transition_wait_until_ms(now + 60000)
      .setlist_error("next song failed")
      .warning("not passed on")
      .pedalboard_pending(true)
      .output_state(audio::OutputState::Failed)
      .plan(plan);
  EXPECT_EQ(outcome("status", "null"),
            R"({"generation":6,"planId":"plan-A","entryIndex":2,"preparedEntryIndex":3,"transitionPending":true,)"
            R"("trackId":"song-2","error":")" +
                std::string(audio::kStopOutputFailed) + R"(","setlistError":"next song failed","preparing":true})");

  // The time is unsigned. With the clock at 400, subtracting 1000 would wrap to a huge value far
  // in the future, so 0 is used as the time that has passed.
  arrange(st()).transition_wait_until_ms(now > 1000 ? now - 1000 : 0);
  EXPECT_FALSE((*run_text("status", "{}"))["transitionPending"].get<bool>()) << "a wait that lies behind is no wait";
}

// Positions are counted in frames at 48000 a second, so 12 s is frame 576000 and 0.5 s is frame
// 24000.
TEST_F(NativeOperations, SeekPauseAndPlanActOnTheTransport) {
  EXPECT_EQ(outcome("seek", R"({"seconds":12})"), "null");
  EXPECT_EQ(st().transport.position.load(), 12u * 48000u);
  EXPECT_EQ(outcome("seek", R"({"seconds":0.5})"), "null");
  EXPECT_EQ(st().transport.position.load(), 24000u);

  // Only the flag is set, without a real start, which is enough for pause to have something to
  // end.
  arrange(st()).playing(true);
  const uint64_t generation = st().transport.transport_generation.load();
  EXPECT_EQ(outcome("pause", R"("ignored")"), "null");
  EXPECT_FALSE(st().transport.playing.load());
  // The raised generation is what makes a playAt prepared before the pause stale.
  EXPECT_EQ(st().transport.transport_generation.load(), generation + 1);

  EXPECT_EQ(outcome("plan", R"({"plan":{"trackId":"song-1","blocks":[],"durationSeconds":120}})"), "null");
  ASSERT_NE(st().plan_slot.load(), nullptr);
  EXPECT_EQ(st().plan_slot.load()->track_id, "song-1");
  // While a set list plays, only a plan for its current track is taken.
  arrange(st()).setlist_active(true);
  // The refused plan must leave the earlier one in its slot, so the id is read again afterwards.
  EXPECT_EQ(outcome("plan", R"({"plan":{"trackId":"song-9","blocks":[],"durationSeconds":120}})"),
            "error: performance plan superseded by native transition");
  EXPECT_EQ(st().plan_slot.load()->track_id, "song-1");
}

// Every row begins with a request that would start, built from a fresh clock reply, and changes at
// most one member. A refusal can therefore come from that member alone.
TEST_F(NativeOperations, PlayAtStartsAtTheDeadlineWithTheGivenLatency) {
  struct Case {
    const char* what;
    std::function<void(json::Value&)> shape;  // edits {"deadlineMs", "generation"} as read from "clock"
    std::string error;                        // "" = started
    uint64_t latency_frames = 0;
    uint64_t start_frame = 0;
  };
  // Expected frames are at 48000 a second: 10 ms of latency is 480 frames and a song position of 2
  // s is frame 96000. Optional members of the wrong type count as absent, so "10" and "2" give 0
  // and the start goes ahead. A numeric latency of 2500 ms or a deadline 1000 s further ahead is
  // refused.
  const std::vector<Case> cases = {
      {"no latency given", [](json::Value&) {}, "", 0, 0},
      {"latency in ms", [](json::Value& a) { a["outputLatencyMs"] = 10; }, "", 480, 0},
      {"latency not a number", [](json::Value& a) { a["outputLatencyMs"] = "10"; }, "", 0, 0},
      {"song position", [](json::Value& a) { a["seconds"] = 2; }, "", 0, 96000},
      {"position not a number", [](json::Value& a) { a["seconds"] = "2"; }, "", 0, 0},
      {"generation held as a signed integer",
       [](json::Value& a) { a["generation"] = static_cast<int64_t>(a["generation"].get<uint64_t>()); }, "", 0, 0},
      {"stale generation", [](json::Value& a) { a["generation"] = a["generation"].get<uint64_t>() - 1; },
       "native start superseded"},
      {"latency too long", [](json::Value& a) { a["outputLatencyMs"] = 2500; }, "invalid output latency"},
      {"deadline too far ahead", [](json::Value& a) { a["deadlineMs"] = a["deadlineMs"].get<double>() + 1e6; },
       "invalid native start deadline"},
  };
  for (const Case& c : cases) {
    // Undoes the start and the position of the row before. This has to come before "clock",
    // because pause raises the generation and an earlier reading would already be stale.
    audio::pause(st());
    audio::seek(st(), 0.0);
    auto clock = run_text("clock", "null");
    ASSERT_TRUE(clock.ok());
    // A deadline just behind: the start thread begins at once.
    json::Value argument = {{"deadlineMs", (*clock)["nowMs"].get<double>() - 1.0},
                            {"generation", (*clock)["generation"].get<uint64_t>()}};
    c.shape(argument);
    // Read after the row's edit, so the expected start follows the deadline that is really sent.
    const double deadline = argument["deadlineMs"].get<double>();
    // Repeats the rule for optional members: a latency that is absent or not a number counts as 0
    // ms.
    const double latency_ms = argument.contains("outputLatencyMs") && argument["outputLatencyMs"].is_number()
                                  ? argument["outputLatencyMs"].get<double>()
                                  : 0.0;
    auto r = run("playAt", argument);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error_text(), c.error) << c.what;
      // A refusal must also leave the transport stopped, not only answer an error.
      EXPECT_FALSE(st().transport.playing.load()) << c.what;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error_text();
    EXPECT_TRUE(r->is_null()) << c.what;
    // The reply says the start was accepted, while a separate thread sets the transport going. The
    // fields below are read after playing is seen, or they could still hold the values of the
    // previous row.
    ASSERT_TRUE(audio::testing::wait_until([&] { return st().transport.playing.load(); })) << c.what;
    EXPECT_EQ(st().transport.latency_frames.load(), c.latency_frames) << c.what;
    EXPECT_EQ(st().transport.start_frame.load(), c.start_frame) << c.what;
    // The sum is rounded up to whole milliseconds, so the stored time is not before the real one:
    // a deadline of 1234.25 with 10 ms of latency gives 1245.
    EXPECT_EQ(st().transport.audible_start_ms.load(), static_cast<uint64_t>(std::ceil(deadline + latency_ms)))
        << c.what;
  }

  audio::pause(st());
  // Deadline and generation are current in this call, which leaves the failed output as the reason
  // for the refusal.
  arrange(st()).output_state(audio::OutputState::Failed);
  auto clock = run_text("clock", "null");
  json::Value argument = {{"deadlineMs", (*clock)["nowMs"].get<double>()},
                          {"generation", (*clock)["generation"].get<uint64_t>()}};
  auto refused = run("playAt", argument);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error_text(), "audio output unavailable");
}

// An empty list of stem sets is valid once the plan gives a duration. 180 s becomes 8640000
// frames, and the stem slot stays null because there is nothing to decode.
TEST_F(NativeOperations, LoadWithoutStemsRunsTheClickForThePlannedLength) {
  EXPECT_EQ(outcome("load", R"({"song":{"stemSets":[],"plan":{"durationSeconds":180},"trackId":"t"}})"), "null");
  EXPECT_EQ(st().transport.duration_frames.load(), 180u * 48000u);
  EXPECT_EQ(st().stems_slot.load(), nullptr);
}

TEST_F(NativeOperations, LoadTriesTheStemSetsInTurn) {
  const std::string good = src_.file("good.wav");
  make_wav(good, 0.3);
  const std::string text = src_.file("notes.txt");
  std::ofstream(text) << "not audio at all";
  const std::string missing = src_.file("missing.wav");
  // Puts each path in a set of its own with the ids s0, s1 and so on, so the id of a loaded stem
  // tells which set it came from. sets({text, good}) gives [[s0],[s1]].
  auto sets = [](std::vector<std::string> paths) {
    std::string out = R"({"song":{"stemSets":[)";
    for (size_t i = 0; i < paths.size(); ++i) {
      out += (i ? ",[" : "[") + stem_json("s" + std::to_string(i), paths[i]) + "]";
    }
    return out + "]}}";
  };
  // What each failing set answers alone, so the combined calls can show whose text they pass on.
  const std::string text_error = outcome("load", sets({text}));
  const std::string missing_error = outcome("load", sets({missing}));
  ASSERT_TRUE(text_error.starts_with("error: ")) << text_error;
  ASSERT_TRUE(missing_error.starts_with("error: ")) << missing_error;
  // With equal texts, the checks below could not tell whose error was passed on.
  ASSERT_NE(text_error, missing_error);

  // Both orders are tried, so the answer has to depend on position and not on the kind of failure.
  EXPECT_EQ(outcome("load", sets({missing, text})), text_error) << "the last failure is answered";
  EXPECT_EQ(outcome("load", sets({text, missing})), missing_error) << "the last failure is answered";

  EXPECT_EQ(outcome("load", sets({text, good})), "null") << "an earlier failure is forgotten";
  auto loaded = st().stems_slot.load();
  ASSERT_NE(loaded, nullptr);
  // Exactly one stem, so nothing of the failed set before it is mixed into the loaded one.
  ASSERT_EQ(loaded->stems.size(), 1u);
  EXPECT_EQ(loaded->stems[0].id, "s1");
}

// Holds a load in the middle of decoding by reading its first stem from a pipe, and changes the
// transport meanwhile. The load has to end as superseded and must not fall back to the second set,
// although that one is readable.
TEST_F(NativeOperations, LoadOvertakenByAnotherChangeTriesNoFurtherSet) {
  const std::string good = src_.file("good.wav");
  make_wav(good, 0.3);
  PipeStem pipe(src_.file("pipe.wav"));
  const std::string argument =
      R"({"song":{"stemSets":[[)" + stem_json("first", pipe.path()) + "],[" + stem_json("second", good) + "]]}}";
  // Written by the caller thread and read after join(), so the two threads do not touch it at
  // once.
  Result<json::OrderedValue> r = err("not run");
  // "load" blocks its caller until decoding ends, so it needs a thread of its own to leave the
  // test free to seek and to feed the pipe.
  std::thread caller([&] { r = run_text("load", argument); });
  // Without this wait the seek could run before the load had begun, and there would be nothing to
  // overtake.
  pipe.wait_for_reader();
  // Seeking to 0 where the song already stands still counts as a change that overtakes the load.
  EXPECT_EQ(outcome("seek", R"({"seconds":0})"), "null");
  // The pipe gets complete, valid audio. The decoder can finish, join() can return, and the error
  // below cannot come from a bad file.
  pipe.feed(audio::testing::read_bytes(good));
  caller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error_text(), "audio loading superseded");
  EXPECT_EQ(st().stems_slot.load(), nullptr) << "the second set was not loaded";
}

// Says that the group's automatic transitions were cancelled because the connection was lost or
// preparation failed. The engine's text is compared byte for byte, so a change of wording there
// has to be made here too.
constexpr std::string_view kGroupCancelled =
    "Автоматические переходы группы отменены из-за потери связи или отказа подготовки.";

// A running group set list at entry 1, waiting for the group to let entry 2 in.
void arrange_group_setlist(audio::EngineState& st) {
  // Sets again what an accepted permit, a cancel or a failFuture changes, so it can be called
  // before every row. The confirmed index and its expiry are cleared because a permit left from an
  // earlier row would affect whether the next is taken.
  arrange(st)
      .setlist_active(true)
      .transition_barrier(true)
      .setlist_generation(4)
      .setlist_plan_id(std::make_shared<const std::string>("plan-A"))
      .setlist_index(1)
      .setlist_permitted_index(1)
      .setlist_confirmed_index(audio::kNoIndex)
      .confirmation_valid_until_ms(0)
      .setlist_error(std::nullopt);
}

// The generation in the argument is ignored: 99 matches nothing, yet the set list ends and its
// generation goes from 4 to 5. Unlike failFuture, this leaves no error text behind.
TEST_F(NativeOperations, CancelEndsTheSetListWithoutAnError) {
  arrange_group_setlist(st());
  EXPECT_EQ(outcome("cancel", R"({"generation":99})"), "null");
  EXPECT_EQ(st().setlist.setlist_generation.load(), 5u);
  EXPECT_FALSE(st().setlist.setlist_active.load());
  EXPECT_EQ(st().setlist_plan_id_slot.load(), nullptr);
  EXPECT_EQ(st().setlist.setlist_error.read(), std::nullopt);
}

// A well-formed permit that the engine declines is a normal reply with accepted false. Error texts
// are kept for arguments that cannot be read.
TEST_F(NativeOperations, PermitNextAnswersWhetherTheEngineTookThePermit) {
  struct Case {
    const char* what;
    uint64_t generation;
    const char* plan_id;
    uint64_t entry_index;
    double valid_in_ms;  // from now
    bool accepted;
  };
  // Entry 1 is permitted already, so entry 2 is the one that can be let in. Each refused row
  // differs from the accepted one in its entry, set list, plan or expiry.
  const Case cases[] = {
      {"the next entry", 4, "plan-A", 2, 1000.5, true},
      {"the current entry", 4, "plan-A", 1, 1000, false},  // already permitted
      {"two ahead", 4, "plan-A", 3, 1000, false},
      {"the largest entry index", 4, "plan-A", 4294967295, 1000, false},
      {"an older set list", 3, "plan-A", 2, 1000, false},
      {"another plan", 4, "plan-B", 2, 1000, false},
      {"an expiry in the past", 4, "plan-A", 2, -10, false},
      {"an expiry too far ahead", 4, "plan-A", 2, 5000, false},
  };
  for (const Case& c : cases) {
    arrange_group_setlist(st());
    // Taken from the clock anew for every row, because an expiry computed once for the whole table
    // could run out while earlier rows are tested.
    const double valid_until = audio::engine_time_ms(st()) + c.valid_in_ms;
    const json::Value argument = {{"generation", c.generation},
                                  {"planId", c.plan_id},
                                  {"entryIndex", c.entry_index},
                                  {"validUntil", valid_until}};
    auto r = run("permitNext", argument);
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error_text();
    EXPECT_EQ(json::write(*r), c.accepted ? R"({"accepted":true})" : R"({"accepted":false})") << c.what;
    EXPECT_EQ(st().setlist.setlist_confirmed_index.load(), c.accepted ? 2u : audio::kNoIndex) << c.what;
    if (c.accepted) {
      // Rounded down, so the stored permit does not outlast the one given: an expiry of 2000.75 is
      // kept as 2000.
      EXPECT_EQ(st().setlist.confirmation_valid_until_ms.load(), static_cast<uint64_t>(std::floor(valid_until)));
    }
  }

  // The same permit again reaches no further, so it is refused; a later expiry is taken.
  arrange_group_setlist(st());
  const double until = std::floor(audio::engine_time_ms(st())) + 1000;  // whole: stored as it is
  json::Value argument = {{"generation", 4}, {"planId", "plan-A"}, {"entryIndex", 2}, {"validUntil", until}};
  EXPECT_EQ(json::write(*run("permitNext", argument)), R"({"accepted":true})");
  EXPECT_EQ(json::write(*run("permitNext", argument)), R"({"accepted":false})");
  // 1100 ms ahead is later than the stored expiry but still below the 5000 ms refused in the
  // table.
  argument["validUntil"] = until + 100;
  EXPECT_EQ(json::write(*run("permitNext", argument)), R"({"accepted":true})");
}

// Generation and plan id must both match. A late failure report for an older set list, or for
// another plan, leaves the running one active and without an error.
TEST_F(NativeOperations, FailFutureEndsOnlyTheNamedSetList) {
  struct Case {
    const char* argument;
    bool accepted;
  };
  const Case cases[] = {
      {R"({"generation":3,"planId":"plan-A"})", false},
      {R"({"generation":4,"planId":"plan-B"})", false},
      {R"({"generation":4,"planId":"plan-A"})", true},
  };
  for (const Case& c : cases) {
    arrange_group_setlist(st());
    // Read after arranging and right before the call, so a rise can come only from the operation.
    const uint64_t transport_generation = st().transport.transport_generation.load();
    EXPECT_EQ(outcome("failFuture", c.argument), c.accepted ? R"({"accepted":true})" : R"({"accepted":false})")
        << c.argument;
    EXPECT_EQ(st().setlist.setlist_active.load(), !c.accepted) << c.argument;
    EXPECT_EQ(st().setlist.setlist_generation.load(), c.accepted ? 5u : 4u) << c.argument;
    // Checks that the generation rises when the report is accepted and stays put when it is not,
    // without fixing by how many steps.
    EXPECT_EQ(st().transport.transport_generation.load() > transport_generation, c.accepted) << c.argument;
    EXPECT_EQ(st().setlist.setlist_error.read(),
              c.accepted ? std::optional<std::string>(kGroupCancelled) : std::nullopt)
        << c.argument;
  }
}

// A complete song entry: 30 s long, with one block at 120 bpm and no stems, so no audio file is
// needed. load_midi is pasted in as JSON text and must be a whole array. Presets stay empty
// because the fixture's scheduler refuses them.
std::string setlist_song(uint32_t entry, const std::string& track, const std::string& load_midi = "[]") {
  return R"({"entryIndex":)" + std::to_string(entry) + R"(,"trackId":")" + track +
         R"(","stemSets":[],"plan":{"trackId":")" + track +
         R"(","blocks":[{"seconds":0,"grid":{"bpm":120,"beats":4,"phaseSeconds":0},"stems":[]}],)"
         R"("durationSeconds":30},"playbackRate":1,"offsetMs":0,"backingVolume":1,"breakAfterSec":0,"midi":[],)"
         R"("loadMidi":)" +
         load_midi + R"(,"presets":[]})";
}

// The rows follow the order of the work: the song count is checked, then the first song's load
// MIDI goes out, then the set list starts. The number of messages at the synth shows how far each
// call got.
TEST_F(NativeOperations, SetlistSendsTheFirstSongsLoadMidiThenStarts) {
  const int synth = ports_->add_output("Synth");
  // A port can be sent to only after it is synced. "Gone" is never added, so batches for it fail.
  ASSERT_TRUE(midi_->sync_output_ports({"Synth"}, false).front().connected);
  // Makes t1 the current track. The set list's first song has to match it, which is why the row
  // with t9 is refused.
  ASSERT_EQ(outcome("plan", R"({"plan":{"trackId":"t1","blocks":[],"durationSeconds":30}})"), "null");

  const std::string to_synth = R"({"atSec":0,"portName":"Synth","messages":[{"kind":"pc","channel":0,"program":5}]})";
  const std::string to_gone = R"({"atSec":0,"portName":"Gone","messages":[{"kind":"pc","channel":0,"program":6}]})";
  // apply_current is raw JSON text put in after the songs and brings its own leading comma, so a
  // row can also give the member a wrong type.
  auto call = [&](const std::string& load_midi, const std::string& apply_current, const std::string& track = "t1") {
    // One song: no worker prepares a next one while the test reads the status.
    const std::string songs = "[" + setlist_song(0, track, "[" + load_midi + "]") + "]";
    return outcome("setlist", R"({"songs":)" + songs + apply_current + "}");
  };
  std::string too_many = "[";
  // Each of the 257 songs carries a message for the synth, so sending before the count is checked
  // would show up as a message received.
  for (uint32_t i = 0; i < 257; ++i) too_many += (i ? "," : "") + setlist_song(i, "t1", "[" + to_synth + "]");
  too_many += "]";

  struct Case {
    const char* what;
    // Kept as a function so that the call runs inside the loop, after the messages so far have
    // been counted. Calling it while the table is built would send everything too early.
    std::function<std::string()> run;
    std::string reply;  // "" = started
    size_t sent;        // messages that reached the synth
  };
  // The row that starts a set list comes last, because a running one would change the conditions
  // for the others. Batches go out in order and are not taken back: a bad second batch, or a
  // refused start, leaves the first message sent, while a closed port in the first batch stops the
  // second from going out.
  const std::vector<Case> cases = {
      {"257 songs, before any MIDI",
       [&] { return outcome("setlist", R"({"songs":)" + too_many + R"(,"applyCurrent":true})"); },
       "error: too many native songs", 0},
      // The batch is read from the argument as given, by key: one in array form names no port.
      {"a batch without a port member", [&] { return call(R"([0,false,"Synth",[]])", R"(,"applyCurrent":true)"); },
       "error: missing load MIDI output", 0},
      {"a port that is not open", [&] { return call(to_gone + "," + to_synth, R"(,"applyCurrent":true)"); },
       "error: MIDI port not connected: Gone", 0},
      {"a bad SysEx packet after one batch went out",
       [&] {
         return call(to_synth + R"(,{"atSec":0,"portName":"Synth","messages":[{"kind":"sysex","data":[1,2]}]})",
                     R"(,"applyCurrent":true)");
       },
       "error: invalid SysEx packet", 1},
      {"a start refused after the MIDI went out", [&] { return call(to_synth, R"(,"applyCurrent":true)", "t9"); },
       "error: native set-list current song changed", 1},
      {"applyCurrent not the value true", [&] { return call(to_synth, R"(,"applyCurrent":"true")"); },
       R"({"generation":1})", 0},
  };
  for (const Case& c : cases) {
    // The fake port keeps all messages since the test began, so each row is judged by the
    // difference.
    const size_t sent_before = ports_->sent(synth).size();
    EXPECT_EQ(c.run(), c.reply) << c.what;
    EXPECT_EQ(ports_->sent(synth).size() - sent_before, c.sent) << c.what;
  }
  EXPECT_EQ(st().setlist.setlist_generation.load(), 1u) << "only the last call started a set list";

  // The second start continues the running set list at its current entry, after its load MIDI.
  const size_t sent_before = ports_->sent(synth).size();
  EXPECT_EQ(call(to_synth, R"(,"applyCurrent":true)"), R"({"generation":2})");
  EXPECT_EQ(ports_->sent(synth).size(), sent_before + 1);
  // A program change is the status byte 0xC0 plus the channel, here 0, followed by the program
  // number 5.
  EXPECT_EQ(ports_->sent(synth).back(), (midi::FakePortLayer::Bytes{0xC0, 5}));
  // planId is null because the call named no plan. With a single song, the prepared entry is the
  // current one, 0.
  EXPECT_EQ(outcome("status", "null"),
            R"({"generation":2,"planId":null,"entryIndex":0,"preparedEntryIndex":0,"transitionPending":false,)"
            R"("trackId":"t1","error":null,"setlistError":null,"preparing":false})");
}

}  // namespace
}  // namespace gw::native_audio_driver
