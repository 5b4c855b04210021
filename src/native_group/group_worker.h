#pragma once
// The group worker: one thread that watches the group between commands while it has a transport or a
// confirmation window. Each cycle turns expired windows and engine set-list errors into queue failures,
// runs the prepared binding's transition exchange, and delivers every recorded queue failure over every
// transport it has not come back through yet; then it sleeps one cycle.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "native_group/native_group_state.h"

namespace gw::native_group {

// The thread body; ends once the group has neither transports nor confirmation windows.
void run_group_worker(std::shared_ptr<NativeGroupState> group);
// One cycle without the sleep; false when the worker has ended (the running flag is cleared).
bool run_group_worker_cycle(NativeGroupState& group);

// The failure an expired window stands for.
struct ExpiredStart {
  std::string code;
  std::string command_id;
  QueueFailure failure;
};
// Each window is asked with a fresh reading of `clock`; `status` (the cycle's engine status) gives the
// entry index when it has one.
std::vector<ExpiredStart> expired_start_failures(const GroupData& data, const json::Value* status,
                                                 const clock::Clock& clock);

// A recorded failure still owed to a transport.
struct FailureDelivery {
  std::string kind;
  std::string endpoint;
  QueueFailure failure;
};
std::vector<FailureDelivery> undelivered_queue_failures(const GroupData& data);

// Sends one delivery over its transport; the transport's text when it cannot go out.
Status deliver_queue_failure(const NativeGroupState& group, const FailureDelivery& delivery);

// A LAN lease: unsigned decimal, one leading "+" allowed; "invalid LAN lease" otherwise.
Result<std::uint64_t> parse_lan_lease(std::string_view lease);

}  // namespace gw::native_group
