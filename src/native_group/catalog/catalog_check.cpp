/*
 * Decides which songs a transport command is prepared with. The binding's songs are tried first
 * and returned unchanged if they cover the command. Otherwise the queue is read from the command,
 * its entry is checked, and one song per needed entry is built from a copy of the matching
 * catalogue record. The finished list is checked against the queue once more before it is
 * returned. The first failure ends the work, so no partial list comes back.
 */
#include "native_group/catalog/catalog_check.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "native_group/plan/group_fields.h"
#include "native_group/plan/plan_checks.h"

namespace gw::native_group_catalog {

namespace {

using native_group::GroupQueueEntry;
using native_group::GroupQueuePlan;
using native_group::Resource;
using native_group_plan::member;
using native_group_plan::number_member;

// In seconds; applied to durations, start positions and loop starts.
constexpr double kTolerance = 0.001;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// JSON has no NaN or infinity, so such a result is written as null.
json::Value finite_or_null(double v) { return std::isfinite(v) ? json::Value(v) : json::Value(nullptr); }

// A comparison involving NaN never counts as a difference.
bool differs(double a, double b) { return std::abs(a - b) > kTolerance; }

// No value means "build from the catalogue instead" and is not an error. On a match the result
// carries the binding's own plan and all its songs, including those before the requested entry.
std::optional<CatalogMatch> bound_songs(std::span<const json::Value> songs, const json::Value& plan,
                                        const json::Value& transport) {
  if (songs.empty()) return std::nullopt;
  const auto bound = native_group_plan::entry_index(songs.front());
  const auto requested = native_group_plan::entry_index(transport);
  if (!bound || !requested) return std::nullopt;
  const json::Value* queue = member(transport, "queue");
  if (!native_group_plan::queue_plan_matches(queue ? *queue : json::Value(), plan)) return std::nullopt;
  const json::Value* auto_advance = member(plan, "autoAdvance");
  const bool automatic = auto_advance && auto_advance->is_boolean() && auto_advance->get<bool>();
  // With songs bound from entry 1 on, an automatic queue may ask for entry 1 or 3 but not 0. A
  // manual queue may ask for entry 1 only.
  if (automatic ? *requested < *bound : *requested != *bound) return std::nullopt;
  return CatalogMatch{plan, std::vector<json::Value>(songs.begin(), songs.end())};
}

// Preset leads were computed for the local rate; redoes them for the group entry's rate.
Status convert_presets(json::Value& song, double local_rate, double group_rate) {
  // Indexing adds the member when it is absent, so a song without presets leaves with "presets"
  // set to null.
  json::Value& presets = song["presets"];
  if (!presets.is_array()) return {};
  double floor = 0.0;
  for (json::Value& preset : presets) {
    const auto at = number_member(preset, "atSec");
    if (!at) return err("missing preset position");
    const auto lead = number_member(preset, "repeatPrepareLeadSec");
    if (!lead) return err("missing preset lead");
    // A lead of 2 at local rate 1 becomes 1 at group rate 0.5.
    const double new_lead = *lead / local_rate * group_rate;
    preset["repeatPrepareLeadSec"] = finite_or_null(new_lead);
    const double prepare_at = *at - new_lead;
    // Preparation may not start before the previous preset's position, or before 0 for the first.
    // With leads of 1 and presets at 10 and 10.5, the second would start at 9.5 and is raised to
    // 10.
    preset["prepareAtSec"] = finite_or_null(std::isnan(prepare_at) ? floor : std::max(floor, prepare_at));
    floor = *at;
  }
  return {};
}

Result<json::Value> song_from_catalog(const GroupQueuePlan& plan, std::size_t i, std::span<const Resource> catalog) {
  const GroupQueueEntry& entry = plan.entries[i];
  // Counts the track up to and including entry i. In a queue a, b, c, a the last entry is
  // occurrence 2 and needs the catalogue's second record for "a".
  const auto occurrence = static_cast<std::uint32_t>(
      std::count_if(plan.entries.begin(), plan.entries.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                    [&](const GroupQueueEntry& e) { return e.trackId == entry.trackId; }));
  auto record = std::find_if(catalog.begin(), catalog.end(), [&](const Resource& r) {
    return r.trackId == entry.trackId && r.occurrence == occurrence;
  });
  if (record == catalog.end()) return err("this song occurrence is not in the local catalog");

  const json::Value* local_plan = member(record->song, "plan");
  const auto duration =
      local_plan && local_plan->is_object() ? number_member(*local_plan, "durationSeconds") : std::nullopt;
  if (!record->song.is_object() || !duration) return err("missing local duration");
  // The record must describe the same stretch of the same song, and an entry that loops must loop
  // back to the local start.
  if (differs(*duration, entry.durationSeconds) || differs(record->startSeconds, entry.startSeconds) ||
      (entry.loopStartSeconds && differs(*entry.loopStartSeconds, record->startSeconds))) {
    return err("group timing differs from the local catalog");
  }

  json::Value song = record->song;
  const double local_rate = number_member(song, "playbackRate").value_or(1.0);
  // The leads are divided by this rate, so zero must be stopped before convert_presets runs.
  if (!std::isfinite(local_rate) || local_rate <= 0) return err("invalid local rate");
  GW_TRY_STATUS(convert_presets(song, local_rate, entry.rate));
  // From here the group entry's values replace those of the local set list.
  song["entryIndex"] = static_cast<std::uint64_t>(i);
  song["groupPlanId"] = plan.id;
  song["playbackRate"] = finite_or_null(entry.rate);
  song["breakAfterSec"] = finite_or_null(entry.breakAfterSec);
  song.erase("executeAtMs");
  song.erase("transitionBarrierRequired");
  json::Value& song_plan = song["plan"];
  // The local loop start is dropped first, so the song loops only if the group entry does.
  song_plan.erase("loopStartSeconds");
  if (entry.loopStartSeconds) song_plan["loopStartSeconds"] = finite_or_null(*entry.loopStartSeconds);
  return song;
}

}  // namespace

Result<CatalogMatch> validate_against_catalog(std::span<const json::Value> songs, const json::Value& plan,
                                              std::span<const Resource> catalog, const json::Value& transport) {
  // Comes before any reading of the catalogue, so a command the binding covers succeeds even with
  // an empty one.
  if (auto reused = bound_songs(songs, plan, transport)) return std::move(*reused);

  const json::Value* queue_member = member(transport, "queue");
  json::Value queue = queue_member ? *queue_member : json::Value();
  auto read = GroupQueuePlan::from_value(queue);
  if (!read) return err("missing group plan");
  const GroupQueuePlan group_plan = std::move(read).value();
  const auto index = native_group_plan::entry_index(transport);
  if (!index) return err("missing entry");
  const json::Value* track = member(transport, "trackId");
  const std::string track_id = track && track->is_string() ? track->get<std::string>() : "";
  // A missing rate or position becomes NaN and a missing track an empty string, which leaves the
  // verdict on them to entry_matches.
  const double rate = number_member(transport, "rate").value_or(kNaN);
  const double position = number_member(transport, "position").value_or(kNaN);
  if (!native_group_plan::entry_matches(group_plan, true, *index, track_id, rate, position)) {
    return err("invalid group transport");
  }

  // An automatic queue runs on by itself and needs every song to its end; a manual one needs just
  // the requested entry. With four entries and index 1 that is songs 1 to 3, or song 1 alone.
  const std::size_t last = group_plan.auto_advances() ? group_plan.entries.size() : *index + 1;
  std::vector<json::Value> built;
  for (std::size_t i = *index; i < last; ++i) {
    GW_TRY(json::Value song, song_from_catalog(group_plan, i, catalog));
    built.push_back(std::move(song));
  }
  // Each song was checked alone so far; this checks the list as a whole against the queue it is
  // returned with.
  GW_TRY_STATUS(native_group_plan::validate_group_resource_plan(queue, built));
  return CatalogMatch{std::move(queue), std::move(built)};
}

}  // namespace gw::native_group_catalog
