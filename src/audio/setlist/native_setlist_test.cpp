/*
 * Tests the start of a set list and the engine calls that confirm, cancel or fail it. The cases
 * build songs as JSON, edit them and run the real start against a test rig with a prepared engine
 * state, then read the engine's fields directly. The start tests cover refusals, the applied
 * settings and the rebasing of the position. The control tests share a fixture that starts a
 * grouped list with a transition barrier, and use its generation to address that list or, by
 * shifting it, another one.
 */
#include "audio/setlist/native_setlist.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "audio/engine/setlist_state.h"
#include "audio/engine/transport.h"
#include "audio/presets/testing/preset_test_rig.h"
#include "audio/setlist/testing/setlist_test_songs.h"
#include "audio/testing/engine_state_builder.h"
#include "audio/testing/test_audio_files.h"

namespace gw::audio::setlist {
namespace {

using preset_testing::Rig;
using testing::read_songs;
using testing::song_json;
using testing::stem_json;

// The set list's peers as the command handlers bind them, from the rig's states.
SetlistPeers peers(const Rig& rig) {
  // The start calls the preset function while it holds the transport lock, hence the scheduling
  // variant named for that.
  return {.midi = rig.midi_core,
          .companion = rig.core,
          .schedule_presets = [connections = PresetConnections{rig.core, rig.midi_core}](
                                  AudioEngine& engine, std::vector<ScheduledPresetBlock> blocks) {
            return schedule_preset_timeline_locked(connections, engine, std::move(blocks), true);
          }};
}

// The engine plays track "a" from a plan without a loop.
void load_track(EngineState& st, const std::string& track, std::optional<double> loop_start = std::nullopt,
                double duration = 2.0) {
  // The plan gets a single default block, and a loop when the caller passes its start. It is put
  // straight into the state, without compiling, because the start needs a loaded plan with a
  // matching track id.
  auto plan = std::make_shared<CompiledPerformancePlan>();
  plan->track_id = track;
  plan->duration_seconds = duration;
  plan->loop_start_seconds = loop_start;
  plan->blocks.push_back(CompiledPlanBlock{});
  audio::testing::arrange(st).plan(std::move(plan));
}

// Folds success into the text "ok", so tables can hold one expected string for both results.
std::string start_error(Rig& rig, const std::vector<json::Value>& list) {
  Result<uint64_t> started = start_native_setlist(peers(rig), *rig.engine, read_songs(list));
  return started.ok() ? "ok" : started.error_text();
}

// Three songs a, b, c at entries 4, 5, 6.
std::vector<json::Value> three() { return {song_json(4, "a"), song_json(5, "b"), song_json(6, "c")}; }

// Each case makes one valid list wrong, or moves it to a bound, and expects the exact error text;
// the cases with two faults or two candidate checks fix the order of the checks.
TEST(NativeSetlistStart, RefusesBadListsWithTheFirstFailure) {
  audio::testing::TempFolder folder;
  const std::string empty_file = folder.file("empty.wav");
  const std::string full_file = folder.file("full.wav");
  audio::testing::write_raw(empty_file, std::vector<char>{});
  // Four bytes are enough here: the group check asks for a readable file that is not empty, not
  // for valid audio.
  audio::testing::write_raw(full_file, std::vector<char>{'R', 'I', 'F', 'F'});

  using Edit = std::function<void(std::vector<json::Value>&)>;
  struct Case {
    const char* name;
    Edit edit;
    std::string expected;
  };
  const json::Value stem = stem_json("s1", full_file);
  const Case cases[] = {
      {"valid", [](auto&) {}, "ok"},
      {"empty list", [](auto& l) { l.clear(); }, "invalid native set-list length"},
      {"257 songs",
       [](auto& l) {
         // The list is one song over the limit, and the start's own length check answers before
         // the count check with its different text.
         l.clear();
         for (uint32_t i = 0; i < 257; ++i) l.push_back(song_json(i, i == 0 ? "a" : "x"));
       },
       "invalid native set-list length"},
      {"stem limits of all songs come first",
       [&](auto& l) {
         // The first song has a bad rate and the third has 33 stem sets. The error about stems
         // shows that the counts of all songs are checked before the fields of any.
         l[0]["playbackRate"] = 0.3;
         l[2]["stemSets"] = json::Value(std::vector<json::Value>(33, json::Value::array({stem})));
       },
       "too many native stems"},
      {"rate bounds pass", [](auto& l) { l[0]["playbackRate"] = 0.5, l[1]["playbackRate"] = 1.25; }, "ok"},
      {"rate too low", [](auto& l) { l[1]["playbackRate"] = 0.49; }, "invalid native set-list song"},
      {"offset bound passes", [](auto& l) { l[1]["offsetMs"] = -5000.0; }, "ok"},
      {"negative zero start passes", [](auto& l) { l[1]["executeAtMs"] = -0.0; }, "ok"},
      {"negative start", [](auto& l) { l[1]["executeAtMs"] = -1.0; }, "invalid native set-list song"},
      {"plan of another track", [](auto& l) { l[1]["plan"]["trackId"] = "z"; }, "invalid native set-list song"},
      {"empty stem set", [](auto& l) { l[1]["stemSets"] = {json::Value::array()}; }, "invalid native set-list song"},
      {"same stem twice in a set", [&](auto& l) { l[1]["stemSets"] = {{stem, stem}}; }, "invalid set-list stem"},
      {"same stem in two sets", [&](auto& l) { l[1]["stemSets"] = {{stem}, {stem}}; }, "ok"},
      {"unknown route", [&](auto& l) { l[1]["stemSets"] = {{stem_json("s1", full_file, "output-9")}}; },
       "unknown audio output id: output-9"},
      {"late load cue",
       [](auto& l) {
         // The port name is filled in and an empty message list is allowed, so the time is what
         // makes this cue fail.
         l[1]["loadMidi"] = {{{"atSec", 86400.5}, {"portName", "Pedal"}, {"messages", json::Value::array()}}};
       },
       "invalid set-list MIDI cue"},
      {"plan without blocks", [](auto& l) { l[1]["plan"]["blocks"] = json::Value::array(); },
       "invalid set-list performance plan"},
      {"loop too short",
       [](auto& l) {
         // The loop would last exactly the minimum of 0.001 s, and the check demands more than
         // that.
         l[1]["plan"]["durationSeconds"] = 10.001;
         l[1]["plan"]["loopStartSeconds"] = 10.0;
       },
       "invalid set-list repeat"},
      {"entries 4, 5, 7", [](auto& l) { l[2]["entryIndex"] = 7; }, "invalid native set-list order"},
      {"barrier without a group", [](auto& l) { l[1]["transitionBarrierRequired"] = true; },
       "transition barrier requires a group plan"},
      {"mixed group plans", [](auto& l) { l[1]["groupPlanId"] = "g"; }, "mixed native group plans"},
      {"group stem found in a later set",
       [&](auto& l) {
         // All songs get the group id, otherwise the check for mixed plans would answer first.
         for (auto& s : l) s["groupPlanId"] = "g";
         // The first set's file has no bytes, so the stem counts as found through the same
         // position in the second set.
         l[1]["stemSets"] = {{stem_json("s1", empty_file)}, {stem_json("s1", full_file)}};
       },
       "ok"},
      {"group stem nowhere",
       [&](auto& l) {
         for (auto& s : l) s["groupPlanId"] = "g";
         // One file is empty and the other was not created, which covers both ways a file can be
         // unusable. The error names the song and the stem id from the first set.
         l[1]["stemSets"] = {{stem_json("s1", empty_file)}, {stem_json("s1", folder.file("gone.wav"))}};
       },
       "Не удалось открыть дорожку очереди: b / s1"},
      {"another track is loaded", [](auto& l) { l[0] = song_json(4, "z"), l[0]["plan"]["trackId"] = "z"; },
       "native set-list current song changed"},
  };
  for (const Case& c : cases) {
    // A fresh rig for each case, because an accepted list changes the state and starts a worker.
    Rig rig;
    load_track(rig.st(), "a");
    // Taken before the start: a refused list must leave the generation as it was, since a new
    // number would mean the running list had been replaced.
    const uint64_t before = rig.st().setlist.setlist_generation.load();
    std::vector<json::Value> list = three();
    c.edit(list);
    EXPECT_EQ(start_error(rig, list), c.expected) << c.name;
    if (c.expected != "ok") {
      EXPECT_EQ(rig.st().setlist.setlist_generation.load(), before) << c.name << ": nothing changes";
      EXPECT_FALSE(rig.st().setlist.setlist_active.load()) << c.name;
    }
  }
  // Called directly, the count check gives its own text for 257 songs, which the start's length
  // check otherwise hides.
  EXPECT_EQ(check_native_setlist_limits(read_songs(std::vector<json::Value>(257, song_json(0, "a")))).error_text(),
            "too many native songs");
  EXPECT_TRUE(check_native_setlist_limits({}).ok()) << "the start refuses an empty list itself";
}

TEST(NativeSetlistStart, AppliesTheFirstSongAndMarksTheSetList) {
  Rig rig;
  EngineState& st = rig.st();
  load_track(st, "a");
  // An error left by an earlier list is planted so that the test can see the start clear it.
  audio::testing::arrange(st).setlist_error("old failure");
  std::vector<json::Value> list = three();
  // The group id and barrier go on every song, since a list that mixes them is refused.
  for (auto& s : list) {
    s["groupPlanId"] = "plan-1";
    s["transitionBarrierRequired"] = true;
  }
  // These values show the stored forms: an offset of 12.5 is rounded to 13, a volume of 0.4 is
  // kept as 400 and a rate of 0.9 as 900.
  list[0]["offsetMs"] = 12.5;
  list[0]["backingVolume"] = 0.4;
  list[0]["playbackRate"] = 0.9;
  Result<uint64_t> g = start_native_setlist(peers(rig), *rig.engine, read_songs(list));
  ASSERT_TRUE(g.ok()) << g.error_text();
  EXPECT_EQ(*g, st.setlist.setlist_generation.load());
  const SetlistFields& l = st.setlist;
  EXPECT_TRUE(l.setlist_active.load());
  EXPECT_TRUE(l.transition_barrier.load());
  EXPECT_EQ(l.setlist_index.load(), 4u);
  EXPECT_EQ(l.setlist_permitted_index.load(), 4u);
  EXPECT_TRUE(l.setlist_prepared_index.load() == 4u || l.setlist_prepared_index.load() == 5u)
      << "the first entry, until the worker has prepared the next";
  // Starting a list confirms nothing; with the barrier set, a confirmation has to arrive
  // separately.
  EXPECT_EQ(l.setlist_confirmed_index.load(), kNoIndex);
  EXPECT_EQ(*st.setlist_plan_id_slot.load(), "plan-1");
  EXPECT_FALSE(l.setlist_error.read().has_value());
  EXPECT_EQ(st.mix.load()->offset_ms, 13);
  EXPECT_EQ(st.mix.load()->backing_volume_pm, 400u);
  EXPECT_EQ(st.mix.load()->playback_rate_pm, 900u);

  // Started again on the same entry while it runs: allowed; on another entry: refused.
  EXPECT_EQ(start_error(rig, list), "ok");
  // Starting again opens a new generation, one higher, even though the entry is the same.
  EXPECT_EQ(st.setlist.setlist_generation.load(), *g + 1);
  // All three entries move together, so the list stays consecutive and the mismatch with the
  // current entry 4 is what gets it refused.
  list[0]["entryIndex"] = 3;
  list[1]["entryIndex"] = 4;
  list[2]["entryIndex"] = 5;
  EXPECT_EQ(start_error(rig, list), "native set-list current entry changed");
}

// The position is rebased whenever the loop moves, the loop's end included; otherwise it stays.
TEST(NativeSetlistStart, RebasesThePositionOnlyWhenTheLoopMoves) {
  struct Case {
    const char* name;
    std::optional<double> loop_start;
    double duration;
    bool rebased;
  };
  const Case cases[] = {
      {"same loop", 2.0, 10.0, false},
      {"loop end moved", 2.0, 11.0, true},
      {"loop start moved", 3.0, 10.0, true},
      {"loop removed", std::nullopt, 10.0, true},
  };
  for (const Case& c : cases) {
    Rig rig;
    EngineState& st = rig.st();
    load_track(st, "a", 2.0, 10.0);
    audio::testing::arrange(st).position(preset_testing::frames(12.0));  // folds to 4 s
    // The counter is read before the start, so a rebase shows as a rise of one and an untouched
    // position as no change.
    const uint64_t epoch = st.transport.timeline_resync_counter.load();
    json::Value first = song_json(0, "a", c.duration);
    // Without a loop start the member is left out of the plan, which makes the new plan one
    // without a loop.
    if (c.loop_start) first["plan"]["loopStartSeconds"] = *c.loop_start;
    EXPECT_EQ(start_error(rig, {first}), "ok") << c.name;
    EXPECT_EQ(st.transport.position.load(), preset_testing::frames(c.rebased ? 4.0 : 12.0)) << c.name;
    EXPECT_EQ(st.transport.timeline_resync_counter.load(), epoch + (c.rebased ? 1 : 0)) << c.name;
  }
}

// A set list with the group barrier on entries 4, 5, 6 of plan "g".
struct GroupSetlist {
  Rig rig;
  uint64_t generation = 0;

