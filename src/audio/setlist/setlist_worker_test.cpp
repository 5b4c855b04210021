#include "audio/setlist/setlist_worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "audio/engine/setlist_state.h"
#include "audio/engine/transport.h"
#include "audio/presets/testing/preset_test_rig.h"
#include "audio/setlist/native_setlist.h"
#include "audio/setlist/testing/setlist_test_songs.h"
#include "audio/testing/engine_state_builder.h"
#include "audio/testing/test_audio_files.h"

namespace gw::audio::setlist {
namespace {

using preset_testing::Rig;
using preset_testing::wait_for;
using testing::read_songs;
using testing::song_json;
using testing::stem_json;

// The set list's peers as the command handlers bind them, from the rig's states.
SetlistPeers worker_peers(const Rig& rig) {
  return {.midi = rig.midi_core,
          .companion = rig.core,
          .schedule_presets = [connections = PresetConnections{rig.core, rig.midi_core}](
                                  AudioEngine& engine, std::vector<ScheduledPresetBlock> blocks) {
            return schedule_preset_timeline_locked(connections, engine, std::move(blocks), true);
          }};
}

void make_wav(const std::string& path, double seconds) {
  audio::testing::run_tool("sox -D -n -r 48000 -c 2 -b 16 " + path + " synth " + std::to_string(seconds) + " sine 440");
}

void load_worker_track(EngineState& st, const std::string& track) {
  auto plan = std::make_shared<CompiledPerformancePlan>();
  plan->track_id = track;
  plan->duration_seconds = 2.0;
  plan->blocks.push_back(CompiledPlanBlock{});
  audio::testing::arrange(st).plan(std::move(plan)).playing(true);
}

// The mixer reached the song's end: it stops and says when.
void end_song(EngineState& st) { audio::testing::arrange(st).playing(false).song_end_ms(engine_whole_ms(st)); }

std::string playing_track(const EngineState& st) {
  const auto plan = st.plan_slot.load();
  return plan && plan->track_id ? *plan->track_id : "";
}

// The next song is ready before the current one ends, and takes over once it has.
TEST(SetlistWorker, PreparesEachNextSongWhileTheCurrentPlaysAndHandsOverAtItsEnd) {
  audio::testing::TempFolder folder;
  const std::string b = folder.file("b.wav"), b_alt = folder.file("b-alt.wav"), c = folder.file("c.wav");
  make_wav(b_alt, 0.3);
  make_wav(c, 0.4);
  Rig rig;
  EngineState& st = rig.st();
  load_worker_track(st, "a");

  std::vector<json::Value> list{song_json(0, "a"), song_json(1, "b", 1.0), song_json(2, "c", 1.0)};
  list[0]["breakAfterSec"] = 0.5;
  // b's first set names a file that is not there; the second set has it.
  list[1]["stemSets"] = {{stem_json("drums", b)}, {stem_json("drums", b_alt)}};
  list[1]["stemSets"][0][0]["volume"] = 0.5;
  list[2]["stemSets"] = {{stem_json("keys", c)}};
  Result<uint64_t> g = start_native_setlist(worker_peers(rig), *rig.engine, read_songs(list));
  ASSERT_TRUE(g.ok()) << g.error_text();

  wait_for([&] { return st.setlist.setlist_prepared_index.load() == 1; });
  EXPECT_EQ(st.setlist.setlist_prepared_index.load(), 1u);
  EXPECT_TRUE(st.transport.playing.load()) << "b was decoded while a still played";
  EXPECT_EQ(playing_track(st), "a");

  end_song(st);
  const uint64_t end_ms = st.transport.song_end_ms.load();
  // The switch happens under the engine lock; read once all of it is visible.
  wait_for([&] { return st.setlist.setlist_index.load() == 1 && playing_track(st) == "b"; });
  EXPECT_EQ(playing_track(st), "b");
  EXPECT_EQ(st.setlist.transition_wait_until_ms.load(), end_ms + 500) << "a's break comes first";
  const auto stems = st.stems_slot.load();
  ASSERT_TRUE(stems && stems->stems.size() == 1);
  EXPECT_EQ(stems->stems[0].id, "drums");
  EXPECT_FLOAT_EQ(stems->stems[0].volume, 0.5f) << "the first set's settings, the second set's file";
  EXPECT_EQ(stems->stems[0].frames, 14400u);
  wait_for([&] { return st.transport.playing.load(); });
  EXPECT_TRUE(st.transport.playing.load()) << "b starts after the break";

  wait_for([&] { return st.setlist.setlist_prepared_index.load() == 2; });
  EXPECT_TRUE(st.transport.playing.load()) << "c was decoded while b played";
  end_song(st);
  wait_for([&] { return st.setlist.setlist_index.load() == 2 && st.transport.playing.load(); });
  EXPECT_EQ(playing_track(st), "c");
  EXPECT_EQ(st.stems_slot.load()->stems.at(0).frames, 19200u);
  EXPECT_EQ(st.setlist.setlist_generation.load(), *g) << "the list ran through without being superseded";
  EXPECT_FALSE(st.setlist.setlist_error.read().has_value());
}

// The next song follows the current one's last frame, after the break between them, when it is ready in
// time: armed while the current one plays, so no load on the machine can hold its start up.
TEST(SetlistWorker, ASongReadyInTimeIsArmedToFollowAfterItsBreak) {
  audio::testing::TempFolder folder;
  const std::string b = folder.file("b.wav");
  make_wav(b, 2.0);
  for (const double break_seconds : {0.0, 0.25, 2.0}) {
    SCOPED_TRACE(break_seconds);
    Rig rig;
    EngineState& st = rig.st();
    load_worker_track(st, "a");
    std::vector<json::Value> list{song_json(0, "a"), song_json(1, "b")};
    list[0]["breakAfterSec"] = break_seconds;
    list[1]["stemSets"] = {{stem_json("mix", b)}};
    ASSERT_TRUE(start_native_setlist(worker_peers(rig), *rig.engine, read_songs(list)).ok());
    wait_for([&] { return st.transport.follow_state.load() == kFollowArmed; });
    ASSERT_EQ(st.transport.follow_state.load(), kFollowArmed);
    EXPECT_EQ(st.follow_slot.load()->gap_frames, static_cast<uint64_t>(break_seconds * 48000));
    EXPECT_EQ(playing_track(st), "a");
  }
}

// Ready only after the current song's end and its break (a slow machine), the next song starts from its first
// frame as soon as it can: a start at the instant that has passed would skip its opening.
TEST(SetlistWorker, ASongReadyOnlyAfterItsInstantStartsFromItsFirstFrame) {
  audio::testing::TempFolder folder;
  const std::string b = folder.file("b.wav");
  make_wav(b, 2.0);
  for (const double break_seconds : {0.0, 0.25}) {
    SCOPED_TRACE(break_seconds);
    Rig rig;
    EngineState& st = rig.st();
    load_worker_track(st, "a");
    std::vector<json::Value> list{song_json(0, "a"), song_json(1, "b")};
    list[0]["breakAfterSec"] = break_seconds;
    list[1]["stemSets"] = {{stem_json("mix", b)}};

    // a was heard to its end a second and its break before b is ready.
    wait_for([&] { return engine_time_ms(st) > 1100.0 + break_seconds * 1000.0; });
    const uint64_t end_ms = engine_whole_ms(st) - 1000 - static_cast<uint64_t>(break_seconds * 1000.0);
    audio::testing::arrange(st).playing(false).song_end_ms(end_ms);
    const double ready_ms = engine_time_ms(st);
    ASSERT_TRUE(start_native_setlist(worker_peers(rig), *rig.engine, read_songs(list)).ok());
    wait_for([&] { return st.setlist.setlist_index.load() == 1 && st.transport.playing.load(); });
    ASSERT_TRUE(st.transport.playing.load());
    EXPECT_EQ(playing_track(st), "b");
    EXPECT_GE(static_cast<double>(st.setlist.transition_wait_until_ms.load()), ready_ms)
        << "not placed at the instant that has passed";
    EXPECT_EQ(st.transport.position.load(), 0u) << "b's opening is not skipped";
    EXPECT_FALSE(st.setlist.setlist_error.read().has_value());
  }
}

// A group's next song with no break before it follows on the frame after the current one's last, as a lone
// machine's does: every member's song keeps to the timeline it began on, so that frame is the agreed
// instant everywhere. Ready only after that instant (a slow machine), it starts at the instant all the same,
// catching up to where the band stands, not from its own first frame.
TEST(SetlistWorker, AGroupSongWithNoBreakFollowsTheLastFrameOrCatchesUpToTheBand) {
  audio::testing::TempFolder folder;
  const std::string b = folder.file("b.wav");
  make_wav(b, 2.0);
  const auto group_list = [&](double execute_at_ms) {
    std::vector<json::Value> list{song_json(0, "a"), song_json(1, "b")};
    for (auto& song : list) {
      song["groupPlanId"] = "g";
      song["transitionBarrierRequired"] = true;
    }
    list[1]["stemSets"] = {{stem_json("mix", b)}};
    list[1]["executeAtMs"] = execute_at_ms;
    return list;
  };
  {
    SCOPED_TRACE("prepared while the song before plays");
    Rig rig;
    EngineState& st = rig.st();
    load_worker_track(st, "a");
    Result<uint64_t> g =
        start_native_setlist(worker_peers(rig), *rig.engine, read_songs(group_list(engine_time_ms(st) + 2000.0)));
    ASSERT_TRUE(g.ok()) << g.error_text();
    wait_for([&] { return st.setlist.setlist_prepared_index.load() == 1; });
    EXPECT_TRUE(rig.engine->accept_transition_confirmation(*g, "g", 1, engine_time_ms(st) + 1500));
    wait_for([&] { return st.transport.follow_state.load() == kFollowArmed; });
    EXPECT_EQ(st.transport.follow_state.load(), kFollowArmed) << "armed to follow a's last frame";
    EXPECT_EQ(playing_track(st), "a");
  }
  {
    SCOPED_TRACE("ready only after its instant");
    Rig rig;
    EngineState& st = rig.st();
    load_worker_track(st, "a");
    wait_for([&] { return engine_time_ms(st) > 1100.0; });
    const uint64_t end_ms = engine_whole_ms(st) - 1000;
    audio::testing::arrange(st).playing(false).song_end_ms(end_ms);
    Result<uint64_t> g =
        start_native_setlist(worker_peers(rig), *rig.engine, read_songs(group_list(static_cast<double>(end_ms))));
    ASSERT_TRUE(g.ok()) << g.error_text();
    EXPECT_TRUE(rig.engine->accept_transition_confirmation(*g, "g", 1, engine_time_ms(st) + 1500));
    wait_for([&] { return st.setlist.setlist_index.load() == 1 && st.transport.playing.load(); });
    ASSERT_TRUE(st.transport.playing.load());
    EXPECT_EQ(playing_track(st), "b");
    EXPECT_EQ(st.setlist.transition_wait_until_ms.load(), end_ms) << "the agreed instant";
    EXPECT_GE(st.transport.position.load(), 48000u) << "a second into b, where the band stands";
  }
}

TEST(SetlistWorker, ReportsASongThatCannotBePreparedAndStops) {
  audio::testing::TempFolder folder;
  Rig rig;
  EngineState& st = rig.st();
  load_worker_track(st, "a");
  std::vector<json::Value> list{song_json(0, "a"), song_json(1, "b")};
  list[1]["stemSets"] = {{stem_json("drums", folder.file("gone.wav"))}};
  ASSERT_TRUE(start_native_setlist(worker_peers(rig), *rig.engine, read_songs(list)).ok());
  wait_for([&] { return st.setlist.setlist_error.read().has_value(); });
  EXPECT_EQ(st.setlist.setlist_error.read(),
            "Следующая песня не подготовлена. Текущая продолжает играть; автоматический переход отменён. b / drums: "
            "No such file or directory (os error 2)");
  EXPECT_EQ(st.setlist.setlist_prepared_index.load(), 0u);
}

// A group song waits for the group's word; without it the worker gives up when the song was due.
TEST(SetlistWorker, AGroupTransitionWaitsForItsConfirmation) {
  Rig rig;
  EngineState& st = rig.st();
  load_worker_track(st, "a");
  std::vector<json::Value> list{song_json(0, "a"), song_json(1, "b")};
  for (auto& s : list) {
    s["groupPlanId"] = "g";
    s["transitionBarrierRequired"] = true;
  }
  list[0]["breakAfterSec"] = 0.3;
  Result<uint64_t> g = start_native_setlist(worker_peers(rig), *rig.engine, read_songs(list));
  ASSERT_TRUE(g.ok());
  wait_for([&] { return st.setlist.setlist_prepared_index.load() == 1; });
  end_song(st);
  wait_for([&] { return st.setlist.setlist_error.read().has_value(); });
  EXPECT_EQ(st.setlist.setlist_error.read(),
            "Следующая песня не подготовлена. Автоматический запуск остановлен. Нет подтверждения готовности всей "
            "группы к следующей песне");
  EXPECT_EQ(playing_track(st), "a");

  // Confirmed in time, the same song goes over.
  audio::testing::arrange(st).playing(true).setlist_error(std::nullopt).song_end_ms(0);
  g = start_native_setlist(worker_peers(rig), *rig.engine, read_songs(list));
  ASSERT_TRUE(g.ok());
  wait_for([&] { return st.setlist.setlist_prepared_index.load() == 1; });
  end_song(st);
  EXPECT_TRUE(rig.engine->accept_transition_confirmation(*g, "g", 1, engine_time_ms(st) + 1500));
  // The index moves before the new song's plan is published.
  wait_for([&] { return st.setlist.setlist_index.load() == 1 && playing_track(st) == "b"; });
  EXPECT_EQ(playing_track(st), "b");
}

// A cancelled set list leaves the song that plays alone and hands nothing over.
TEST(SetlistWorker, EndsQuietlyWhenTheSetListIsCancelled) {
  Rig rig;
  EngineState& st = rig.st();
  load_worker_track(st, "a");
  ASSERT_TRUE(
      start_native_setlist(worker_peers(rig), *rig.engine, read_songs({song_json(0, "a"), song_json(1, "b")})).ok());
  wait_for([&] { return st.setlist.setlist_prepared_index.load() == 1; });
  rig.engine->cancel_setlist();
  end_song(st);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(playing_track(st), "a");
  EXPECT_EQ(st.setlist.setlist_index.load(), 0u);
  EXPECT_FALSE(st.setlist.setlist_error.read().has_value());
}

// b opens with a pedalboard bank: staged while a plays, adopted at the song change.
json::Value bank_song() {
  json::Value song = song_json(1, "b");
  song["presets"] = json::parse(R"([{"oneShot": true, "atSec": 0, "prepareAtSec": 0, "mute": [],
      "route": {"kind": "none"},
      "bank": {"id": "bank-b", "initialSlot": 0,
               "slots": [{"slot": 0, "targetId": "guitar", "program": 5, "ccs": []}]}}])")
                        .value();
  return song;
}

