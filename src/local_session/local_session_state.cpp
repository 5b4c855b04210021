#include "local_session/local_session_state.h"

namespace gw::local_session {

Status cancel_start(LocalSessionState& state, std::uint64_t operation, std::string_view /*command_id*/) {
  // The operation is compared under the slot lock so that a host, join or leave cannot slip in between.
  GW_TRY(auto slot, state.slot.lock_or("local session state poisoned"));
  if (operation != state.operation.load()) return err("Подключение группы изменилось");
  // An empty slot holds no session, so there is no prepared or committed start to forget.
  return {};
}

}  // namespace gw::local_session
