/*
 * Tests the limits the catalogue validator enforces and the way registration merges a queue's
 * songs into an existing catalogue. Validation cases change one thing in a small valid catalogue
 * and compare the error text, with an empty text standing for success. Registration cases build
 * plans and songs from the shared fixtures, pass the plan as JSON, and check the order, occurrence
 * numbers and start times of the resulting records as well as the refusals.
 */
#include "native_group/catalog/local_catalog.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "native_group/plan/group_plan_fixtures.h"

namespace gw::native_group_plan {
namespace {

using json::Value;
using native_group::GroupQueuePlan;
using native_group::Resource;
using namespace testing;

// The track id stands both at the top and inside the plan, and both must agree with the record, so
// a case can break either one alone.
Value song_of(const std::string& track, double duration = 180) {
  return Value{{"trackId", track}, {"plan", {{"trackId", track}, {"durationSeconds", duration}}}};
}

// The start belongs to the record, not to the song. The defaults are valid because 0 lies below
// the duration of 180.
Resource record(const std::string& track, std::uint32_t occurrence, double start = 0, double duration = 180) {
  return Resource{track, occurrence, start, song_of(track, duration)};
}

std::string error_of(const Status& s) { return s.ok() ? "" : s.error_text(); }

TEST(ValidateLocalCatalog, RecordRules) {
  // `change` edits the valid records in place; `want` is the whole error text, or empty when the
  // result must still be valid.
  struct Case {
    std::string name;
    std::function<void(std::vector<Resource>&)> change;
    std::string want;
  };
  // Every refusal below except the record count gives this same text, so a case must break a
  // single rule to show which one it tests.
  const std::string invalid = "invalid local group catalog";
  const Case cases[] = {
      {"valid", [](auto&) {}, ""},
      {"empty", [](auto& r) { r.clear(); }, ""},
      {"256 records",
       [](auto& r) {
         // Uses each permitted occurrence of one track once, so the record count and the
         // occurrence number both reach their upper limit of 256.
         r.clear();
         for (std::uint32_t n = 1; n <= 256; ++n) r.push_back(record("a", n));
       },
       ""},
      {"257 records, even invalid ones", [](auto& r) { r.assign(257, Resource{}); }, "local catalog is too large"},
      {"same track and occurrence twice", [](auto& r) { r.push_back(record("a", 1, 5)); }, invalid},
      {"occurrence 0", [](auto& r) { r[0].occurrence = 0; }, invalid},
      {"occurrence 257", [](auto& r) { r[0].occurrence = 257; }, invalid},
      {"track id of 128 bytes", [](auto& r) { r[0] = record(std::string(128, 't'), 1); }, ""},
      {"track id of 129 bytes", [](auto& r) { r[0] = record(std::string(129, 't'), 1); }, invalid},
      {"empty track id", [](auto& r) { r[0] = record("", 1); }, invalid},
      {"song for another track", [](auto& r) { r[0].song["trackId"] = "b"; }, invalid},
      {"song plan for another track", [](auto& r) { r[0].song["plan"]["trackId"] = "b"; }, invalid},
      {"song without a plan", [](auto& r) { r[0].song.erase("plan"); }, invalid},
      {"song not an object", [](auto& r) { r[0].song = "a"; }, invalid},
      {"duration 0", [](auto& r) { r[0] = record("a", 1, 0, 0); }, invalid},
      {"duration over a day", [](auto& r) { r[0] = record("a", 1, 0, 86400.5); }, invalid},
      {"duration as text", [](auto& r) { r[0].song["plan"]["durationSeconds"] = "180"; }, invalid},
      {"start equal to the duration", [](auto& r) { r[0] = record("a", 1, 180, 180); }, invalid},
      {"start -0", [](auto& r) { r[0].startSeconds = -0.0; }, ""},
      {"negative start", [](auto& r) { r[0].startSeconds = -0.5; }, invalid},
      {"start NaN", [](auto& r) { r[0].startSeconds = NAN; }, invalid},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so no change carries over. Record 0 is ("a", 1); a case that
    // replaces it must not collide with ("a", 2) or ("b", 1), or it would fail as a duplicate.
    std::vector<Resource> records{record("a", 1), record("a", 2, 30), record("b", 1)};
    c.change(records);
    EXPECT_EQ(error_of(validate_local_catalog(records)), c.want) << c.name;
  }
}

TEST(ValidateLocalCatalog, SongsUpToFourMebibytesOfCompactJson) {
  // Two songs padded so that their compact texts add up to exactly the limit, then one byte more.
  auto padded = [](const std::string& track, std::size_t bytes) {
    Resource r = record(track, 1);
    // The empty pad goes in before measuring so that its key, quotes and separator are already
    // part of `base`. Each 'x' then adds exactly one byte, since it needs no escaping.
    r.song["pad"] = "";
    const std::size_t base = json::write(r.song).size();
    r.song["pad"] = std::string(bytes - base, 'x');
    // Checks the helper itself: if the text missed its size, the two limit checks below would
    // prove nothing.
    EXPECT_EQ(json::write(r.song).size(), bytes);
    return r;
  };
  const std::size_t limit = 4 * 1024 * 1024;
  // Two halves of 2097152 bytes make 4194304, which is still accepted because the limit is
  // inclusive. Different tracks keep the two records from being duplicates.
  std::vector<Resource> records{padded("a", limit / 2), padded("b", limit / 2)};
  EXPECT_EQ(error_of(validate_local_catalog(records)), "");
  // At 4194305 bytes the catalogue is refused with the general text; the "too large" text belongs
  // to the record count.
  records[1] = padded("b", limit / 2 + 1);
  EXPECT_EQ(error_of(validate_local_catalog(records)), "invalid local group catalog");
}

TEST(RegisterCatalogResources, ReplacesEachOccurrenceAndAppendsIt) {
  // Track "a" at entries 0, 3 and 5 is its first, second and third occurrence.
  const GroupQueuePlan plan =
      make_plan({entry("a"), entry("b"), entry("c"), entry("a", 180, 12), entry("d"), entry("a", 180, 40)}, true);
  // Registers all six entries into an empty catalogue, so every record is an addition.
  auto fresh = register_catalog_resources({}, to_json(plan), songs_for(plan, 0, 6));
  ASSERT_TRUE(fresh.ok()) << fresh.error_text();
  ASSERT_EQ(fresh->size(), 6u);
  // Records come out in entry order, and each track is counted on its own: entry 3 is ("a", 2)
  // although "b" and "c" stand between it and entry 0.
  const std::vector<std::pair<std::string, std::uint32_t>> want{{"a", 1}, {"b", 1}, {"c", 1},
                                                                {"a", 2}, {"d", 1}, {"a", 3}};
  for (std::size_t k = 0; k < want.size(); ++k) {
    EXPECT_EQ((*fresh)[k].trackId, want[k].first) << k;
    EXPECT_EQ((*fresh)[k].occurrence, want[k].second) << k;
    EXPECT_EQ((*fresh)[k].song, song_for(plan, k)) << k;
  }
  EXPECT_EQ((*fresh)[3].startSeconds, 12.0);  // taken from the plan entry, not the song

  // Binding again from entry 3 keeps one record per pair; the re-registered ones move to the end.
  std::vector<Resource> before = *fresh;
  // Track "z" is not in the plan, so this record shows that registration keeps records the queue
  // does not mention.
  before.insert(before.begin(), record("z", 1));
  // Entries 3 to 5 are ("a", 2), ("d", 1) and ("a", 3). Occurrences are counted over the whole
  // plan, so entry 3 stays the second "a" even though the song of entry 0 is not among those
  // passed.
  auto again = register_catalog_resources(before, to_json(plan), songs_for(plan, 3, 3));
  ASSERT_TRUE(again.ok()) << again.error_text();
  std::vector<std::pair<std::string, std::uint32_t>> order;
  for (const auto& r : *again) order.emplace_back(r.trackId, r.occurrence);
  EXPECT_EQ(order, (std::vector<std::pair<std::string, std::uint32_t>>{
                       {"z", 1}, {"a", 1}, {"b", 1}, {"c", 1}, {"a", 2}, {"d", 1}, {"a", 3}}));
}

TEST(RegisterCatalogResources, Refusals) {
  const GroupQueuePlan plan = make_plan({entry("a"), entry("b", 180, 30)}, true);
  struct Case {
    std::string name;
    std::vector<Resource> catalog;
    GroupQueuePlan plan;
    std::vector<Value> songs;
    std::string want;
  };
  std::vector<Resource> full;
  // 256 distinct pairs of a track the plan does not hold, so any pair added from the plan would be
  // the 257th.
  for (std::uint32_t n = 1; n <= 256; ++n) full.push_back(record("x", n));
  std::vector<Resource> full_with_a = full;
  // Puts ("a", 1) in place of one record, so registering entry 0 replaces a record and the count
  // stays at 256.
  full_with_a[0] = record("a", 1);
  std::vector<Value> short_song = songs_for(plan, 1, 1);
  short_song[0]["plan"]["durationSeconds"] = 30;  // not longer than the entry's start
  // Entry k is occurrence k + 1 of the single track: entry 255 is the 256th and still allowed,
  // entry 256 is the 257th and past the limit. The plan itself may be longer than a catalogue.
  const GroupQueuePlan one_track = make_plan(std::vector(300, entry("a")), true);
  const Case cases[] = {
      {"catalog already invalid", {record("a", 0)}, plan, songs_for(plan, 0, 2), "invalid local group catalog"},
      {"catalog already too large", std::vector(257, record("x", 1)), plan, songs_for(plan, 0, 2),
       "local catalog is too large"},
      {"a new pair past 256 records", full, plan, songs_for(plan, 1, 1), "local catalog is too large"},
      {"a replaced pair within 256 records", full_with_a, plan, songs_for(plan, 0, 1), ""},
      {"song no longer than the entry's start", {}, plan, short_song, "invalid local group catalog"},
      {"a track's 257th occurrence", {}, one_track, songs_for(one_track, 256, 1), "invalid local group catalog"},
      {"a track's 256th occurrence", {}, one_track, songs_for(one_track, 255, 1), ""},
  };
  for (const auto& c : cases) {
    auto r = register_catalog_resources(c.catalog, to_json(c.plan), c.songs);
    EXPECT_EQ(r.ok() ? "" : r.error_text(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace gw::native_group_plan
