#pragma once
// Single facts pulled out of group messages (transport states, commands, confirmations, start ids).
// They read the parsed value, not a typed record, so one malformed member never makes a whole message
// unreadable: a member of the wrong type counts as absent and every reader answers none or false.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "native_group/records/group_records.h"

namespace gw::native_group_plan {

// A member holding a non-negative integer (3 qualifies; 3.0, -1 and "3" do not).
std::optional<std::uint64_t> unsigned_member(const json::Value& object, std::string_view key);
// A member holding any number, as f64.
std::optional<double> number_member(const json::Value& object, std::string_view key);
// True only for a member holding JSON true.
bool true_member(const json::Value& object, std::string_view key);
// The member when `object` is an object holding it; nullptr otherwise.
const json::Value* member(const json::Value& object, std::string_view key);

// "entryIndex" of an object.
std::optional<std::uint64_t> entry_index(const json::Value& v);

// The queue entry the transport stands on, as a readiness record.
std::optional<native_group::QueueReadyFor> transport_ready_target(const json::Value& transport);

// The transport plays an automatic queue whose transitions need the group's confirmation.
bool transport_auto_advance(const json::Value& transport);
// The value written as "transitionBarrierRequired" into prepared songs; the same rule.
bool transition_barrier_required(const json::Value& transport);

// The command's action plays an automatic queue (confirmation not considered).
bool action_auto_advance_playing(const json::Value& message);

// When entry `target` starts if the current entry plays on from "position" at its rate and every entry
// is followed by its break; in the time base of the action's "executeAt". None across a looping entry.
std::optional<double> projected_entry_start_ms(const json::Value& message, std::uint64_t target);

// Moves "validUntil" and "transition"."executeAt" by `offset_ms`; a sum that is not finite becomes null.
void shift_confirmation_times(json::Value& confirmation, double offset_ms);

// "prefix:number", split at the first ':'; prefix 1..64 bytes, number plain decimal digits within u64.
std::optional<std::pair<std::string, std::uint64_t>> parse_key_value_pair(std::string_view text);

}  // namespace gw::native_group_plan
