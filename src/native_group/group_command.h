#pragma once
// Applying a received group command: deciding under the state lock whether it is for this connection's
// group, already failed, cancelled or a repeat, and preparing a new one on the engine: the right song,
// plan, rate, position and native set list from its entry on, and for a timed start playback scheduled at
// the agreed instant on the engine clock. One preparation at a time (the operation lock); each engine step
// is followed by a check that the command is still the one the group wants.

#include <cstdint>
#include <string>

#include "base/json.h"
#include "native_group/native_group_state.h"

namespace gw::native_group {

// {"type": "ready", "ready": false, "readyFor": null}
json::Value not_ready_reply();

void apply_group_command(NativeGroupState& group, std::string kind, std::string endpoint, json::Value message,
                         json::Value action, JsonCallback ready, JsonCallback relay);

struct GroupCommandPreparation {
  std::string command_id;
  json::Value action;
  json::Value message;
  JsonCallback forward;  // receives the command message (or its queue abort) when the preparation ends
  std::uint64_t sequence = 0;
};

// Starts the preparation on the blocking pool; nobody waits for it.
void spawn_prepare_group_command(NativeGroupState& group, GroupCommandPreparation job);
void prepare_group_command(NativeGroupState& group, GroupCommandPreparation job);

// None while the command is still the latest group work and, for an automatic transition, its confirmed
// window is still alive; else "native group command superseded".
Status check_command_current(NativeGroupState& group, std::uint64_t sequence, const json::Value& action,
                             const GroupBinding& binding, const std::string& command_id);

}  // namespace gw::native_group
