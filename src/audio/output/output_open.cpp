#include "audio/output/output_open.h"

namespace gw::audio::output_open {

Result<OpenTicket> begin_open(OpenGuard& guard, std::chrono::milliseconds timeout) {
  auto current = guard.lock_ignoring_poison();
  if (*current && !current->get()->lock().finished()) return err(std::string(kOpenStillPendingText));
  auto ticket = std::make_shared<PendingOpen>(clock::now() + timeout);
  *current = ticket;
  return OpenTicket(std::move(ticket));
}

FinishOutcome finish_open(PendingOpen& ticket, std::atomic<uint32_t>& output_state) {
  auto flags = ticket.lock();
  if (flags.abandoned() || clock::now() >= ticket.deadline()) return {true, std::string(kOpenTimedOutText)};
  uint32_t connecting = 3;
  if (output_state.compare_exchange_strong(connecting, 0)) return {};
  return {false, std::string(kDeviceFailedWhileConnectingText)};
}

}  // namespace gw::audio::output_open
