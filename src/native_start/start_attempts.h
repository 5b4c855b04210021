#pragma once
// Start attempts after they are made: whether the room is still the one a start was agreed with, the
// entry points that call starts off when their basis goes (a LAN operation, a live socket, a new
// participant list), releasing the group commands that waited for a start's confirmation, and the gate
// that decides whether a received group command runs now, waits for the local start or is dropped.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "native_group/confirmation.h"
#include "native_group/native_group_state.h"
#include "native_group/records/group_records.h"
#include "native_start/native_start_state.h"

namespace gw::native_start {

// {"id", "master"} of each participant, sorted by "id" (stable); empty for a value that is no array.
json::Value read_peer_fields(const json::Value& participants);
// Same members and masters as the snapshot, and everybody is master or ready.
bool roster_ready(const json::Value& snapshot, const json::Value& current);
// As roster_ready, and every non-master is still ready for what it was ready for in the snapshot, or is
// now ready for `target` (the start's own entry; a report that was late for the snapshot).
bool roster_ready_for_same_queue(const json::Value& snapshot, const json::Value& current,
                                 const std::optional<native_group::QueueReadyFor>& target = std::nullopt);
// Where roster_ready_for_same_queue fails (a participant and its field), for a log line.
std::string describe_roster_change(const json::Value& snapshot, const json::Value& current,
                                   const std::optional<native_group::QueueReadyFor>& target);

// Cancels the confirmed, then the pending attempt made over the LAN session of `operation`.
void cancel_lan_starts(NativeStartState& start, std::uint64_t operation);
// The same for the attempts made over the live socket `socket_id`.
void cancel_socket_starts(NativeStartState& start, std::string_view socket_id);
// A new participant list of the room behind `socket_id`: the confirmed attempt ends unless the roster is
// still ready, the pending one also when a member's readiness target changed (other than to the start's).
void recheck_socket_starts(NativeStartState& start, std::string_view socket_id, const json::Value& participants);
// The same for a LAN session's participant list.
void recheck_lan_starts(NativeStartState& start, std::uint64_t operation, const json::Value& participants);

// Marks the attempt confirmed and runs what waited for it, unless it is cancelled by then.
void fire_start_attempt(GroupStartAttempt& attempt);

// A natively scheduled group command from transport `handling.kind` at `handling.endpoint`. A command of
// the start being agreed over the same connection waits (at most 2) until that start is confirmed; a
// command that supersedes or cancels the start cancels it.
void run_or_defer_group_command(NativeStartState& start, native_group::NativeGroupState& group,
                                native_group::GroupCommandHandling handling);
// The same with what runs a command given (the group's handling above).
using CommandRunner = std::function<void(native_group::GroupCommandHandling)>;
void run_or_defer_group_command(NativeStartState& start, native_group::GroupCommandHandling handling,
                                CommandRunner run);

}  // namespace gw::native_start
