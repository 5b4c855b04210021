/*
 * Checks when a command gets the bound songs back and when songs are built from the catalogue,
 * then what a built song contains. The main table starts each case from a fresh fixture that would
 * succeed with the bound songs and changes one aspect of it. Cases aimed at the building path
 * empty the bound songs or move the command to an entry they do not cover. The later tests pass no
 * bound songs at all, so they go straight to timing, rate conversion and lookup.
 */
#include "native_group/catalog/catalog_check.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "native_group/plan/group_plan_fixtures.h"

namespace gw::native_group_catalog {
namespace {

using json::Value;
using native_group::GroupQueuePlan;
using native_group::Resource;
using namespace native_group_plan::testing;

// A catalogue song as the front end builds it for the local set list.
Value local_song(const std::string& track, double duration = 180) {
  // Entry 7, plan "local", break 9 and loop start 3 are unlike the group values in the tests
  // below, so a local value that was not replaced shows up.
  return Value{{"entryIndex", 7},
               {"trackId", track},
               {"groupPlanId", "local"},
               {"executeAtMs", 5.0},
               {"transitionBarrierRequired", true},
               {"playbackRate", 1.0},
               {"breakAfterSec", 9.0},
               {"plan", {{"trackId", track}, {"durationSeconds", duration}, {"loopStartSeconds", 3.0}}},
               {"presets", Value::array()}};
}

// Unchanged, it describes a command at entry 1 with songs bound from entry 1 on, which is answered
// with the bound songs.
struct Fixture {
  // Tracks a, b, c, a: the last entry is the second occurrence of "a".
  GroupQueuePlan plan = make_plan({entry("a"), entry("b"), entry("c"), entry("a")}, true);
  std::vector<Resource> catalog{{"a", 1, 0, local_song("a")},
                                {"b", 1, 0, local_song("b")},
                                {"c", 1, 0, local_song("c")},
                                {"a", 2, 0, local_song("a")}};
  std::vector<Value> bound = songs_for(plan, 1, 3);  // the front end prepared from entry 1 on
  // A copy in JSON taken when the fixture is made. Later edits to `plan` do not reach it or
  // `transport`; a case that wants them to must build them again.
  Value bound_plan = to_json(plan);
  Value transport = transport_on(plan, 1, 0, true, 1000);

