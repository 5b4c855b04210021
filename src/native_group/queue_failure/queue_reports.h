#pragma once
// The two reports members send about a running automatic queue (a failure to prepare an entry, and
// readiness for a transition) and the rules by which every member decides alike whether a report belongs
// to the group command it runs. Pure; malformed parts of a command or report give false.

#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "native_group/records/group_records.h"

namespace gw::group_queue_failure {

// {"entryId", "planId", "runId", "type": "queue_failure"}; the ids as they are.
json::Value serialize_queue_failure(const native_group::QueueFailure& failure);

// The failure concerns the current or a later entry of this command's automatic queue.
bool failure_matches_command(const native_group::QueueFailure& failure, const json::Value& command);

// "action"."queue"."entries" holds an entry with this id at `start` or later.
bool queue_lists_entry_from(const json::Value& command, std::string_view entry_id, std::uint64_t start);

// The report concerns this command's confirmed automatic queue at or after its current entry.
bool transition_matches_command(const native_group::TransitionReady& report, const json::Value& command);

}  // namespace gw::group_queue_failure
