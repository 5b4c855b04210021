#pragma once
// The one way a LAN session's events reach group coordination and the front end. Events of a session
// that is no longer current are dropped; the rest are stamped with their operation, cleared of the
// markers only this device sets, acted on (start attempts, the group worker, the group reset), and then
// routed into the group (confirmations, queue aborts, natively scheduled commands) or emitted as
// "local-session-event".

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/events.h"
#include "base/json.h"
#include "native_group/native_group_state.h"
#include "native_start/native_start_state.h"

namespace gw::native_start {

struct SessionHandler {
  std::weak_ptr<NativeStartState> start;
  std::weak_ptr<native_group::NativeGroupState> group;
  std::shared_ptr<const EventEmitter> events;
  std::uint64_t operation = 0;
  std::string lease;  // the operation in decimal: the "lan" transport's endpoint
  std::string code;
};

void handle_session_message(const SessionHandler& handler, json::Value event);

// The listener of the session of `operation` for group `code`; holds the states weakly.
std::function<void(json::Value)> session_message_handler(std::weak_ptr<NativeStartState> start,
                                                         std::weak_ptr<native_group::NativeGroupState> group,
                                                         std::shared_ptr<const EventEmitter> events,
                                                         std::uint64_t operation, std::string code);

}  // namespace gw::native_start
