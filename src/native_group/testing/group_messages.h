#pragma once
// Group messages for tests, as the transports deliver them.

#include <cstdint>
#include <string>

#include "base/json.h"
#include "native_group/plan/group_plan_fixtures.h"
#include "native_group/records/group_records.h"

namespace gw::native_group::testing {

// A group command standing on entry `index` of `plan`, playing from `execute_at` and needing the group's
// confirmation; with an automatic plan it is an automatic transition.
inline json::Value group_command(const GroupQueuePlan& plan, const std::string& command_id, std::uint64_t index,
                                 double execute_at, bool playing = true) {
  return json::Value{{"type", "command"},
                     {"command_id", command_id},
                     {"action", native_group_plan::testing::transport_on(plan, index, 0, playing, execute_at)}};
}

// The stored form of a command: what the gate and the command handling keep per group code.
inline json::Value stored_message(const json::Value& command) {
  return json::Value{{"command_id", command["command_id"]}, {"action", command["action"]}};
}

inline json::Value confirmation(const std::string& run_id, const std::string& plan_id, double valid_until) {
  return json::Value{{"runId", run_id}, {"planId", plan_id}, {"validUntil", valid_until}};
}

inline QueueFailure failure_of(const json::Value& command, std::uint64_t index) {
  const auto& action = command["action"];
  return QueueFailure{command["command_id"].get<std::string>(), action["queue"]["id"].get<std::string>(),
                      action["queue"]["entries"][index]["entryId"].get<std::string>()};
}

}  // namespace gw::native_group::testing