  Result<CatalogMatch> check() const { return validate_against_catalog(bound, bound_plan, catalog, transport); }
};

// The entry numbers show which songs came back and in what order without comparing whole songs.
std::vector<std::uint64_t> entry_indexes(const CatalogMatch& m) {
  std::vector<std::uint64_t> out;
  for (const Value& s : m.songs) out.push_back(s["entryIndex"].get<std::uint64_t>());
  return out;
}

// Covers both ways to succeed and the refusals of the building path, each with its exact text.
TEST(CatalogCheck, ChoosesBoundSongsOrBuildsFromTheCatalogue) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> change;
    std::string error;                   // empty: success
    bool reused = false;                 // the bound songs came back
    std::vector<std::uint64_t> entries;  // of the songs on success
  };
  const Case cases[] = {
      {"at the bound entry: bound songs, catalogue not read",
       [](Fixture& f) { f.catalog.clear(); },
       "",
       true,
       {1, 2, 3}},
      {"automatic, at a later entry: bound songs",
       [](Fixture& f) { f.transport = transport_on(f.plan, 3, 0, true, 1000); },
       "",
       true,
       {1, 2, 3}},
      {"automatic, at an earlier entry: built",
       [](Fixture& f) { f.transport = transport_on(f.plan, 0, 0, true, 1000); },
       "",
       false,
       {0, 1, 2, 3}},
      {"manual plan, at another entry: built, one song",
       [](Fixture& f) {
         // The bound plan and songs are rebuilt as manual too. The queues then agree, and the
         // differing entry, 2 against 1, is the sole reason to build.
         f.plan.autoAdvance = false;
         f.bound_plan = to_json(f.plan);
         f.bound = songs_for(f.plan, 1, 1);
         f.transport = transport_on(f.plan, 2, 0, true, 1000);
       },
       "",
       false,
       {2}},
      {"manual plan, at the bound entry: bound songs",
       [](Fixture& f) {
         f.plan.autoAdvance = false;
         f.bound_plan = to_json(f.plan);
         f.bound = songs_for(f.plan, 1, 1);
         f.transport = transport_on(f.plan, 1, 0, true, 1000);
       },
       "",
       true,
       {1}},
      {"same entry, queue changed in one entry: built",
       [](Fixture& f) {
         // Only the command's queue gets the new break; the bound plan keeps the old one. The
         // entry is the same, yet the songs may not be reused.
         f.plan.entries[2].breakAfterSec = 1;
         f.transport = transport_on(f.plan, 1, 0, true, 1000);
       },
       "",
       false,
       {1, 2, 3}},
      {"second occurrence missing from the catalogue",
       [](Fixture& f) {
         // The last record is the second "a". Starting at entry 0 forces a build, which gets
         // through three songs and fails at entry 3.
         f.catalog.pop_back();
         f.transport = transport_on(f.plan, 0, 0, true, 1000);
       },
       "this song occurrence is not in the local catalog"},
      {"no queue",
       [](Fixture& f) {
         // Without bound songs the reuse is ruled out, so the command's own fault is what gets
         // reported. The cases below do the same.
         f.bound.clear();
         f.transport.erase("queue");
       },
       "missing group plan"},
      {"queue that does not read",
       [](Fixture& f) {
         f.bound.clear();
         f.transport["queue"]["version"] = -1;
       },
       "missing group plan"},
      {"entry index 1.0",
       [](Fixture& f) {
         f.bound.clear();
         // An index written as a floating-point number is not accepted, even with a whole value.
         f.transport["entryIndex"] = 1.0;
       },
       "missing entry"},
      {"track of another entry",
       [](Fixture& f) {
         // Track "c" is in the queue, but at entry 2, while the command names entry 1.
         f.bound.clear();
         f.transport["trackId"] = "c";
       },
       "invalid group transport"},
      {"position past the entry's end",
       [](Fixture& f) {
         f.bound.clear();
         // The entry lasts 180 seconds.
         f.transport["position"] = 180.5;
       },
       "invalid group transport"},
      {"local song without a duration",
       [](Fixture& f) {
         f.bound.clear();
         // Record 1 is track "b", the first song built for a command at entry 1, so its fault is
         // met at once.
         f.catalog[1].song["plan"].erase("durationSeconds");
       },
       "missing local duration"},
      {"local song not an object",
       [](Fixture& f) {
         f.bound.clear();
         f.catalog[1].song = "b";
       },
       "missing local duration"},
      {"local rate 0",
       [](Fixture& f) {
         f.bound.clear();
         f.catalog[1].song["playbackRate"] = 0;
       },
       "invalid local rate"},
      {"local rate -1",
       [](Fixture& f) {
         f.bound.clear();
         f.catalog[1].song["playbackRate"] = -1;
       },
       "invalid local rate"},
      {"preset without a position",
       [](Fixture& f) {
         f.bound.clear();
         f.catalog[1].song["presets"] = {{{"repeatPrepareLeadSec", 1}}};
       },
       "missing preset position"},
      {"preset without a lead",
       [](Fixture& f) {
         f.bound.clear();
         // The position is read before the lead, so it has to be present for the missing lead to
         // be reported.
         f.catalog[1].song["presets"] = {{{"atSec", 1}}};
       },
       "missing preset lead"},
  };
  for (const auto& c : cases) {
    // A new fixture per case, so nothing needs to be put back.
    Fixture f;
    c.change(f);
    auto r = f.check();
    if (!c.error.empty()) {
      EXPECT_FALSE(r.ok()) << c.name;
      if (!r.ok()) EXPECT_EQ(r.error_text(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error_text();
    EXPECT_EQ(entry_indexes(*r), c.entries) << c.name;
    // Reused songs come with the binding's queue, built ones with the queue the command carried.
    if (c.reused) {
      EXPECT_EQ(r->songs, f.bound) << c.name;
      EXPECT_EQ(r->queue, f.bound_plan) << c.name;
    } else {
      EXPECT_EQ(r->queue, f.transport["queue"]) << c.name;
    }
  }
}

TEST(CatalogCheck, TimingMustAgreeWithinAMillisecond) {
  struct Case {
    double local_start;
    double entry_start;
    std::optional<double> loop_start;
    bool ok;
  };
  const Case cases[] = {
      {12.0, 12.0005, std::nullopt, true},
      {12.0, 12.001, std::nullopt, true},
      {12.0, 12.002, std::nullopt, false},
      {12.0, 12.0, 12.0, true},
      {12.0, 12.0, 0.0, false},  // a looping entry loops from the local start
  };
  for (const auto& c : cases) {
    GroupQueuePlan plan = make_plan({entry("a", 180, c.entry_start, 1, 0, c.loop_start)}, false);
    std::vector<Resource> catalog{{"a", 1, c.local_start, local_song("a")}};
    // No songs and a null plan rule out reuse, so the timing check is reached. Position 20 lies
    // after the start at 12.
    auto r = validate_against_catalog({}, Value(), catalog, transport_on(plan, 0, 20, true, 0));
    EXPECT_EQ(r.ok(), c.ok) << c.local_start << " / " << c.entry_start;
    if (!c.ok && !r.ok()) EXPECT_EQ(r.error_text(), "group timing differs from the local catalog");
  }
  // The duration is held to the same tolerance.
  GroupQueuePlan plan = make_plan({entry("a", 180.002)}, false);
  // 180 here against 180.002 in the entry.
  std::vector<Resource> catalog{{"a", 1, 0, local_song("a", 180)}};
  auto r = validate_against_catalog({}, Value(), catalog, transport_on(plan, 0, 0, true, 0));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error_text(), "group timing differs from the local catalog");
}

TEST(CatalogCheck, BuiltSongsCarryTheGroupEntryAndItsRate) {
  // Local rate 1, group rate 0.5: each lead halves in song seconds, and a preparation never starts before
  // the previous block.
  GroupQueuePlan plan = make_plan({entry("x"), entry("a", 180, 0, 0.5, 4, 20.0)}, false, "g");
  Value song = local_song("a");
  // Halved leads of 1 give preparation at 9 for the first preset. The second would be at 9.5, but
  // is held at 10, where the first one sits.
  song["presets"] = {{{"atSec", 10}, {"repeatPrepareLeadSec", 2}, {"prepareAtSec", 8}},
                     {{"atSec", 10.5}, {"repeatPrepareLeadSec", 2}, {"prepareAtSec", 10}}};
  std::vector<Resource> catalog{{"a", 1, 0, song}};
  // The record starts at 0, so the entry's start and loop start are both set to 0; otherwise the
  // timing check would refuse it.
  plan.entries[1].startSeconds = 0;
  plan.entries[1].loopStartSeconds = 0.0;
  auto r = validate_against_catalog({}, Value(), catalog, transport_on(plan, 1, 0, true, 0));
  ASSERT_TRUE(r.ok()) << r.error_text();
  // The plan is manual, so only the requested entry is built.
  ASSERT_EQ(r->songs.size(), 1u);
  const Value& built = r->songs[0];
  EXPECT_EQ(built["presets"][0]["repeatPrepareLeadSec"], 1.0);
  EXPECT_EQ(built["presets"][1]["repeatPrepareLeadSec"], 1.0);
  EXPECT_EQ(built["presets"][0]["prepareAtSec"], 9.0);
  EXPECT_EQ(built["presets"][1]["prepareAtSec"], 10.0);
  EXPECT_EQ(built["entryIndex"], 1u);
  EXPECT_EQ(built["groupPlanId"], "g");
  EXPECT_EQ(built["playbackRate"], 0.5);
  EXPECT_EQ(built["breakAfterSec"], 4.0);
  EXPECT_FALSE(built.contains("executeAtMs"));
  EXPECT_FALSE(built.contains("transitionBarrierRequired"));
  // The entry's loop start, not the 3 of the local song.
  EXPECT_EQ(built["plan"]["loopStartSeconds"], 0.0);

  // Without a loop in the entry the local loop start goes; without "presets" the song gets null; without a
  // local rate the rate is 1, so leads that already follow the rule stay.
  GroupQueuePlan plain = make_plan({entry("a")}, false);
  Value bare = local_song("a");
  bare.erase("presets");
  bare.erase("playbackRate");
  std::vector<Resource> one{{"a", 1, 0, bare}};
  auto p = validate_against_catalog({}, Value(), one, transport_on(plain, 0, 0, true, 0));
  ASSERT_TRUE(p.ok()) << p.error_text();
  EXPECT_TRUE(p->songs[0]["presets"].is_null());
  EXPECT_FALSE(p->songs[0]["plan"].contains("loopStartSeconds"));
}

// The limit shows in the lookup: this check does not measure the catalogue's size itself.
TEST(CatalogCheck, AnAutomaticQueueLongerThanTheCatalogueCanHoldFails) {
  std::vector<native_group::GroupQueueEntry> entries(257, entry("a"));
  GroupQueuePlan plan = make_plan(entries, true);
  std::vector<Resource> catalog;
  // Occurrences count from 1, so these records serve entries 0 to 255. Entry 256 is occurrence 257
  // of "a" and finds none.
  for (std::uint32_t n = 1; n <= 256; ++n) catalog.push_back({"a", n, 0, local_song("a")});
  auto r = validate_against_catalog({}, Value(), catalog, transport_on(plan, 0, 0, true, 0));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error_text(), "this song occurrence is not in the local catalog");
}

}  // namespace
}  // namespace gw::native_group_catalog
