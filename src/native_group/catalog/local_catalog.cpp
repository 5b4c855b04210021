/*
 * Checks a local song catalogue and merges a set list's songs into it. A record is identified by
 * its track and by which occurrence of that track it is, and no such pair may appear twice.
 * Merging checks the catalogue, replaces or adds one record per song, and checks the result again,
 * because the additions can break the limits.
 */
#include "native_group/catalog/local_catalog.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <utility>

#include "native_group/plan/group_fields.h"

namespace gw::native_group_plan {

namespace {

using native_group::GroupQueuePlan;
using native_group::Resource;

constexpr std::size_t kMaxRecords = 256;
// Applies to the JSON text of all songs together, not to each one.
constexpr std::size_t kMaxSongBytes = 4 * 1024 * 1024;

bool text_member_equals(const json::Value& object, std::string_view key, std::string_view expected) {
  const json::Value* m = member(object, key);
  return m && m->is_string() && m->get_ref<const std::string&>() == expected;
}

// The record, its song and the song's plan must all name the same track, and the start must lie
// before the end of the song.
bool record_valid(const Resource& r) {
  if (r.trackId.empty() || r.trackId.size() > 128) return false;
  if (r.occurrence < 1 || r.occurrence > 256) return false;
  if (!text_member_equals(r.song, "trackId", r.trackId)) return false;
  const json::Value* plan = member(r.song, "plan");
  if (!plan || !plan->is_object() || !text_member_equals(*plan, "trackId", r.trackId)) return false;
  const auto d = number_member(*plan, "durationSeconds");
  if (!d || !(std::isfinite(*d) && *d > 0 && *d <= 86400)) return false;
  return std::isfinite(r.startSeconds) && r.startSeconds >= 0 && r.startSeconds < *d;
}

// Which occurrence of its track entry k is, counting from 1.
std::uint32_t occurrence_of(const GroupQueuePlan& plan, std::size_t k) {
  const std::string& track = plan.entries[k].trackId;
  return static_cast<std::uint32_t>(std::count_if(plan.entries.begin(),
                                                  plan.entries.begin() + static_cast<std::ptrdiff_t>(k) + 1,
                                                  [&](const auto& e) { return e.trackId == track; }));
}

}  // namespace

Status validate_local_catalog(std::span<const Resource> records) {
  if (records.size() > kMaxRecords) return err("local catalog is too large");
  // The views point into `records`, which outlives this set.
  std::set<std::pair<std::string_view, std::uint32_t>> seen;
  std::size_t total = 0;
  for (const Resource& r : records) {
    total += json::write(r.song).size();
    if (!record_valid(r) || !seen.emplace(r.trackId, r.occurrence).second || total > kMaxSongBytes) {
      return err("invalid local group catalog");
    }
  }
  return ok_status();
}

// Takes the catalogue by value, so a failure leaves the caller without a half-merged one.
Result<std::vector<Resource>> register_catalog_resources(std::vector<Resource> catalog, const json::Value& plan_value,
                                                         std::span<const json::Value> songs) {
  GW_TRY_STATUS(validate_local_catalog(catalog));
  // The caller has checked plan and songs; refuse rather than trust it blindly.
  auto plan = GroupQueuePlan::from_value(plan_value);
  if (!plan) return err("invalid group plan");
  for (const json::Value& song : songs) {
    const auto k = entry_index(song);
    if (!k || *k >= plan->entries.size()) return err("invalid group resource plan");
    const auto& e = plan->entries[*k];
    // For a queue a, b, a the song of entry 2 is filed as occurrence 2 of "a".
    const std::uint32_t n = occurrence_of(*plan, *k);
    // The old record goes first; keeping it would leave a duplicate that the final check refuses.
    std::erase_if(catalog, [&](const Resource& r) { return r.trackId == e.trackId && r.occurrence == n; });
    catalog.push_back(Resource{e.trackId, n, e.startSeconds, song});
  }
  GW_TRY_STATUS(validate_local_catalog(catalog));
  return catalog;
}

}  // namespace gw::native_group_plan
