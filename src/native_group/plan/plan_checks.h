#pragma once
// Whether a group queue plan is valid, whether a member's prepared songs fit it, and whether two plans
// are the same. Pure: inputs are only read; a failure is one short English text.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "native_group/records/group_records.h"

namespace gw::native_group_plan {

// The plan is valid and its entry `index` carries `track_id`, exactly `rate` and lasts at least until
// `position`. Without a plan: true exactly when none was expected.
bool entry_matches(const std::optional<native_group::GroupQueuePlan>& plan, bool expected, std::uint64_t index,
                   std::string_view track_id, double rate, double position);

// The prepared songs (set-list song objects) cover the plan from their first entry on: all of it for an
// automatic queue, that one entry for a manual one.
Status validate_group_resource_plan(const json::Value& plan, std::span<const json::Value> songs);

// Both read as plans and are equal member for member (floats exactly).
bool queue_plan_matches(const json::Value& queue, const json::Value& plan);

}  // namespace gw::native_group_plan
