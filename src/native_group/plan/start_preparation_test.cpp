/*
 * Covers the path from a group transport to a stamped set list in three steps: which input is
 * refused and with which text, where the projection puts the group at a given instant, and what
 * the prepared songs then carry. Plans, songs and transports come from shared fixtures, and each
 * case changes a copy. Expected times in the tables are native milliseconds; prepared results are
 * on the engine clock, so the offset is added before comparing. NaN stands for a song without a
 * start instant.
 */
#include "native_group/plan/start_preparation.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "native_group/plan/group_plan_fixtures.h"

namespace gw::native_group_plan {
namespace {

using json::Value;
using native_group::GroupQueuePlan;
using namespace testing;

// Not zero, so that a result left in native time fails: native 13000 must come out as 12500.
constexpr double kOffset = -500;  // engine clock minus native time

// Gives success an empty text, which lets accepted input sit in the same table as refusals.
std::string error_of(const Result<PreparedGroupStart>& r) { return r.ok() ? "" : r.error_text(); }

// The "executeAtMs" of each prepared song, NaN where none is set.
std::vector<double> stamps(const PreparedGroupStart& p) {
  std::vector<double> out;
  for (const auto& s : p.prepared_songs)
    out.push_back(s.contains("executeAtMs") ? s["executeAtMs"].get<double>() : NAN);
  return out;
}

// The size assertion leaves only this helper, and it has to come before the indexing below.
void expect_stamps(const PreparedGroupStart& p, const std::vector<double>& want, const std::string& name) {
  const auto got = stamps(p);
  ASSERT_EQ(got.size(), want.size()) << name;
  for (std::size_t i = 0; i < want.size(); ++i) {
    // NaN equals nothing, itself included, so a missing stamp needs its own test instead of a
    // comparison.
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << name << " song " << i << " has " << got[i];
    } else {
      EXPECT_DOUBLE_EQ(got[i], want[i]) << name << " song " << i;
    }
  }
}

// Refusals are listed roughly in the order the function makes them. Several kinds of bad input
// share the text "invalid group transport", so for those only the refusal is pinned, not the check
// behind it.
TEST(PrepareGroupPlan, RefusesInTheOrderOfItsChecks) {
  const GroupQueuePlan plan = make_plan({entry("a", 200, 0, 1.25), entry("b")}, std::nullopt);
  const GroupQueuePlan autoplan = make_plan({entry("a"), entry("b"), entry("c"), entry("d")}, true);
  // Its loop start of 20 is needed for the overflow case: only a looping entry goes through the
  // remainder that turns an infinite position into NaN.
  const GroupQueuePlan looping = make_plan({entry("a", 100, 0, 1, 0, 20)}, false);
  // Builds a playing transport at 20 s into entry i as of 10000, then lets the case damage it. An
  // omitted change is an empty function, which must be tested before the call.
  auto transport = [](const GroupQueuePlan& p, std::uint64_t i, std::function<void(Value&)> f = {}) {
    Value t = transport_on(p, i, 20, true, 10000);
    if (f) f(t);
    return t;
  };
  struct Case {
    std::string name;
    // A reference, so the plans have to be declared before the table and live as long as it does.
    const GroupQueuePlan& plan;
    std::vector<Value> songs;
    Value transport;
    double now = 13000;
    double offset = kOffset;
    std::string want;
  };
  // An index of 0.0 is refused although it equals 0, because it is a float, while an integer rate
  // of 1 is accepted. With a start of -1.7e308 and a now of 1.7e308, the difference overflows to
  // infinity and the loop position becomes NaN. In the other extreme case the projection itself is
  // finite, but adding the offset to now overflows. A position equal to the duration is no error:
  // the entry has simply run out.
  const Case cases[] = {
      {"songs do not fit", plan, songs_for(plan, 0, 2), transport(plan, 0), 13000, kOffset,
       "invalid group resource plan"},
      {"no songs", plan, {}, transport(plan, 0), 13000, kOffset, "empty resource plan"},
      {"transport queue breaks differently", plan, songs_for(plan, 0, 1),
       transport(plan, 0, [](Value& t) { t["queue"]["entries"][1]["breakAfterSec"] = 1; }), 13000, kOffset,
       "a changed group plan requires preparation"},
      {"transport queue loops where the plan does not", plan, songs_for(plan, 0, 1),
       transport(plan, 0, [](Value& t) { t["queue"]["entries"][0]["loopStartSeconds"] = 0; }), 13000, kOffset,
       "a changed group plan requires preparation"},
      {"transport without a queue", plan, songs_for(plan, 0, 1), transport(plan, 0, [](Value& t) { t.erase("queue"); }),
       13000, kOffset, "a changed group plan requires preparation"},
      {"entry index 0.0", plan, songs_for(plan, 0, 1), transport(plan, 0, [](Value& t) { t["entryIndex"] = 0.0; }),
       13000, kOffset, "missing entry"},
      {"position as text", plan, songs_for(plan, 0, 1), transport(plan, 0, [](Value& t) { t["position"] = "20"; }),
       13000, kOffset, "missing position"},
      {"no rate", plan, songs_for(plan, 0, 1), transport(plan, 0, [](Value& t) { t.erase("rate"); }), 13000, kOffset,
       "missing rate"},
      {"playing as text", plan, songs_for(plan, 0, 1), transport(plan, 0, [](Value& t) { t["playing"] = "true"; }),
       13000, kOffset, "missing transport state"},
      {"no executeAt", plan, songs_for(plan, 0, 1), transport(plan, 0, [](Value& t) { t["executeAt"] = nullptr; }),
       13000, kOffset, "missing deadline"},
      {"negative position", plan, songs_for(plan, 0, 1), transport(plan, 0, [](Value& t) { t["position"] = -0.5; }),
       13000, kOffset, "invalid group transport"},
      {"offset not finite", plan, songs_for(plan, 0, 1), transport(plan, 0), 13000, HUGE_VAL,
       "invalid group transport"},
      {"now not finite", plan, songs_for(plan, 0, 1), transport(plan, 0), NAN, kOffset, "invalid group transport"},
      {"rate 1.25 against 1.2499", plan, songs_for(plan, 0, 1),
       transport(plan, 0, [](Value& t) { t["rate"] = 1.2499; }), 13000, kOffset, "invalid group transport"},
      {"other track", plan, songs_for(plan, 0, 1), transport(plan, 0, [](Value& t) { t["trackId"] = "b"; }), 13000,
       kOffset, "invalid group transport"},
      {"position past the duration", plan, songs_for(plan, 0, 1),
       transport(plan, 0, [](Value& t) { t["position"] = 200.5; }), 13000, kOffset, "invalid group transport"},
      {"entry past the queue", plan, songs_for(plan, 0, 1), transport(plan, 0, [](Value& t) { t["entryIndex"] = 2; }),
       13000, kOffset, "invalid group transport"},
      {"manual: song for another entry", plan, songs_for(plan, 1, 1), transport(plan, 0), 13000, kOffset,
       "this manual entry has not been prepared"},
      {"auto: songs start after the current entry", autoplan, songs_for(autoplan, 3, 1),
       transport(autoplan, 2, [](Value& t) { t["position"] = 0; }), 13000, kOffset,
       "this earlier entry has not been prepared"},
      {"looping entry reached from an instant too far back", looping, songs_for(looping, 0, 1),
       transport_on(looping, 0, 0, true, -1.7e308), 1.7e308, kOffset, "invalid group transport"},
      {"start instant beyond the float range", plan, songs_for(plan, 0, 1), transport(plan, 0), 1.7e308, 1.7e308,
       "invalid group transport"},
      {"position equal to the duration is accepted", plan, songs_for(plan, 0, 1),
       transport(plan, 0, [](Value& t) { t["position"] = 200; }), 13000, kOffset, ""},
      {"integer rate 1 for an entry rate of 1.0", autoplan, songs_for(autoplan, 0, 4),
       transport(autoplan, 0, [](Value& t) { t["rate"] = 1; }), 13000, kOffset, ""},
  };
  for (const auto& c : cases) {
    // The plan is passed as JSON and read again inside, so the cases go through the same parsing
    // as real input.
    EXPECT_EQ(error_of(prepare_group_plan(to_json(c.plan), c.songs, c.transport, c.now, c.offset)), c.want) << c.name;
  }
}

// Calls the projection directly, with no songs and no clock offset, so the expected instants are
// plain native time.
TEST(ProjectToNow, WhereTheGroupStands) {
  struct Case {
    std::string name;
    GroupQueuePlan plan;
    std::uint64_t entry;
    double position;
    bool playing;
    double execute_at;
    double now;
    GroupPosition want;
  };
  // A rate other than 1 shows that elapsed time is scaled: 3 s at rate 1.5 moves the position from
  // 20 to 24.5.
  const GroupQueuePlan manual = make_plan({entry("a", 200, 0, 1.5)}, std::nullopt);
  // Started at 0, entry 0 ends at 60000 and its break runs to 65000. At 62000 the answer is
  // already entry 1, at position 0, with an instant still ahead. Entry 1 ends at 165000, so by
  // 500000 the queue has run out.
  const GroupQueuePlan two = make_plan({entry("a", 60, 0, 1, 5), entry("b", 100, 0, 1, 0)}, true);
  const GroupQueuePlan looping = make_plan({entry("a", 100, 0, 1, 0, 20)}, std::nullopt);
  // Entry 2 can never be reached from before the loop, because entry 1 does not end by itself.
  const GroupQueuePlan loop_in_set = make_plan({entry("a", 60), entry("b", 100, 0, 1, 0, 20), entry("c", 50)}, true);
  // Entry 0 lasts the default 180 s with no break, so entry 1 starts at 180000 from 10 s. By
  // 190000 it has played 10 s at rate 2 and stands at 30.
  const GroupQueuePlan rate2 = make_plan({entry("a"), entry("b", 100, 10, 2, 4)}, true);
  // Boundaries count as passed: an entry that ends exactly now has run out, and a next entry due
  // exactly now is playing. With a loop start of 0, 1234.5 s of playback wrap to 34.5 of 100. A
  // stopped transport keeps its old instant of 10000 instead of moving to now.
  const Case cases[] = {
      // ends at 10000 + (200 - 20) / 1.5 s = 130000
      {"manual, on its way", manual, 0, 20, true, 10000, 13000, {0, 24.5, 13000, true}},
      {"manual, not started yet", manual, 0, 20, true, 20000, 13000, {0, 20, 20000, true}},
      {"manual, ran out", manual, 0, 20, true, 10000, 200000, {0, 200, 200000, false}},
      {"manual, ends exactly now", manual, 0, 20, true, 10000, 130000, {0, 200, 130000, false}},
      {"not playing", manual, 0, 20, false, 10000, 200000, {0, 20, 10000, false}},
      {"auto, in the break", two, 0, 0, true, 0, 62000, {1, 0, 65000, true}},
      {"auto, next entry starts exactly now", two, 0, 0, true, 0, 65000, {1, 0, 65000, true}},
      {"auto, first entry still playing", two, 0, 0, true, 0, 30000, {0, 30, 30000, true}},
      {"auto, queue ran out", two, 0, 0, true, 0, 500000, {1, 100, 500000, false}},
      {"auto, later entry at its own rate", rate2, 0, 0, true, 0, 190000, {1, 30, 190000, true}},
      // 90 + 30 = 120 s wraps to 20 + remainder(20, 80)
      {"loop wraps", looping, 0, 90, true, 0, 30000, {0, 40, 30000, true}},
      {"loop not reached", looping, 0, 90, true, 0, 5000, {0, 95, 5000, true}},
      {"loop start of 0 wraps many times",
       make_plan({entry("a", 100, 0, 1, 0, 0)}, false),
       0,
       0,
       true,
       0,
       1234500,
       {0, 34.5, 1234500, true}},
      // entry 1 starts at 60 s and has played 940 s by now: 20 + remainder(840, 80) = 60
      {"auto walk stops at a loop", loop_in_set, 0, 0, true, 0, 1000000, {1, 60, 1000000, true}},
  };
  for (const auto& c : cases) {
    const GroupPosition got = project_to_now(c.plan, c.entry, c.position, c.execute_at, c.playing, c.now);
    EXPECT_EQ(got.entry, c.want.entry) << c.name;
    // Compared with a few units of rounding tolerance, since positions come from divisions and
    // remainders.
    EXPECT_DOUBLE_EQ(got.position_seconds, c.want.position_seconds) << c.name;
    EXPECT_DOUBLE_EQ(got.reached_at_ms, c.want.reached_at_ms) << c.name;
    EXPECT_EQ(got.playing, c.want.playing) << c.name;
  }
}

// Ties the projection to the output: the first prepared song is the one for the entry the group
// has reached, and later stamps follow from the durations, rates and breaks in between.
TEST(PrepareGroupPlan, StampsSongsFromTheProjectedEntry) {
  struct Case {
    std::string name;
    GroupQueuePlan plan;
    // May lie before the entry the group has reached; songs in between are expected to be dropped
    // from the result.
    std::uint64_t first_song;
    std::uint64_t entry;
    double position;
    bool playing;
    double execute_at;
    double now;
    std::uint64_t current;
    double start_at;             // native ms
    std::vector<double> stamps;  // native ms, NaN for none
  };
  const double none = NAN;
  const GroupQueuePlan manual = make_plan({entry("a", 200, 0, 1.25)}, std::nullopt);
  const GroupQueuePlan two = make_plan({entry("a", 60, 0, 1, 5), entry("b", 100, 0, 1, 0)}, true);
  const GroupQueuePlan loop_in_set = make_plan({entry("a", 60), entry("b", 100, 0, 1, 0, 20), entry("c", 50)}, true);
  // Entry 1 takes the default 180 s, so at 190000 entry 2 has run 10 s from its start of 10 at
  // rate 1.25, which gives the 22.5 s used below.
  const GroupQueuePlan five =
      make_plan({entry("a"), entry("b"), entry("c", 100, 10, 1.25, 4), entry("d", 50), entry("e")}, true);
  // The length of the stamp list is also the expected number of songs. A stopped or finished group
  // still returns its current song, without a stamp. After a looping entry there is no stamp
  // either, because no end can be computed.
  const Case cases[] = {
      {"manual, playing", manual, 0, 0, 20, true, 10000, 13000, 0, 13000, {13000}},
      {"manual, ran out", manual, 0, 0, 20, true, 10000, 500000, 0, 500000, {none}},
      {"not playing", manual, 0, 0, 20, false, 10000, 13000, 0, 10000, {none}},
      {"auto, in the break", two, 0, 0, 0, true, 0, 62000, 1, 65000, {65000}},
      {"auto, first entry playing", two, 0, 0, 0, true, 0, 30000, 0, 30000, {30000, 65000}},
      {"auto, queue ran out", two, 0, 0, 0, true, 0, 500000, 1, 500000, {none}},
      {"song after a looping entry", loop_in_set, 0, 0, 0, true, 0, 1000000, 1, 1000000, {1000000, none}},
      // songs for entries 1 to 4 while the group stands on entry 2 at 22.5 s of 100 at rate 1.25:
      // it ends in 62 s, then a 4 s break, then entry 3 lasts 50 s
      {"auto, songs from entry 1, group on entry 2",
       five,
       1,
       1,
       0,
       true,
       0,
       190000,
       2,
       190000,
       {190000, 256000, 306000}},
  };
  for (const auto& c : cases) {
    const Value t = transport_on(c.plan, c.entry, c.position, c.playing, c.execute_at);
    // An automatic plan accepts songs only if they run to its last entry, a manual plan only a
    // single one.
    const std::uint64_t count = c.plan.auto_advances() ? c.plan.entries.size() - c.first_song : 1;
    auto r = prepare_group_plan(to_json(c.plan), songs_for(c.plan, c.first_song, count), t, c.now, kOffset);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error_text();
    EXPECT_EQ(r->current_entry, c.current) << c.name;
    // Set for stopped groups as well: it is the transport's own instant when not playing, and now
    // when the queue ran out.
    EXPECT_EQ(r->start_at_ms, c.start_at + kOffset) << c.name;
    std::vector<double> want = c.stamps;
    // NaN plus the offset stays NaN, so the entries without a stamp need no special treatment.
    for (double& w : want) w += kOffset;
    expect_stamps(*r, want, c.name);
    for (const auto& song : r->prepared_songs) {
      // With these transports the barrier is expected only for an automatic plan that is playing,
      // and it has the same value on each song.
      EXPECT_EQ(song["transitionBarrierRequired"], Value(c.plan.auto_advances() && c.playing)) << c.name;
    }
  }
}

TEST(PrepareGroupPlan, StampsCopiesAndDescribesTheReadyTarget) {
  const GroupQueuePlan plan = make_plan({entry("a"), entry("b"), entry("c")}, true);
  std::vector<Value> songs = songs_for(plan, 0, 3);
  // Old values are planted in the input so that a stamp left over from it would show up in the
  // result.
  songs[1]["transitionBarrierRequired"] = false;
  songs[1]["executeAtMs"] = 1.0;
  songs[2]["executeAtMs"] = 2.0;
  // A deep copy, compared after the call to prove that the stamping worked on copies.
  const std::vector<Value> before = songs;

  // Standing on entry 1: the song of entry 0 is dropped.
  auto playing = prepare_group_plan(to_json(plan), songs, transport_on(plan, 1, 0, true, 50000), 40000, kOffset);
  ASSERT_TRUE(playing.ok()) << playing.error_text();
  ASSERT_EQ(playing->prepared_songs.size(), 2u);
  EXPECT_EQ(playing->prepared_songs[0]["entryIndex"], Value(1));
  EXPECT_EQ(playing->prepared_songs[0]["transitionBarrierRequired"], Value(true));
  // At 40000 the start at 50000 is still ahead, so the instant is kept rather than moved to now,
  // and replaces the planted 1.0.
  EXPECT_EQ(playing->prepared_songs[0]["executeAtMs"], Value(50000 + kOffset));
  EXPECT_EQ(playing->prepared_songs[0]["executeAtMs"], Value(playing->start_at_ms));
  EXPECT_EQ(json::write(playing->ready_for), R"({"entryId":"p:1","planId":"p","queuePrepared":true})");
  EXPECT_EQ(songs, before);  // the inputs are not changed

  Value stopped_transport = transport_on(plan, 1, 0, false, 50000);
  // Set explicitly so that the stopped transport asks for no barrier; the songs must then say
  // false, not lack the member.
  stopped_transport["confirmationRequired"] = false;
  auto stopped = prepare_group_plan(to_json(plan), songs, stopped_transport, 40000, kOffset);
  ASSERT_TRUE(stopped.ok());
  // Both remaining songs came in with a planted instant, so its absence shows that it is removed
  // and not merely left unset.
  for (const auto& song : stopped->prepared_songs) {
    EXPECT_FALSE(song.contains("executeAtMs"));
    EXPECT_EQ(song["transitionBarrierRequired"], Value(false));
  }

  // For a manual plan the ready target has no "queuePrepared" member at all, rather than one set
  // to false. The single song is for entry 1, matching the transport.
  const GroupQueuePlan manual = make_plan({entry("a"), entry("b")}, false);
  auto one = prepare_group_plan(to_json(manual), songs_for(manual, 1, 1), transport_on(manual, 1, 0, true, 0), 0, 0);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(json::write(one->ready_for), R"({"entryId":"p:1","planId":"p"})");
}

}  // namespace
}  // namespace gw::native_group_plan
