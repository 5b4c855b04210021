/*
 * Checks how a plan input is validated, compiled against the loaded stems and put into an engine
 * state, and how the renderer then plays it. Compiling and applying must give the same answer, and
 * a refused plan must leave the plan slot and the render generation as they were. The fixture runs
 * at 1000 frames per second, so one frame is one millisecond and positions read directly as times.
 * No device or render thread takes part: the tests set transport fields themselves, and the last
 * one calls the render passes by hand.
 */
#include "audio/engine/performance_plan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "audio/engine/render.h"
#include "audio/engine/transport.h"
#include "audio/testing/audio_test_support.h"
#include "audio/testing/engine_state_builder.h"

namespace gw::audio {
namespace {

// Comparisons with NaN are false, so a range check that only asks whether a value is too small or
// too large would let it through.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The defaults give an enabled stem at unity gain on the first route, which compiles to route mask
// 1.
AudioStemStateInput stem_state(std::string id, bool enabled = true, double volume = 1.0, double offset_ms = 0.0,
                               std::string output = "output-1") {
  return {std::move(id), enabled, volume, offset_ms, std::move(output)};
}

// The default grid lies inside the accepted limits, so a case that changes one field is refused
// for that field alone.
PerformanceBlockInput block(double seconds, std::vector<AudioStemStateInput> stems = {}, double bpm = 120,
                            uint32_t beats = 4, double phase = 0) {
  return {seconds, {bpm, beats, phase}, std::move(stems)};
}

// Takes the stem by value: the id has to be set before the stem goes into the shared set, which is
// const from then on.
LoadedStem named(LoadedStem stem, std::string id) {
  stem.id = std::move(id);
  return stem;
}

// "gtr" and "bass" loaded on a two-route output.
struct PlanFixture {
  std::shared_ptr<EngineState> st;
  std::shared_ptr<const LoadedStemSet> loaded;

