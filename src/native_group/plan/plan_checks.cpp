/*
 * Decides whether a queue plan is well formed and whether prepared songs or a playback position
 * fit it. entry_matches checks one entry and runs the full plan check before it indexes into the
 * plan. validate_group_resource_plan calls it for the first song, which settles the plan and the
 * starting index, then checks the number of songs and compares them one by one with consecutive
 * entries.
 */
#include "native_group/plan/plan_checks.h"

#include <cmath>
#include <set>

#include "native_group/plan/group_fields.h"

namespace gw::native_group_plan {

namespace {

using native_group::GroupQueueEntry;
using native_group::GroupQueuePlan;

bool id_length_ok(std::string_view id) { return !id.empty() && id.size() <= 128; }

bool entry_valid(const GroupQueueEntry& e) {
  const double d = e.durationSeconds;
  const double s = e.startSeconds;
  if (!id_length_ok(e.trackId)) return false;
  if (!(std::isfinite(d) && d > 0 && d <= 86400)) return false;
  if (!(std::isfinite(s) && s >= 0 && d > s)) return false;
  if (!(std::isfinite(e.rate) && e.rate >= 0.25 && e.rate <= 4)) return false;
  if (!(std::isfinite(e.breakAfterSec) && e.breakAfterSec >= 0 && e.breakAfterSec <= 600)) return false;
  if (e.loopStartSeconds) {
    const double l = *e.loopStartSeconds;
    // The loop start is bounded by the duration alone, so with startSeconds 10 a loop start of 5
    // is valid.
    if (!(std::isfinite(l) && l >= 0 && l < d)) return false;
  }
  return true;
}

bool plan_valid(const GroupQueuePlan& plan) {
  if (plan.version != 1) return false;
  if (!id_length_ok(plan.id)) return false;
  if (plan.entries.empty() || plan.entries.size() > 512) return false;
  std::set<std::string_view> ids;
  for (const auto& e : plan.entries) {
    if (!id_length_ok(e.entryId) || !ids.insert(e.entryId).second) return false;
    if (!entry_valid(e)) return false;
  }
  return true;
}

bool text_member_equals(const json::Value& object, std::string_view key, std::string_view expected) {
  const json::Value* m = member(object, key);
  return m && m->is_string() && m->get_ref<const std::string&>() == expected;
}

bool song_matches(const json::Value& song, std::uint64_t index, const GroupQueuePlan& plan) {
  // The index is not checked here; the caller's count check keeps it inside the plan.
  const GroupQueueEntry& e = plan.entries[index];
  if (entry_index(song) != index) return false;
  if (!text_member_equals(song, "trackId", e.trackId)) return false;
  if (!text_member_equals(song, "groupPlanId", plan.id)) return false;
  const json::Value* song_plan = member(song, "plan");
  if (!song_plan || !song_plan->is_object() || !text_member_equals(*song_plan, "trackId", e.trackId)) return false;
  const auto duration = number_member(*song_plan, "durationSeconds");
  // The negated <= makes a NaN difference fail too. For a 180 s entry, 180.0005 passes and 180.002
  // does not.
  if (!duration || !(std::abs(*duration - e.durationSeconds) <= 0.001)) return false;
  // Narrower than the 0.25 to 4 a plan may hold: an entry at rate 2 passes the plan check, but no
  // song matches it.
  return e.rate >= 0.5 && e.rate <= 1.25;
}

}  // namespace

bool entry_matches(const std::optional<GroupQueuePlan>& plan, bool expected, std::uint64_t index,
                   std::string_view track_id, double rate, double position) {
  if (!plan) return !expected;
  if (!expected) return false;
  if (!plan_valid(*plan)) return false;
  if (index >= plan->entries.size()) return false;
  const GroupQueueEntry& e = plan->entries[index];
  return e.trackId == track_id && e.rate == rate && e.durationSeconds >= position;
}

Status validate_group_resource_plan(const json::Value& plan_value, std::span<const json::Value> songs) {
  auto plan = GroupQueuePlan::from_value(plan_value);
  if (!plan) return err("invalid group plan");
  const auto first = songs.empty() ? std::nullopt : entry_index(songs[0]);
  if (!first) return err("empty resource plan");

  const json::Value* track = member(songs[0], "trackId");
  const std::string_view t0 = track && track->is_string() ? std::string_view(track->get_ref<const std::string&>()) : "";
  const double r0 = *first < plan->entries.size() ? plan->entries[*first].rate : 0.0;
  // The rate comes from the entry itself, so this call really tests the plan, the index and the
  // track. It must come before the subtraction below, which would wrap for an index past the end.
  if (!entry_matches(*plan, true, *first, t0, r0, 0.0)) return err("invalid group resource plan");

  // With 5 entries and a first index of 2, an automatic queue needs 3 songs and a manual one needs
  // 1.
  const std::size_t expected = plan->auto_advances() ? plan->entries.size() - *first : 1;
  // A plan may hold 512 entries but one call takes at most 256 songs, so an automatic plan of 300
  // can pass from index 44 on.
  if (songs.size() != expected || songs.size() > 256) return err("invalid group resource plan");

  for (std::size_t i = 0; i < songs.size(); ++i) {
    if (!song_matches(songs[i], *first + i, *plan)) return err("group resources do not match the accepted plan");
  }
  return ok_status();
}

bool queue_plan_matches(const json::Value& queue, const json::Value& plan) {
  auto a = GroupQueuePlan::from_value(queue);
  auto b = GroupQueuePlan::from_value(plan);
  // Member-wise equality compares floats with ==, so NaN never matches and -0 equals 0.
  return a && b && *a == *b;
}

}  // namespace gw::native_group_plan