std::vector<std::string> commands_of(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    const std::string command = json::parse(line).value()["command"].get<std::string>();
    if (command != "preparationStatus") out.push_back(command);
  }
  return out;
}

TEST(SetlistWorker, StagesTheNextBankAndAdoptsItAtTheSongChange) {
  Rig rig;
  rig.start();
  ASSERT_TRUE(rig.standin);
  EngineState& st = rig.st();
  load_worker_track(st, "a");
  ASSERT_TRUE(start_native_setlist(worker_peers(rig), *rig.engine, read_songs({song_json(0, "a"), bank_song()})).ok());
  wait_for([&] { return st.setlist.setlist_prepared_index.load() == 1; });
  const std::optional<std::string> staged = rig.standin->staged_bank();
  ASSERT_TRUE(staged.has_value()) << "staged while a plays";
  EXPECT_TRUE(staged->starts_with("bank-b@" + std::to_string(::getpid()) + "-")) << *staged;
  EXPECT_NE(rig.standin->resident_bank(), "bank-b");
  EXPECT_EQ(commands_of(rig.standin->requests()), (std::vector<std::string>{"status", "stageBank"}));

  end_song(st);
  wait_for([&] { return st.transport.playing.load() && commands_of(rig.standin->requests()).size() == 7; });
  EXPECT_TRUE(st.transport.playing.load()) << "b starts once its bank is in place";
  EXPECT_EQ(rig.standin->resident_bank(), "bank-b");
  EXPECT_EQ(rig.standin->active_bank_slot(), 0);
  // The give-back of the (already adopted) lease comes from another thread than the slot switch, so it can
  // fall anywhere after the adoption.
  std::vector<std::string> sent = commands_of(rig.standin->requests());
  ASSERT_EQ(sent.size(), 7u);
  const auto give_back = std::find(sent.begin(), sent.end(), "discardStagedBank");
  ASSERT_NE(give_back, sent.end());
  EXPECT_GT(give_back - sent.begin(), 3) << "given back before its adoption";
  sent.erase(give_back);
  EXPECT_EQ(sent, (std::vector<std::string>{"status", "stageBank", "status", "adoptStagedBank", "status",
                                            "activateBankSlot"}));
  EXPECT_TRUE(rig.standin->violations().empty());
}