  GroupSetlist() {
    load_track(rig.st(), "a");
    std::vector<json::Value> list = three();
    for (auto& s : list) {
      s["groupPlanId"] = "g";
      s["transitionBarrierRequired"] = true;
    }
    Result<uint64_t> g = start_native_setlist(peers(rig), *rig.engine, read_songs(list));
    // A constructor cannot use the ASSERT macros, which return from the function, so a failed
    // start is recorded and the generation falls back to 0.
    EXPECT_TRUE(g.ok()) << (g.ok() ? "" : g.error_text());
    generation = g.ok() ? *g : 0;
  }
  EngineState& st() { return rig.st(); }
  AudioEngine& engine() { return *rig.engine; }
};

TEST(SetlistControl, ConfirmationsFollowTheirRules) {
  GroupSetlist s;
  // Read anew whenever a row runs, not when the table is built, so the limits are measured from
  // the moment of the call.
  const auto now = [&] { return engine_time_ms(s.st()); };
  struct Row {
    const char* name;
    std::function<bool()> confirm;
    bool accepted;
    uint32_t held_entry;
  };
  // Set inside the first row and used again by the third, which needs the identical instant;
  // calling the clock again would give another value.
  double first_until = 0;
  // The rows share one set list and must run in this order. After 1000 ms is accepted, an earlier
  // or equal instant is refused, while 1200 and then 1600 ms move it later.
  const Row rows[] = {
      {"the next entry",
       [&] { return s.engine().accept_transition_confirmation(s.generation, "g", 5, first_until = now() + 1000); },
       true, 5},
      {"an earlier instant for it",
       [&] { return s.engine().accept_transition_confirmation(s.generation, "g", 5, now() + 500); }, false, 5},
      {"the same instant again",
       [&] { return s.engine().accept_transition_confirmation(s.generation, "g", 5, first_until); }, false, 5},
      {"a later instant", [&] { return s.engine().accept_transition_confirmation(s.generation, "g", 5, now() + 1200); },
       true, 5},
      {"up to 1600 ms ahead",
       [&] { return s.engine().accept_transition_confirmation(s.generation, "g", 5, now() + 1600); }, true, 5},
      {"further ahead", [&] { return s.engine().accept_transition_confirmation(s.generation, "g", 5, now() + 1700); },
       false, 5},
      {"a confirmation that arrives late",
       [&] { return s.engine().accept_transition_confirmation(s.generation, "g", 5, now() - 1); }, false, 5},
      {"not a number", [&] { return s.engine().accept_transition_confirmation(s.generation, "g", 5, std::nan("")); },
       false, 5},
      {"two entries ahead",
       [&] { return s.engine().accept_transition_confirmation(s.generation, "g", 6, now() + 1000); }, false, 5},
      {"the first entry itself",
       [&] { return s.engine().accept_transition_confirmation(s.generation, "g", 4, now() + 1000); }, false, 5},
      {"another set list",
       [&] { return s.engine().accept_transition_confirmation(s.generation + 1, "g", 5, now() + 1500); }, false, 5},
      {"another group plan",
       [&] { return s.engine().accept_transition_confirmation(s.generation, "h", 5, now() + 1500); }, false, 5},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.confirm(), r.accepted) << r.name;
    // Checked after refusals too: a refused confirmation must not drop the entry already
    // confirmed.
    EXPECT_EQ(s.st().setlist.setlist_confirmed_index.load(), r.held_entry) << r.name;
  }
  // With an error stored, the list refuses a confirmation even though its generation, plan and
  // entry all match.
  audio::testing::arrange(s.st()).setlist_error("Следующая песня не подготовлена.");
  EXPECT_FALSE(s.engine().accept_transition_confirmation(s.generation, "g", 5, now() + 1599))
      << "a set list that failed takes no confirmation";
}

TEST(SetlistControl, CancelEndsTheListAndWithdrawsAStartNotYetHeard) {
  GroupSetlist s;
  EngineState& st = s.st();
  // Sets up a start that is still ahead: position 10000 less 2000 frames of latency is 8000, short
  // of the start frame 9000, and the audible start lies 5 seconds in the future.
  audio::testing::arrange(st)
      .setlist_error("kept")
      .playing(true)
      .position(10000)
      .latency_frames(2000)
      .start_frame(9000)
      .audible_start_ms(engine_whole_ms(st) + 5000)
      .transition_wait_until_ms(engine_whole_ms(st) + 5000);
  s.engine().cancel_setlist();
  // A cancel raises the generation too, so the number held by the old worker no longer matches.
  EXPECT_EQ(st.setlist.setlist_generation.load(), s.generation + 1);
  EXPECT_FALSE(st.setlist.setlist_active.load());
  EXPECT_EQ(st.setlist.setlist_index.load(), 4u) << "the entry that plays stays";
  EXPECT_EQ(st.setlist.setlist_error.read(), "kept");
  EXPECT_FALSE(st.setlist_plan_id_slot.load());
  EXPECT_FALSE(st.transport.playing.load()) << "the pending start is withdrawn";
  // The position returns to the start frame, giving up the 1000 frames already rendered beyond it.
  EXPECT_EQ(st.transport.position.load(), 9000u);
  EXPECT_EQ(st.transport.audible_start_ms.load(), 0u);
  EXPECT_EQ(st.setlist.transition_wait_until_ms.load(), 0u);

  // The first cancel cleared the audible start, so this time nothing is pending.
  audio::testing::arrange(st).playing(true).position(20000);
  const uint64_t transport = st.transport.transport_generation.load();
  s.engine().cancel_setlist();
  EXPECT_EQ(st.setlist.setlist_generation.load(), s.generation + 2);
  EXPECT_TRUE(st.transport.playing.load()) << "with no start pending the song plays on";
  // An unchanged transport generation shows that cancelling the list did not touch the playing
  // song.
  EXPECT_EQ(st.transport.transport_generation.load(), transport);
}

TEST(SetlistControl, GroupTransitionsEndOnlyForTheirPlan) {
  GroupSetlist s;
  EngineState& st = s.st();
  // The same pending start as in the cancel test, so that the refusals can be seen to leave it
  // alone.
  audio::testing::arrange(st).playing(true).position(10000).latency_frames(2000).start_frame(9000).audible_start_ms(
      engine_whole_ms(st) + 5000);
  // The plan and the generation are each wrong once while the other is right, so both must match.
  EXPECT_FALSE(s.engine().cancel_group_transitions(s.generation, "other"));
  EXPECT_FALSE(s.engine().cancel_group_transitions(s.generation + 1, "g"));
  EXPECT_TRUE(st.setlist.setlist_active.load()) << "a refusal changes nothing";
  EXPECT_TRUE(st.transport.playing.load());

  EXPECT_TRUE(s.engine().cancel_group_transitions(s.generation, "g"));
  EXPECT_FALSE(st.setlist.setlist_active.load());
  EXPECT_EQ(st.setlist.setlist_generation.load(), s.generation + 1);
  // Unlike a plain cancel, which keeps whatever error was there, this one stores a text of its
  // own.
  EXPECT_EQ(st.setlist.setlist_error.read(),
            "Автоматические переходы группы отменены из-за потери связи или отказа подготовки.");
  EXPECT_FALSE(st.transport.playing.load()) << "a start still ahead goes back to its start frame";
  EXPECT_EQ(st.transport.position.load(), 9000u);
}

// The stored text depends on whether a song is playing at the time of the error, and the given
// detail "x" is added at its end.
TEST(SetlistControl, ErrorsNameTheListTheyBelongTo) {
  struct Case {
    const char* name;
    bool playing;
    int generation_delta;
    std::optional<std::string> stored;
  };
  const Case cases[] = {
      {"playing", true, 0,
       "Следующая песня не подготовлена. Текущая продолжает играть; автоматический переход отменён. x"},
      {"stopped", false, 0, "Следующая песня не подготовлена. Автоматический запуск остановлен. x"},
      {"an old set list", true, -1, std::nullopt},
  };
  for (const Case& c : cases) {
    GroupSetlist s;
    // Set after the list has started, so the case decides the playing flag and not the start.
    audio::testing::arrange(s.st()).playing(c.playing);
    // A delta of -1 is converted to unsigned and wraps, which gives the generation just before
    // this one; the error is then dropped and the slot stays empty.
    s.engine().set_setlist_error(s.generation + c.generation_delta, "x");
    EXPECT_EQ(s.st().setlist.setlist_error.read(), c.stored) << c.name;
  }
}

}  // namespace
}  // namespace gw::audio::setlist
