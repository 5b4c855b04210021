/*
 * Tests the stem settings against a real engine state with a fixed set of three stems. Each case
 * builds a fresh fixture, makes one change, and then reads the published set, the plan slot and
 * the render counters. Together they pin down the clamping, the sharing of decoded audio, the
 * choice among duplicate entries, the order of the error checks and which plans outlive a change.
 */
#include "audio/engine/stem_mix.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "audio/testing/audio_test_support.h"
#include "audio/testing/engine_state_builder.h"

namespace gw::audio {
namespace {

// Three stems, two of them sharing the id "gtr", on a three-route output.
struct MixFixture {
  EngineState st{EngineSettings{.queue_capacity = 1024}};
  // The set as first installed, kept so that a test can compare the changed copy with it.
  std::shared_ptr<const LoadedStemSet> loaded;

  MixFixture() {
    testing::arrange(st).route_count(3).route_ids({"output-1", "output-2", "output-3"});
    auto stem = [](const char* id) {
      LoadedStem s = testing::index_stem(480);
      s.id = id;
      return s;
    };
    loaded = testing::stem_set({stem("gtr"), stem("bass"), stem("gtr")}, 48000);
    testing::arrange(st).stems(loaded);
  }
  // The reference stays good after the temporary pointer goes because the slot still holds the
  // set; fetch it again after a change.
  const LoadedStem& stem(size_t i) { return st.stems_slot.load()->stems.at(i); }
};

TEST(StemMix, SetStemClampsLikeALoadAndSharesTheDecodedAudio) {
  struct Case {
    double volume, offset_ms;
    float volume_stored;
    int64_t offset_stored;
  };
  // Two cases go past the limits on either side; the other two are ties, where 2.5 rounds to 3 and
  // -2.5 to -3, away from zero.
  const Case cases[] = {{3, 7000, 2.0f, 5000}, {-1, -7000, 0.0f, -5000}, {0.5, 2.5, 0.5f, 3}, {1, -2.5, 1.0f, -3}};
  for (const Case& c : cases) {
    MixFixture f;
    // A rate of 800 is set so that the carried rate checked below must have come from the mix in
    // force.
    testing::arrange(f.st).playback_rate_pm(800);
    ASSERT_TRUE(set_stem(f.st, "gtr", false, c.volume, c.offset_ms, "*").ok());
    for (size_t i : {0, 2}) {  // both stems of that id
      EXPECT_FALSE(f.stem(i).enabled);
      EXPECT_EQ(f.stem(i).volume, c.volume_stored) << c.volume;
      EXPECT_EQ(f.stem(i).offset_ms, c.offset_stored) << c.offset_ms;
      // "*" names all three routes: bits 0, 1 and 2 give 1 + 2 + 4 = 7.
      EXPECT_EQ(f.stem(i).route_mask, 7u);
      EXPECT_EQ(f.stem(i).pcm, f.loaded->stems[i].pcm) << "no audio is decoded or copied";
    }
    // The bass has another id, so it keeps its enabled state and its route.
    EXPECT_TRUE(f.stem(1).enabled);
    EXPECT_EQ(f.stem(1).route_mask, 1u);
    EXPECT_EQ(f.st.stems_slot.load()->sample_rate, 48000u);
    EXPECT_EQ(f.loaded->stems[0].volume, 1.0f) << "the old set is never changed in place";
    // The queued audio plays out before the change is heard.
    EXPECT_EQ(f.st.render.render_generation.load(), 1u);
    EXPECT_EQ(f.st.render.carry_generation.load(), 1u);
    EXPECT_EQ(f.st.render.carry_rate_pm.load(), 800u);
  }
}

TEST(StemMix, SetStemsFirstEntryForAnIdWins) {
  MixFixture f;
  // The entries are in another order than the stems, so settings matched by position instead of by
  // id would fail here.
  std::vector<AudioStemStateInput> entries = {
      {"bass", true, 0.25, 0, "output-2"},
      {"gtr", true, 1.5, 100, "output-3"},
      {"bass", false, 2.0, 0, "output-1"},  // only validated
  };
  ASSERT_TRUE(set_stems(f.st, entries).ok());
  EXPECT_EQ(f.stem(1).volume, 0.25f);
  // A route's bit follows its place in the id list: "output-2" is bit 1, mask 2, and "output-3" is
  // bit 2, mask 4.
  EXPECT_EQ(f.stem(1).route_mask, 2u);
  EXPECT_TRUE(f.stem(1).enabled);
  EXPECT_EQ(f.stem(0).route_mask, 4u);
  // The second "gtr" stem takes the same entry as the first.
  EXPECT_EQ(f.stem(2).offset_ms, 100);
}

TEST(StemMix, FailuresChangeNothing) {
  using Op = std::function<Result<void>(EngineState&)>;
  struct Case {
    const char* name;
    bool loaded;
    Op op;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"set_stem before a load", false, [](EngineState& st) { return set_stem(st, "gtr", true, 1, 0, "*"); },
       "no audio loaded"},
      {"set_stems before a load", false, [](EngineState& st) { return set_stems(st, {}); }, "no audio loaded"},
      {"unknown id", true, [](EngineState& st) { return set_stem(st, "keys", true, 1, 0, "*"); },
       "audio stem not found: keys"},
      {"unknown output", true, [](EngineState& st) { return set_stem(st, "gtr", true, 1, 0, "output-9"); },
       "unknown audio output id: output-9"},
      {"second entry's output", true,
       [](EngineState& st) {
         // The first entry is valid on its own; the failure of the second must keep it from being
         // applied.
         return set_stems(st, {{"gtr", false, 0, 0, "output-1"}, {"bass", true, 1, 0, "nowhere"}});
       },
       "unknown audio output id: nowhere"},
      {"ids before outputs", true,
       [](EngineState& st) {
         // The bad output comes first in the list, yet the unknown id of the second entry is the
         // error expected.
         return set_stems(st, {{"gtr", false, 0, 0, "nowhere"}, {"keys", true, 1, 0, "output-1"}});
       },
       "audio stem not found: keys"},
  };
  for (const Case& c : cases) {
    MixFixture f;
    if (!c.loaded) testing::arrange(f.st).stems(nullptr);
    const auto before = f.st.stems_slot.load();
    // This plan has no loop start, so a change that went through would drop it; finding it still
    // there shows that nothing was installed.
    testing::arrange(f.st).plan(std::make_shared<CompiledPerformancePlan>());
    Result<void> r = c.op(f.st);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error_text(), c.error) << c.name;
    // Compares pointers: even an identical copy of the set would count as a change.
    EXPECT_EQ(f.st.stems_slot.load(), before) << c.name;
    EXPECT_NE(f.st.plan_slot.load(), nullptr) << c.name;
    EXPECT_EQ(f.st.render.render_generation.load(), 0u) << c.name;
  }
}

