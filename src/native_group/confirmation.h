#pragma once
// Confirmations of group starts, and the gate that lets an automatic transition reach the engine only once
// the group has confirmed it.

#include <string>
#include <string_view>

#include "base/json.h"
#include "native_group/native_group_state.h"

namespace gw::native_group {

// A "start_confirmed" value (or the "confirmation" of a group command) from the connection `endpoint` of
// transport `kind`: kept as that connection's latest confirmation and applied to its group's window; the
// applications waiting on a window it confirms run after the lock is released. Anything that does not read
// or apply is dropped.
void handle_confirmation(NativeGroupState& group, std::string_view kind, std::string_view endpoint, json::Value value);

// A natively scheduled group command as it arrived, with what to call back.
struct GroupCommandHandling {
  std::string kind;
  std::string endpoint;
  json::Value message;
  json::Value action;  // the message's "action", times on the native clock; null when absent
  JsonCallback ready;  // the readiness reporter
  JsonCallback relay;  // the event sink
};

// Applies a command at once unless it is an automatic transition; such a one waits on its group's
// confirmation window (opened here for a new start) and is applied when the window confirms, or dropped
// silently when it is stale, given up, refused, expired or came over an unregistered transport.
void handle_group_command_closure(NativeGroupState& group, GroupCommandHandling handling);

}  // namespace gw::native_group
