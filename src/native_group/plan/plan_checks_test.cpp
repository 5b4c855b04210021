/*
 * Checks three pure functions with tables of named cases: whether a plan and a chosen entry are
 * acceptable, whether prepared songs fit a plan, and whether two plans are equal. Each table
 * starts from a small fixture plan, changes one thing in a copy and compares the answer with the
 * expected one. The case name is printed on failure, because many cases share a loop. Most limits
 * appear as a pair, the last accepted value beside a refused one, so moving a limit or turning an
 * inclusive comparison into an exclusive one fails a case.
 */
#include "native_group/plan/plan_checks.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "native_group/plan/group_plan_fixtures.h"

namespace gw::native_group_plan {
namespace {

using json::Value;
using native_group::GroupQueuePlan;
using namespace testing;

// Entry 0 uses the fixture defaults (180 s, rate 1), entry 1 has a start offset, its own rate and
// a 5 s break, and entry 2 loops from 20 s of 60. Without an argument the plan counts as manual,
// with true it is automatic.
GroupQueuePlan three_entries(std::optional<bool> auto_advance = std::nullopt) {
  return make_plan({entry("a"), entry("b", 120, 10, 1.25, 5), entry("c", 60, 0, 0.5, 0, 20)}, auto_advance);
}

// The question asked is the same in each case and concerns entry 0. Cases that damage entry 1 or 2
// therefore show that the whole plan is validated, not just the entry being asked about.
TEST(EntryMatches, PlanValidityRules) {
  struct Case {
    std::string name;
    // Receives a fresh plan, so a case may replace it completely or alter a single member without
    // affecting the next one.
    std::function<void(GroupQueuePlan&)> change;
    bool want;
  };
  // Text limits count bytes: 128 is accepted, 129 is not. Durations reach 86400 inclusive, rates
  // run from 0.25 to 4 inclusive and breaks up to 600 inclusive, but a start or loop start must
  // stay strictly below the duration. A start of -0.0 passes because it compares equal to 0. The
  // 512-entry case repeats one track, so track ids may recur while entry ids may not.
  const Case cases[] = {
      {"valid", [](GroupQueuePlan&) {}, true},
      {"version 2", [](GroupQueuePlan& p) { p.version = 2; }, false},
      {"id of 128 bytes", [](GroupQueuePlan& p) { p.id = std::string(128, 'i'); }, true},
      {"id of 129 bytes", [](GroupQueuePlan& p) { p.id = std::string(129, 'i'); }, false},
      {"empty id", [](GroupQueuePlan& p) { p.id = ""; }, false},
      {"no entries", [](GroupQueuePlan& p) { p.entries.clear(); }, false},
      {"512 entries", [](GroupQueuePlan& p) { p = make_plan(std::vector(512, entry("a")), std::nullopt); }, true},
      {"513 entries", [](GroupQueuePlan& p) { p = make_plan(std::vector(513, entry("a")), std::nullopt); }, false},
      {"repeated entry id", [](GroupQueuePlan& p) { p.entries[2].entryId = p.entries[1].entryId; }, false},
      {"empty entry id", [](GroupQueuePlan& p) { p.entries[1].entryId = ""; }, false},
      {"entry id of 129 bytes", [](GroupQueuePlan& p) { p.entries[1].entryId = std::string(129, 'e'); }, false},
      {"track id of 129 bytes", [](GroupQueuePlan& p) { p.entries[1].trackId = std::string(129, 't'); }, false},
      {"empty track id", [](GroupQueuePlan& p) { p.entries[2].trackId = ""; }, false},
      {"duration 86400", [](GroupQueuePlan& p) { p.entries[1].durationSeconds = 86400; }, true},
      {"duration over 86400", [](GroupQueuePlan& p) { p.entries[1].durationSeconds = 86400.001; }, false},
      {"duration 0", [](GroupQueuePlan& p) { p.entries[0].durationSeconds = 0; }, false},
      {"start equal to duration", [](GroupQueuePlan& p) { p.entries[1].startSeconds = 120; }, false},
      {"start -0", [](GroupQueuePlan& p) { p.entries[1].startSeconds = -0.0; }, true},
      {"negative start", [](GroupQueuePlan& p) { p.entries[1].startSeconds = -0.001; }, false},
      {"rate 4", [](GroupQueuePlan& p) { p.entries[1].rate = 4; }, true},
      {"rate 4.01", [](GroupQueuePlan& p) { p.entries[1].rate = 4.01; }, false},
      {"rate 0.25", [](GroupQueuePlan& p) { p.entries[1].rate = 0.25; }, true},
      {"rate 0.249", [](GroupQueuePlan& p) { p.entries[1].rate = 0.249; }, false},
      {"break 600", [](GroupQueuePlan& p) { p.entries[1].breakAfterSec = 600; }, true},
      {"break 600.5", [](GroupQueuePlan& p) { p.entries[1].breakAfterSec = 600.5; }, false},
      {"negative break", [](GroupQueuePlan& p) { p.entries[1].breakAfterSec = -1; }, false},
      {"loop start equal to duration", [](GroupQueuePlan& p) { p.entries[2].loopStartSeconds = 60; }, false},
      {"negative loop start", [](GroupQueuePlan& p) { p.entries[2].loopStartSeconds = -1; }, false},
      {"infinite duration", [](GroupQueuePlan& p) { p.entries[1].durationSeconds = HUGE_VAL; }, false},
  };
  for (const auto& c : cases) {
    GroupQueuePlan plan = three_entries();
    c.change(plan);
    EXPECT_EQ(entry_matches(plan, true, 0, "a", 1.0, 0), c.want) << c.name;
  }
}

// The plan is valid throughout, so a refusal here comes from the expectation, index, track, rate
// or position.
TEST(EntryMatches, ExpectationAndTheChosenEntry) {
  const GroupQueuePlan plan = three_entries();
  struct Case {
    std::string name;
    bool with_plan;
    bool expected;
    std::uint64_t index;
    std::string track;
    double rate;
    double position;
    bool want;
  };
  // The position may equal the duration: 120 of 120 passes and 120.001 does not. Index 3 is the
  // first one past three entries. NaN makes ordered comparisons false, so a check written only as
  // "refuse when greater" would let it through.
  const Case cases[] = {
      {"no plan, none expected", false, false, 0, "a", 1, 0, true},
      {"no plan, one expected", false, true, 0, "a", 1, 0, false},
      {"a plan, none expected", true, false, 0, "a", 1, 0, false},
      {"entry 1", true, true, 1, "b", 1.25, 60, true},
      {"index past the entries", true, true, 3, "a", 1, 0, false},
      {"other track", true, true, 1, "a", 1.25, 0, false},
      {"rate 1 matches 1.0", true, true, 0, "a", 1, 0, true},
      {"rate 0.999 does not match 1.0", true, true, 0, "a", 0.999, 0, false},
      {"position equal to the duration", true, true, 1, "b", 1.25, 120, true},
      {"position past the duration", true, true, 1, "b", 1.25, 120.001, false},
      {"position NaN", true, true, 1, "b", 1.25, std::nan(""), false},
  };
  for (const auto& c : cases) {
    const auto p = c.with_plan ? std::optional(plan) : std::nullopt;
    EXPECT_EQ(entry_matches(p, c.expected, c.index, c.track, c.rate, c.position), c.want) << c.name;
  }
}

// The exact error text is compared, which also fixes which check answers first when songs could be
// refused for more than one reason.
TEST(ValidateGroupResourcePlan, CountsAndRefusals) {
  const GroupQueuePlan manual = three_entries();
  // Five entries of one track: songs differ by their index rather than their track, so the order
  // and count checks cannot lean on track ids.
  const GroupQueuePlan five = make_plan(std::vector(5, entry("a")), true);
  // Long enough to reach the song limit. From entry 44 there are 300 - 44 = 256 songs left, which
  // is accepted; from entry 43 there are 257, which is refused although they cover the rest of the
  // plan.
  const GroupQueuePlan long_auto = make_plan(std::vector(300, entry("a")), true);
  GroupQueuePlan fast = three_entries(true);
  // 1.3 lies inside the 0.25 to 4 range of a valid plan, so the refusal expected below is the song
  // mismatch, and only when entry 1 is among the songs.
  fast.entries[1].rate = 1.3;
  GroupQueuePlan bad_version = three_entries();
  // Still readable as a plan but not valid, unlike the text version below, and the two give
  // different errors.
  bad_version.version = 2;
  Value unreadable = to_json(manual);
  unreadable["version"] = "1";

  // Takes the songs by value and returns the altered copy, so a case cannot disturb another. The
  // song at k must exist.
  auto with = [](std::vector<Value> songs, std::size_t k, const char* key, Value v) {
    songs[k][key] = std::move(v);
    return songs;
  };
  // Changes the plan object nested inside a song, while the helper above changes the song's own
  // members.
  auto with_plan_member = [](std::vector<Value> songs, std::size_t k, const char* key, Value v) {
    songs[k]["plan"][key] = std::move(v);
    return songs;
  };
  struct Case {
    std::string name;
    Value plan;
    std::vector<Value> songs;
    std::string want;  // "" for success
  };
  const std::string mismatch = "group resources do not match the accepted plan";
  // An automatic plan needs songs up to its last entry: from entry 2 of 5 that is 3, and 2 are
  // refused. A song's duration has a small tolerance: 180.0005 passes against 180, 180.002 does
  // not. In the out-of-order case the second song should carry index 3 and carries 4.
  const Case cases[] = {
      {"manual, one song", to_json(manual), songs_for(manual, 1, 1), ""},
      {"plan does not read", unreadable, songs_for(manual, 0, 1), "invalid group plan"},
      {"no songs", to_json(manual), {}, "empty resource plan"},
      {"first song without an index", to_json(manual), with(songs_for(manual, 0, 1), 0, "entryIndex", "0"),
       "empty resource plan"},
      {"first song not an object", to_json(manual), {Value::array()}, "empty resource plan"},
      {"invalid plan", to_json(bad_version), songs_for(manual, 0, 1), "invalid group resource plan"},
      {"first song past the plan", to_json(manual), with(songs_for(manual, 0, 1), 0, "entryIndex", 3),
       "invalid group resource plan"},
      {"first song for another track", to_json(manual), with(songs_for(manual, 0, 1), 0, "trackId", "b"),
       "invalid group resource plan"},
      {"manual, two songs", to_json(manual), songs_for(manual, 0, 2), "invalid group resource plan"},
      {"auto, 3 songs from entry 2 of 5", to_json(five), songs_for(five, 2, 3), ""},
      {"auto, 2 songs from entry 2 of 5", to_json(five), songs_for(five, 2, 2), "invalid group resource plan"},
      {"auto, 256 songs from entry 44 of 300", to_json(long_auto), songs_for(long_auto, 44, 256), ""},
      {"auto, 257 songs from entry 43 of 300", to_json(long_auto), songs_for(long_auto, 43, 257),
       "invalid group resource plan"},
      {"duration off by 0.0005", to_json(manual),
       with_plan_member(songs_for(manual, 0, 1), 0, "durationSeconds", 180.0005), ""},
      {"duration off by 0.002", to_json(manual),
       with_plan_member(songs_for(manual, 0, 1), 0, "durationSeconds", 180.002), mismatch},
      {"duration as text", to_json(manual), with_plan_member(songs_for(manual, 0, 1), 0, "durationSeconds", "180"),
       mismatch},
      {"plan for another track", to_json(manual), with_plan_member(songs_for(manual, 0, 1), 0, "trackId", "b"),
       mismatch},
      {"no plan", to_json(manual), with(songs_for(manual, 0, 1), 0, "plan", nullptr), mismatch},
      {"other plan id", to_json(manual), with(songs_for(manual, 0, 1), 0, "groupPlanId", "q"), mismatch},
      {"second song out of order", to_json(five), with(songs_for(five, 2, 3), 1, "entryIndex", 4), mismatch},
      {"later song for another track", to_json(three_entries(true)),
       with(songs_for(three_entries(true), 0, 3), 2, "trackId", "a"), mismatch},
      {"entry rate 1.3 with a song", to_json(fast), songs_for(fast, 0, 3), mismatch},
      {"entry rate 1.3 before the first song", to_json(fast), songs_for(fast, 2, 1), ""},
      {"entry rate 0.5 with a song", to_json(manual), songs_for(manual, 2, 1), ""},
  };
  for (const auto& c : cases) {
    const Status s = validate_group_resource_plan(c.plan, c.songs);
    // Success is mapped to an empty text so that both outcomes share one comparison.
    EXPECT_EQ(s.ok() ? "" : s.error_text(), c.want) << c.name;
  }
}

TEST(QueuePlanMatches, EqualMemberForMember) {
  const Value base = to_json(three_entries(true));
  // Works on a copy of the base, which stays intact as the other side of the comparison.
  auto changed = [&](std::function<void(Value&)> f) {
    Value v = base;
    f(v);
    return v;
  };
  struct Case {
    std::string name;
    Value queue;
    bool want;
  };
  // Numbers compare by value, so integer 180 equals 180.0, but without tolerance: a break of
  // 5.0001 differs from 5. A loop start of 0 is a real loop and differs from none, whereas null
  // means none. Unknown keys are ignored.
  const Case cases[] = {
      {"same", base, true},
      {"extra key", changed([](Value& v) { v["type"] = "x"; }), true},
      {"integer and float of one value", changed([](Value& v) { v["entries"][0]["durationSeconds"] = 180; }), true},
      {"one break differs", changed([](Value& v) { v["entries"][1]["breakAfterSec"] = 5.0001; }), false},
      {"loop start on one side", changed([](Value& v) { v["entries"][0]["loopStartSeconds"] = 0; }), false},
      {"loop start null on both", changed([](Value& v) { v["entries"][0]["loopStartSeconds"] = nullptr; }), true},
      {"auto advance absent", changed([](Value& v) { v.erase("autoAdvance"); }), false},
      {"entry id differs", changed([](Value& v) { v["entries"][2]["entryId"] = "p:9"; }), false},
      {"entries swapped", changed([](Value& v) { std::swap(v["entries"][0], v["entries"][1]); }), false},
      {"version differs", changed([](Value& v) { v["version"] = 2; }), false},
      {"null queue", Value(), false},
  };
  // Both argument orders are tried, since the answer must not depend on which side holds the
  // change.
  for (const auto& c : cases) {
    EXPECT_EQ(queue_plan_matches(c.queue, base), c.want) << c.name;
    EXPECT_EQ(queue_plan_matches(base, c.queue), c.want) << c.name;
  }
  // Both sides must read, even when they are the same value.
  EXPECT_FALSE(queue_plan_matches(Value("p"), Value("p")));
}

}  // namespace
}  // namespace gw::native_group_plan
