#pragma once
// Binding this computer to a group's queue and dropping that binding again. Both run as tasks; their
// engine steps run on the blocking pool under the operation lock, which the task waits for.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/runtime.h"
#include "native_group/native_group_state.h"

namespace gw::native_group {

// Checks the songs against the queue and merges them into the catalogue, then binds when the engine holds
// the set list `generation` of this queue and a transport still carries `code`. Texts: those of the plan
// and catalogue checks, the "status" error, "native group registration changed", "native group
// connection is no longer active", or the runtime's text for a failed job.
rt::Task<Status> bind_group(std::shared_ptr<NativeGroupState> group, std::string code, json::Value queue,
                            std::vector<json::Value> songs, std::uint64_t generation,
                            std::optional<std::vector<Resource>> catalog);
Status bind_group_blocking(NativeGroupState& group, std::string code, std::vector<json::Value> songs,
                           std::vector<Resource> catalog, json::Value queue, std::uint64_t generation);

// Drops the binding and the group's start state at once, then stops the engine when it still plays the
// dropped binding's set list. Texts: the "pause" or "cancel" error, or the runtime's text.
rt::Task<Status> unbind_group(std::shared_ptr<NativeGroupState> group);
Status unbind_group_blocking(NativeGroupState& group, const GroupBinding& binding);

// The stored message when it is for this queue plan; else none.
std::optional<json::Value> message_for_queue(const std::optional<json::Value>& message, const json::Value& queue);

}  // namespace gw::native_group