TEST(StemMix, OnlyALoopOnlyPlanSurvivesAChange) {
  auto make_plan = [](std::optional<std::string> track, std::optional<double> loop_start, size_t blocks) {
    auto p = std::make_shared<CompiledPerformancePlan>();
    p->track_id = std::move(track);
    p->loop_start_seconds = loop_start;
    // All plans get a duration, so the last case differs from the first in its missing loop start
    // alone.
    p->duration_seconds = 30.0;
    p->blocks.resize(blocks);
    return p;
  };
  struct Case {
    const char* name;
    std::shared_ptr<CompiledPerformancePlan> plan;
    bool kept;
  };
  const Case cases[] = {
      {"loop only", make_plan(std::nullopt, 10.0, 0), true},
      {"with a track", make_plan("song", 10.0, 0), false},
      {"with blocks", make_plan(std::nullopt, 10.0, 1), false},
      {"end without loop", make_plan(std::nullopt, std::nullopt, 0), false},
  };
  for (const Case& c : cases) {
    MixFixture f;
    testing::arrange(f.st).plan(c.plan);
    ASSERT_TRUE(set_stems(f.st, {}).ok()) << c.name;  // an empty list still drops and re-renders
    // The slot is empty exactly when the plan was to be dropped.
    EXPECT_EQ(f.st.plan_slot.load() != nullptr, c.kept) << c.name;
    // The audio is rendered anew once, whether the plan was kept or not.
    EXPECT_EQ(f.st.render.render_generation.load(), 1u) << c.name;
  }
}

}  // namespace
}  // namespace gw::audio
