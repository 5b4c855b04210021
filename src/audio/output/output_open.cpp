/*
 * Issues a shared ticket for one output open at a time and later uses that ticket to decide
 * whether the connecting state may become running.
 */
#include "audio/output/output_open.h"

#include "audio/engine/output_status.h"

namespace gw::audio::output_open {

Result<OpenTicket> begin_open(OpenGuard& guard, std::chrono::milliseconds timeout) {
  auto current = guard.lock_ignoring_poison();
  if (*current && !current->get()->lock().finished()) return err(std::string(kOpenStillPendingText));
  auto ticket = std::make_shared<PendingOpen>(clock::now() + timeout);
  *current = ticket;
  return OpenTicket(std::move(ticket));
}

FinishOutcome finish_open(PendingOpen& ticket, EngineState& state) {
  // Held until return, so an abandon cannot slip in between this check and finish_connecting.
  auto flags = ticket.lock();
  if (flags.abandoned() || clock::now() >= ticket.deadline()) return {true, std::string(kOpenTimedOutText)};
  if (finish_connecting(state)) return {};
  return {false, std::string(kDeviceFailedWhileConnectingText)};
}

}  // namespace gw::audio::output_open
