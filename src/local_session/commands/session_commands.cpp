/*
 * Both commands look up their link under the session lock and keep that lock until they return, so
 * the session cannot be replaced while the link pointer is in use.
 */
#include "local_session/commands/session_commands.h"

#include <cstdlib>

#include "local_session/commands/transport_commands.h"
#include "local_session/wire/client_message.h"

namespace gw::local_session {

Status send_command(LocalSessionState& state, const TransportAction& action, std::string_view command_id) {
  GW_TRY(auto slot, state.slot.lock_or("local session state poisoned"));
  MasterLink* link = master_link(*slot);
  if (!link) return err("это устройство не является локальным мастером");
  return send_transport_action(*link, action, command_id, state.native_now());
}

Status send_ready(LocalSessionState& state, bool ready, const std::optional<native_group::QueueReadyFor>& ready_for) {
  GW_TRY(auto slot, state.slot.lock_or("local session state poisoned"));
  PeerLink* link = peer_link(*slot);
  // Having no peer link is a success: there is no master to report to.
  if (!link) return {};
  {
    auto up = link->link_up->lock();
    // A holder of the link flag that failed leaves the peer in an unknown state.
    if (up.poisoned()) std::abort();
    // The flag's lock ends with this block, before the line is queued, so the link may still drop
    // afterwards; the answer holds only for the moment of the look.
    if (!*up) return err("LAN переподключается");
  }
  const std::string line = ClientMessage{ClientMessage::Ready{ready, ready_for}}.to_line();
  if (!link->outgoing.send(line)) return err("локальное соединение закрыто");
  return {};
}

}  // namespace gw::local_session
