#pragma once
// Turns the group's transport state into this member's native set list: which prepared songs, from
// which position, starting at which engine-clock instant.

#include <cstdint>
#include <span>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "native_group/records/group_records.h"

namespace gw::native_group_plan {

struct PreparedGroupStart {
  // Copies of the songs from the current entry on, stamped with "transitionBarrierRequired" and, while
  // playing, "executeAtMs" (engine-clock ms).
  std::vector<json::Value> prepared_songs;
  json::Value ready_for;  // the transport's ready target: "planId", "entryId", "queuePrepared" when set
  double position_seconds = 0;
  double start_at_ms = 0;  // engine-clock instant at which position_seconds is or was reached
  std::uint64_t current_entry = 0;
  bool is_playing = false;
};

// Where the group stands at `now` when its transport stood on `entry` at `position` at `execute_at`:
// the entry, the position in it and the instant that position is or was reached (ms, the transport's
// time base). The plan must be valid and `entry` one of its entries.
struct GroupPosition {
  std::uint64_t entry = 0;
  double position_seconds = 0;
  double reached_at_ms = 0;
  bool playing = false;
};
GroupPosition project_to_now(const native_group::GroupQueuePlan& plan, std::uint64_t entry, double position,
                             double execute_at, bool playing, double now);

// `now` is native time (ms); `clock_offset_ms` is the engine clock minus native time. Transport times
// are native time.
Result<PreparedGroupStart> prepare_group_plan(const json::Value& plan, std::span<const json::Value> songs,
                                              const json::Value& transport, double now, double clock_offset_ms);

}  // namespace gw::native_group_plan
