#pragma once
// The worker's exchange for a prepared automatic queue, once per cycle: this member tells every attached
// transport of the room which entry its engine is ready to move to, and hands the engine the permit for
// the next entry once every required participant has confirmed the same transition. Nothing is kept
// between cycles: both are sent again while their conditions hold.

#include <optional>

#include "base/json.h"
#include "native_group/native_group_state.h"

namespace gw::native_group {

// The transition every required participant confirmed: its entry and instant, valid until the earliest
// of their validities (native ms).
struct AgreedTransition {
  Permit permit;
  double valid_until = 0;
};
std::optional<AgreedTransition> agreed_transition(const group_confirmation::GroupConfirmationWindow& window);

// The report this member sends for `status`, when the engine is ready for a transition of `message`.
std::optional<TransitionReady> transition_report(const GroupBinding& binding, const json::Value& message,
                                                 const json::Value& status);

// The exchange itself (GroupEnvironment::report_transition_and_permit).
void report_transition_and_permit(NativeGroupState& group, const GroupBinding& binding, const json::Value& message,
                                  const json::Value& status);

}  // namespace gw::native_group
