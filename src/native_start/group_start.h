#pragma once
// The joint start of one song over the LAN session and a room at once: registered as the pending
// attempt, negotiated in four steps on both channels (prepare, commit, release, confirm), then waited
// out until the agreed instant. Every failure after registration withdraws the start from both channels
// and stops it here, so nobody plays alone. Once confirmed, the renewal keeps the group's confirmation
// alive until the attempt is cancelled.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/json.h"
#include "base/result.h"
#include "base/runtime.h"
#include "native_group/native_group_state.h"
#include "native_start/native_start_state.h"

namespace gw::native_start {

// The start instant lies this far after the commit step begins.
inline constexpr double kStartLeadMs = 1000;
// The confirmed start is confirmed again this often.
inline constexpr std::chrono::milliseconds kRenewalPeriod{300};
// Prefix of the stop that withdraws an aborted start.
inline constexpr std::string_view kStopPrefix = "native-cancel-";

struct GroupStartRequest {
  std::string socket_id;
  std::uint64_t lan_operation = 0;
  std::string command_id;
  json::Value action;
};

// Nothing once the agreed instant is reached, else one text.
rt::Task<Status> run_group_start(std::shared_ptr<NativeStartState> start,
                                 std::shared_ptr<native_group::NativeGroupState> group, GroupStartRequest request);

// Records `command_id` as cancelled and cancels the attempts that carry it; the running start notices.
void cancel_group_start(NativeStartState& start, std::string_view command_id);

// The live-socket half of a prepare, commit or release step: the readiness gate, the times moved onto
// the server's clock, then the room's reply.
rt::Task<Status> live_socket_start_leg(std::shared_ptr<native_group::LiveGroupLink> live, std::string socket_id,
                                       json::Value message, std::string expected_kind, std::string command_id,
                                       rt::CancellationToken cancel);

// Confirms the start again every period until its token is cancelled or a renewal fails (which cancels
// it); then fails the start's future on the engine and empties `confirmed` if it still holds it.
rt::Task<void> run_authority_renewal(std::shared_ptr<NativeStartState> start,
                                     std::shared_ptr<native_group::NativeGroupState> group,
                                     std::shared_ptr<GroupStartAttempt> attempt);

// The group's window for `code` belongs to `command_id` and has not expired.
bool start_confirmation_valid(native_group::NativeGroupState& group, std::string_view code,
                              std::string_view command_id);
// While `command_id` is still the code's last command: the engine ends the prepared set list's
// automatic transitions, and on its acceptance the queue failure is recorded. Blocking.
void fail_start_future(native_group::NativeGroupState& group, const std::string& code, const std::string& command_id);

}  // namespace gw::native_start
