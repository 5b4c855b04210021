/*
 * Builds plans, songs and transports for tests, with songs and transports derived from a plan so
 * that their ids, tracks, rates and durations agree with it until a test alters one.
 */
#pragma once
// Test builders: a queue plan, the prepared songs that fit it, and a transport state standing on it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "native_group/records/group_records.h"

namespace gw::native_group_plan::testing {

// Entry k gets the id "<plan id>:k".
inline native_group::GroupQueuePlan make_plan(std::vector<native_group::GroupQueueEntry> entries,
                                              std::optional<bool> auto_advance, std::string id = "p") {
  for (std::size_t k = 0; k < entries.size(); ++k) {
    // An id set by the caller stays; empty ones in a plan named p become p:0, p:1 and so on by
    // position. This has to run before the return, which moves id away.
    if (entries[k].entryId.empty()) entries[k].entryId = id + ":" + std::to_string(k);
  }
  return {1, std::move(id), auto_advance, std::move(entries)};
}

inline native_group::GroupQueueEntry entry(std::string track, double duration = 180, double start = 0, double rate = 1,
                                           double break_after = 0, std::optional<double> loop_start = std::nullopt) {
  // The entry id stays empty until make_plan fills it. The values are positional, so they must
  // follow the member order of GroupQueueEntry.
  return {"", std::move(track), duration, start, rate, break_after, loop_start};
}

inline json::Value to_json(const native_group::GroupQueuePlan& plan) {
  json::Value holder = json::Value::object();
  plan.serialize(holder);
  return holder["queue"];
}

// The set-list song object prepared for entry `index`.
inline json::Value song_for(const native_group::GroupQueuePlan& plan, std::uint64_t index) {
  const auto& e = plan.entries.at(index);
  return json::Value{{"entryIndex", index},
                     {"trackId", e.trackId},
                     {"groupPlanId", plan.id},
                     {"plan", {{"trackId", e.trackId}, {"durationSeconds", e.durationSeconds}}}};
}

// first + count must not pass the end of the plan, because song_for uses at, which throws
// std::out_of_range.
inline std::vector<json::Value> songs_for(const native_group::GroupQueuePlan& plan, std::uint64_t first,
                                          std::uint64_t count) {
  std::vector<json::Value> out;
  for (std::uint64_t k = first; k < first + count; ++k) out.push_back(song_for(plan, k));
  return out;
}

// A transport standing on entry `index` at `position`, reached at `execute_at`.
inline json::Value transport_on(const native_group::GroupQueuePlan& plan, std::uint64_t index, double position,
                                bool playing, double execute_at) {
  json::Value t = json::Value::object();
  plan.serialize(t);
  native_group::write_entry_index_field(t, index);
  t["trackId"] = plan.entries.at(index).trackId;
  t["rate"] = plan.entries.at(index).rate;
  t["position"] = position;
  t["playing"] = playing;
  t["executeAt"] = execute_at;
  // With playing true and a plan that advances by itself, this makes transport_auto_advance answer
  // true.
  t["confirmationRequired"] = true;
  return t;
}

}  // namespace gw::native_group_plan::testing