TEST(SetlistWorker, ACompanionRestartBeforeTheSongChangeStopsTheAutomaticStart) {
  Rig rig;
  rig.start();
  ASSERT_TRUE(rig.standin);
  EngineState& st = rig.st();
  load_worker_track(st, "a");
  ASSERT_TRUE(start_native_setlist(worker_peers(rig), *rig.engine, read_songs({song_json(0, "a"), bank_song()})).ok());
  wait_for([&] { return st.setlist.setlist_prepared_index.load() == 1; });
  ASSERT_TRUE(rig.standin->staged_bank().has_value());
  rig.standin->add_fault({.command = "status", .kind = preset_testing::FaultKind::Restart, .times = 1});

  end_song(st);
  wait_for([&] { return st.setlist.setlist_error.read().has_value(); });
  EXPECT_EQ(st.setlist.setlist_error.read(),
            "Следующая песня не подготовлена. Автоматический запуск остановлен. Начальный пресет педалборда не "
            "подготовлен");
  EXPECT_EQ(st.setlist.warning.read(), std::string(kPresetErrorPrefix) + "Mixloft restarted after bank warmup");
  EXPECT_TRUE(st.setlist.pedalboard_failed.load());
  EXPECT_FALSE(st.transport.playing.load()) << "b does not start with the wrong sounds";
  EXPECT_EQ(playing_track(st), "b");
  const std::vector<std::string> sent = commands_of(rig.standin->requests());
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "adoptStagedBank"), 0);
}

}  // namespace
}  // namespace gw::audio::setlist
