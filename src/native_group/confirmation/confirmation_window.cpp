/*
 * Decides from the validities of one start's participants whether it may go ahead and how long it
 * stays alive. Accepted confirmations are stored per participant, confirming needs all required
 * ones to reach past the deadline, and a confirmed window then lives only as long as the shortest
 * of them.
 */
#include "native_group/confirmation/confirmation_window.h"

#include <algorithm>
#include <cmath>

namespace gw::group_confirmation {

void GroupConfirmationWindow::record_confirmation(std::string_view participant,
                                                  const native_group::Confirmation& confirmation, double now) {
  if (expired || !std::isfinite(now)) return;
  // A confirmed window keeps recording so members can extend their validity, until it runs out.
  if (confirmed && is_expired(now)) return;
  if (confirmation.runId != run_id || confirmation.planId != plan_id) return;
  const double v = confirmation.validUntil;
  if (!std::isfinite(v) || v <= now || v > (now + kValidityMs) + kValidAfterMs) return;
  if (std::find(required.begin(), required.end(), participant) == required.end()) return;
  // A new entry starts at 0, so the first positive validity replaces it.
  double& stored = confirmations[std::string(participant)];
  if (v <= stored) return;  // an older or equal validity never replaces a newer one, nor its permit
  stored = v;
  if (confirmation.transition) {
    permits.insert_or_assign(std::string(participant), *confirmation.transition);
  } else {
    permits.erase(std::string(participant));
  }
}

bool GroupConfirmationWindow::try_confirm(double now) {
  if (expired || confirmed) return false;
  if (now >= deadline - kConfirmBeforeMs) return false;
  if (!required.empty()) {
    if (confirmations.empty()) return false;
    for (const auto& id : required) {
      auto it = confirmations.find(id);
      // For a deadline of 10000 each member must be valid until at least 10100.
      if (it == confirmations.end() || it->second < deadline + kValidAfterMs) return false;
    }
  }
  confirmed = true;
  return true;
}

bool GroupConfirmationWindow::is_expired(double now) const {
  if (expired) return true;
  // The same bound as in try_confirm: an open window expires exactly when it can no longer
  // confirm.
  if (!confirmed) return now >= deadline - kConfirmBeforeMs;
  if (required.empty()) return false;
  if (confirmations.empty()) return true;
  for (const auto& id : required) {
    auto it = confirmations.find(id);
    if (it == confirmations.end() || now >= it->second) return true;
  }
  return false;
}

}  // namespace gw::group_confirmation
