#pragma once
// The confirmations of one group start: whether an incoming confirmation counts, whether the start is
// confirmed, and whether the window has expired. Pure bookkeeping over native time; the caller holds the
// group state lock and passes the current time in.

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "native_group/records/group_records.h"

namespace gw::group_confirmation {

// Confirmable only before deadline - kConfirmBeforeMs; a confirmation counts towards confirming when it
// is valid until at least deadline + kValidAfterMs; one valid for more than kValidityMs + kValidAfterMs
// from now is refused, so confirmations can only complete a window from 1500 ms before its deadline.
inline constexpr double kConfirmBeforeMs = 200;
inline constexpr double kValidAfterMs = 100;
inline constexpr double kValidityMs = 1500;

struct GroupConfirmationWindow {
  std::string run_id;
  std::string plan_id;
  std::vector<std::string> required;                      // participant ids ("kind:endpoint")
  std::unordered_map<std::string, double> confirmations;  // latest accepted validUntil per participant
  std::unordered_map<std::string, native_group::Permit> permits;
  double deadline = 0;  // the start instant, native ms
  bool confirmed = false;
  bool expired = false;  // set by the group reset; nothing clears it
  // Completed by the caller once try_confirm has returned true (take the list out first).
  std::vector<std::function<void()>> waiters;

  void record_confirmation(std::string_view participant, const native_group::Confirmation& confirmation, double now);
  bool try_confirm(double now);
  bool is_expired(double now) const;
};

}  // namespace gw::group_confirmation