  explicit PlanFixture(size_t queue_capacity = 1024)
      : st(std::make_shared<EngineState>(EngineSettings{.queue_capacity = queue_capacity})) {
    // The route ids come in bit order: "output-1" is bit 0 of a route mask and "output-2" is bit
    // 1.
    testing::arrange(*st).sample_rate(1000).route_count(2).route_ids({"output-1", "output-2"});
    LoadedStem bass = named(testing::index_stem(30000), "bass");
    // Volume and offset differ from the defaults of stem_state, so a test can tell a stem that
    // kept its loaded state from one that was given a default state.
    bass.volume = 0.7f;
    bass.offset_ms = 12;
    // The order matters: compiled blocks keep it, so "gtr" is index 0 and "bass" index 1 in the
    // expectations below. 30000 frames are 30 s, longer than the 20 s plan.
    loaded = testing::stem_set({named(testing::index_stem(30000), "gtr"), bass}, 1000);
    testing::arrange(*st).stems(loaded);
  }
};

// A valid plan: two blocks over a looping song.
PerformancePlanInput good_plan() {
  PerformancePlanInput p;
  p.trackId = "song";
  p.durationSeconds = 20;
  // With a loop start set, the duration is also the loop end, so this plan repeats 10 s to 20 s.
  p.loopStartSeconds = 10;
  p.blocks = {block(0, {stem_state("gtr")}), block(5, {stem_state("bass", false)})};
  return p;
}

TEST(PerformancePlan, ValidationRefusesWithTheFirstFailingCheck) {
  using Change = std::function<void(PerformancePlanInput&)>;
  struct Case {
    const char* what;
    Change change;
    std::string error;  // empty: accepted
  };
  // Rows pair a limit with a value just past it, such as 256 and 257 bytes, 512 and 513 blocks or
  // 2000 and 2000.5 bpm. A shifted limit or a swapped strict comparison then fails a row.
  const Case cases[] = {
      {"valid", [](auto&) {}, ""},
      {"empty track id", [](auto& p) { p.trackId = ""; }, "invalid performance track id"},
      {"257-byte track id", [](auto& p) { p.trackId = std::string(257, 'x'); }, "invalid performance track id"},
      {"256-byte track id", [](auto& p) { p.trackId = std::string(256, 'x'); }, ""},
      {"no track id", [](auto& p) { p.trackId.reset(); }, ""},
      {"track id before block count",
       [](auto& p) {
         // Both the id and the block count are wrong here; the message shows which check runs
         // first.
         p.trackId = "";
         p.blocks.assign(513, block(0));
       },
       "invalid performance track id"},
      {"513 blocks",
       [](auto& p) {
         p.blocks.clear();
         // The times rise by a second each, so the order of the blocks is valid and only their
         // number is at fault.
         for (int i = 0; i < 513; ++i) p.blocks.push_back(block(i));
       },
       "too many performance blocks"},
      {"512 blocks",
       [](auto& p) {
         p.blocks.clear();
         // The last block starts at 255.5 s, far past the 20 s duration: block times are not
         // bounded by the end of the plan.
         for (int i = 0; i < 512; ++i) p.blocks.push_back(block(i * 0.5));
       },
       ""},
      {"no blocks", [](auto& p) { p.blocks.clear(); }, ""},
      {"duration 0", [](auto& p) { p.durationSeconds = 0; }, "invalid performance duration"},
      {"duration NaN", [](auto& p) { p.durationSeconds = kNaN; }, "invalid performance duration"},
      {"duration above a day", [](auto& p) { p.durationSeconds = 86400.5; }, "invalid performance duration"},
      {"duration of a day", [](auto& p) { p.durationSeconds = 86400; }, ""},
      {"loop 1 ms long",
       [](auto& p) {
         // 10.001 - 10 leaves a loop of a single frame at this rate. It does end after it starts,
         // so this row tests the minimum length and not the order.
         p.loopStartSeconds = 10;
         p.durationSeconds = 10.001;
       },
       "invalid performance loop"},
      {"loop without end", [](auto& p) { p.durationSeconds.reset(); }, "invalid performance loop"},
      {"loop past the end", [](auto& p) { p.loopStartSeconds = 25; }, "invalid performance loop"},
      {"loop start negative", [](auto& p) { p.loopStartSeconds = -1; }, "invalid performance loop"},
      {"loop start infinite", [](auto& p) { p.loopStartSeconds = kInf; }, "invalid performance loop"},
      {"loop start -0", [](auto& p) { p.loopStartSeconds = -0.0; }, ""},
      {"end without loop", [](auto& p) { p.loopStartSeconds.reset(); }, ""},
      {"blocks at the same time", [](auto& p) { p.blocks[1].seconds = 0; }, "invalid performance block"},
      {"blocks out of order", [](auto& p) { p.blocks[0].seconds = 6; }, "invalid performance block"},
      {"block time NaN", [](auto& p) { p.blocks[1].seconds = kNaN; }, "invalid performance block"},
      {"block past a day", [](auto& p) { p.blocks[1].seconds = 86400.5; }, "invalid performance block"},
      {"bpm 2000.5", [](auto& p) { p.blocks[0].grid.bpm = 2000.5; }, "invalid performance block"},
      {"bpm 2000", [](auto& p) { p.blocks[0].grid.bpm = 2000; }, ""},
      {"bpm 0.5", [](auto& p) { p.blocks[0].grid.bpm = 0.5; }, "invalid performance block"},
      {"0 beats", [](auto& p) { p.blocks[0].grid.beats = 0; }, "invalid performance block"},
      {"65 beats", [](auto& p) { p.blocks[0].grid.beats = 65; }, "invalid performance block"},
      {"negative phase", [](auto& p) { p.blocks[0].grid.phaseSeconds = -0.1; }, "invalid performance block"},
      {"phase without bound", [](auto& p) { p.blocks[0].grid.phaseSeconds = 100000; }, ""},
      {"129 stems", [](auto& p) { p.blocks[0].stems.assign(129, stem_state("gtr")); }, "invalid performance block"},
      {"volume infinite", [](auto& p) { p.blocks[0].stems[0].volume = kInf; }, "invalid performance stem"},
      {"offset NaN", [](auto& p) { p.blocks[0].stems[0].offsetMs = kNaN; }, "invalid performance stem"},
      {"same stem twice in a block", [](auto& p) { p.blocks[0].stems.push_back(stem_state("gtr", false)); },
       "invalid performance stem"},
      {"same stem in two blocks", [](auto& p) { p.blocks[1].stems.push_back(stem_state("gtr", false)); }, ""},
      {"unknown output", [](auto& p) { p.blocks[1].stems[0].outputId = "output-9"; },
       "unknown audio output id: output-9"},
      {"every output", [](auto& p) { p.blocks[1].stems[0].outputId = "*"; }, ""},
      {"unloaded stem", [](auto& p) { p.blocks[1].stems.push_back(stem_state("keys")); },
       "performance plan references an unloaded stem"},
  };
  for (const Case& c : cases) {
    // A new state for each row: an accepted plan stays in the slot, and the null check of a later
    // refused row would find it.
    PlanFixture f;
    PerformancePlanInput p = good_plan();
    c.change(p);
    auto compiled = compile_performance_plan(*f.st, p);
    EXPECT_EQ(compiled.ok() ? "" : compiled.error_text(), c.error) << c.what;
    // An application that fails changes nothing.
    const uint64_t generation = f.st->render.render_generation.load();
    auto applied = apply_performance_plan(*f.st, p);
    EXPECT_EQ(applied.ok() ? "" : applied.error_text(), c.error) << c.what;
    if (!c.error.empty()) {
      EXPECT_EQ(f.st->plan_slot.load(), nullptr) << c.what;
      // A moved generation makes the renderer rebuild its lanes at its next pass, so a refused
      // plan would still disturb the sound.
      EXPECT_EQ(f.st->render.render_generation.load(), generation) << c.what;
    }
  }
}

TEST(PerformancePlan, RouteLockFailureAndMissingStemsAreToldApart) {
  PlanFixture f;
  testing::arrange(*f.st).poison_route_ids();
  EXPECT_EQ(compile_performance_plan(*f.st, good_plan()).error_text(), "audio output route lock is poisoned");

  // Without loaded stems the stem ids are not checked and the blocks carry no stems.
  EngineState bare(EngineSettings{.queue_capacity = 1024});
  // This plan would be refused with stems loaded, since "keys" is in no set.
  PerformancePlanInput p = good_plan();
  p.blocks[1].stems.push_back(stem_state("keys"));
  auto compiled = compile_performance_plan(bare, p);
  ASSERT_TRUE(compiled.ok()) << compiled.error_text();
  ASSERT_EQ(compiled->blocks.size(), 2u);
  // An absent set differs from an empty one: render_lane falls back to the song's own stems when a
  // block has none.
  EXPECT_FALSE(compiled->blocks[0].stems.has_value());
  EXPECT_FALSE(compiled->blocks[1].stems.has_value());
}

TEST(PerformancePlan, EachBlockCarriesEveryLoadedStemInItsState) {
  PlanFixture f;
  PerformancePlanInput p = good_plan();
  // The second block names "bass" before "gtr" and uses values out of range. Volume 3.0 becomes
  // 2.0 and -1.0 becomes 0, offset -7000 ms becomes -5000, and 2.5 ms rounds away from zero to 3.
  // Output "*" sets both route bits, giving mask 3, while "output-2" alone gives 2.
  p.blocks = {block(0, {stem_state("gtr", false)}, 90, 3, 0.25),
              block(5, {stem_state("bass", true, 3.0, 2.5, "*"), stem_state("gtr", true, -1.0, -7000, "output-2")}),
              block(8)};
  auto compiled = compile_performance_plan(*f.st, p);
  ASSERT_TRUE(compiled.ok()) << compiled.error_text();
  EXPECT_EQ(compiled->track_id, "song");
  EXPECT_EQ(compiled->duration_seconds, 20.0);
  EXPECT_EQ(compiled->loop_start_seconds, 10.0);
  ASSERT_EQ(compiled->blocks.size(), 3u);
  const CompiledPlanBlock& first = compiled->blocks[0];
  EXPECT_EQ(first.bpm, 90.0);
  EXPECT_EQ(first.beats, 3u);
  EXPECT_EQ(first.phase_seconds, 0.25);

  struct Expect {
    size_t block, stem;
    const char* id;
    bool enabled;
    float volume;
    int64_t offset_ms;
    uint64_t mask;
  };
  // Rows read block, stem index, id, enabled, volume, offset and mask, with stems in loaded order
  // and not in the order the block names them.
  const Expect expect[] = {
      {0, 0, "gtr", false, 1.0f, 0, 1},    {0, 1, "bass", true, 0.7f, 12, 1},  // unnamed: as loaded
      {1, 0, "gtr", true, 0.0f, -5000, 2}, {1, 1, "bass", true, 2.0f, 3, 3},   // clamped and rounded
      {2, 0, "gtr", true, 1.0f, 0, 1},     {2, 1, "bass", true, 0.7f, 12, 1},  // a bare block keeps the loaded states
  };
  for (const Expect& e : expect) {
    const auto label = std::to_string(e.block) + "/" + e.id;
    ASSERT_TRUE(compiled->blocks[e.block].stems.has_value()) << label;
    const LoadedStemSet& set = *compiled->blocks[e.block].stems;
    ASSERT_EQ(set.stems.size(), 2u);
    // render_stems takes its resampling ratio from the set it is given, so a block's set needs the
    // loaded rate as well.
    EXPECT_EQ(set.sample_rate, 1000u);
    const LoadedStem& s = set.stems[e.stem];
    EXPECT_EQ(s.id, e.id) << label;
    EXPECT_EQ(s.enabled, e.enabled) << label;
    EXPECT_EQ(s.volume, e.volume) << label;
    EXPECT_EQ(s.offset_ms, e.offset_ms) << label;
    EXPECT_EQ(s.route_mask, e.mask) << label;
    EXPECT_EQ(s.pcm, f.loaded->stems[e.stem].pcm) << label << ": the audio is shared, not copied";
  }
}

TEST(PerformancePlan, SetListTakesOnlyAPlanForItsOwnTrack) {
  PlanFixture f;
  // Goes in before the set list becomes active, so that "song" is the track later plans are held
  // against.
  ASSERT_TRUE(apply_performance_plan(*f.st, good_plan()).ok());
  testing::arrange(*f.st).setlist_active(true);

  PerformancePlanInput other = good_plan();
  other.trackId = "other";
  other.durationSeconds = -1;  // refused for its track before it is validated
  EXPECT_EQ(apply_performance_plan(*f.st, other).error_text(), "performance plan superseded by native transition");
  PerformancePlanInput none = good_plan();
  // A missing id passes validation elsewhere, but with a set list active it cannot show which
  // track the plan belongs to.
  none.trackId.reset();
  EXPECT_EQ(apply_performance_plan(*f.st, none).error_text(), "performance plan superseded by native transition");

  PerformancePlanInput same = good_plan();
  // One block fewer than the plan in place, so the block count below proves that the new plan
  // replaced it.
  same.blocks.pop_back();
  ASSERT_TRUE(apply_performance_plan(*f.st, same).ok());
  EXPECT_EQ(f.st->plan_slot.load()->blocks.size(), 1u);
}

TEST(PerformancePlan, OnlyALoopChangeRebasesAndDropsTheQueuedAudio) {
  using Opt = std::optional<double>;
  struct Case {
    const char* what;
    bool current;  // a plan is in place
    // An empty loop start means no loop; the end then only says where the song stops.
    Opt end, loop, next_end, next_loop;
    bool changed;
  };
  const Case cases[] = {
      {"no plan to no loop", false, {}, {}, 30.0, {}, false},
      {"no plan to a loop", false, {}, {}, 20.0, 10.0, true},
      {"same loop", true, 20.0, 10.0, 20.0, 10.0, false},
      {"loop start moved", true, 20.0, 10.0, 20.0, 11.0, true},
      {"loop end moved", true, 20.0, 10.0, 21.0, 10.0, true},
      {"loop off", true, 20.0, 10.0, 20.0, {}, true},
      {"only the end of a plan without loop", true, 20.0, {}, 25.0, {}, false},
      {"end dropped without loop", true, 20.0, {}, {}, {}, false},
  };
  for (const Case& c : cases) {
    // Only the two loop fields are filled in, since the decision must not depend on blocks or
    // track id.
    CompiledPerformancePlan next;
    next.duration_seconds = c.next_end;
    next.loop_start_seconds = c.next_loop;
    CompiledPerformancePlan current;
    current.duration_seconds = c.end;
    current.loop_start_seconds = c.loop;
    EXPECT_EQ(loop_changed(c.current ? &current : nullptr, next), c.changed) << c.what;
  }

  // Position 25 s of a loop 10..20 is heard at 15 s; turning the loop off keeps 15 s.
  PlanFixture f;
  ASSERT_TRUE(apply_performance_plan(*f.st, good_plan()).ok());
  // 25000 frames less 500 of latency put the audible point at 24500. The start fields get nonzero
  // values so that a reset to 0 can be seen.
  testing::arrange(*f.st).position(25000).latency_frames(500).start_frame(24000).audible_start_ms(99);
  const TransportFields& t = f.st->transport;
  // Read after the first application, which itself brought in a loop and so counted as a change.
  // The checks below then measure only what follows.
  const uint64_t resync = t.timeline_resync_counter.load(), config = t.config_counter.load();

  ASSERT_TRUE(apply_performance_plan(*f.st, good_plan()).ok());  // the same loop again
  EXPECT_EQ(t.position.load(), 25000u);
  EXPECT_EQ(t.latency_frames.load(), 500u);
  EXPECT_EQ(t.timeline_resync_counter.load(), resync);
  // Equal generations make Renderer::rebuild carry on: the queued frames keep playing until enough
  // new ones are ready to replace them.
  EXPECT_EQ(f.st->render.carry_generation.load(), f.st->render.render_generation.load()) << "queued audio kept";

  PerformancePlanInput off = good_plan();
  off.loopStartSeconds.reset();
  ASSERT_TRUE(apply_performance_plan(*f.st, off).ok());
  EXPECT_EQ(t.position.load(), 14500u);  // 24.5 s audible, folded to 14.5 s
  EXPECT_EQ(t.latency_frames.load(), 0u);
  EXPECT_EQ(t.start_frame.load(), 0u);
  EXPECT_EQ(t.audible_start_ms.load(), 0u);
  EXPECT_EQ(t.timeline_resync_counter.load(), resync + 1);
  EXPECT_EQ(t.config_counter.load(), config + 1);
  // This value matches no generation in use, so the renderer's next rebuild starts without a
  // carry.
  EXPECT_EQ(f.st->render.carry_generation.load(), ~uint64_t{0}) << "queued audio dropped";
  EXPECT_FALSE(f.st->plan_slot.load()->loops());
}

TEST(PerformancePlan, RebaseScalesSongTimeByTheRate) {
  PlanFixture f;
  // Positions count output frames, so 4000 / 1000 * 0.5 gives 2 s of song. Going from no plan to a
  // loop forces the rebase, and 2 s lies before the loop end, so nothing is folded. Leaving the
  // rate out of one direction would give 2000 or 8000.
  testing::arrange(*f.st).playback_rate_pm(500).position(4000);  // 2 s of song time at half speed
  ASSERT_TRUE(apply_performance_plan(*f.st, good_plan()).ok());
  EXPECT_EQ(f.st->transport.position.load(), 4000u);
  EXPECT_DOUBLE_EQ(playback_position_seconds(*f.st), 2.0);
}

// The applied plan as the render thread plays it: the loop repeats frame for frame and each block's stem
// states begin at the block's first frame.
TEST(PerformancePlan, RenderedLoopIsSampleExactAndBlocksSwitchAtTheirFrame) {
  // The queue needs room for a whole chunk: push counts each staged frame as output but writes
  // only those that fit, so a short queue would lose frames and shift the rest.
  PlanFixture f(16384);
  PerformancePlanInput p;
  p.durationSeconds = 2.0;
  p.loopStartSeconds = 1.0;
  // "gtr" is not named in the first block and plays as loaded, at full volume. At 1.5 s both stems
  // go off, inside the loop, so each repeat has to switch back on at 1.0 s.
  p.blocks = {block(0, {stem_state("bass", false)}), block(1.5, {stem_state("gtr", false), stem_state("bass", false)})};
  ASSERT_TRUE(apply_performance_plan(*f.st, p).ok());

  Renderer renderer(f.st);
  std::vector<FrameQueueItem> out;
  // 5000 frames cover the first 2000 and three full repeats of 1000, so an error that adds up from
  // one repeat to the next would show.
  while (out.size() < 5000) {
    renderer.run_pass();
    // Draining after each pass is what keeps this loop going: with the queue at its fill level
    // run_pass returns without rendering.
    for (const FrameQueueItem& item : testing::drain(f.st->route_queues[0])) out.push_back(item);
  }
  // gtr alone (frame i holds i) until 1.5 s, silence from there to the loop end, then from 1.0 s again.
  for (size_t i = 0; i < 5000; ++i) {
    // Output frame 3200 maps to 1000 + 1200 % 1000 = 1200 and is heard; frame 4700 maps to 1000 +
    // 2700 % 1000 = 1700 and is silent.
    const size_t song = i < 2000 ? i : 1000 + (i - 2000) % 1000;
    const float expected = song < 1500 ? static_cast<float>(song) : 0.0f;
    // Exact equality holds because stem and output rates match, so samples are read without
    // interpolation, and a float stores whole numbers of this size exactly.
    ASSERT_EQ(out[i].left, expected) << "output frame " << i;
  }
}

}  // namespace
}  // namespace gw::audio
