/*
 * Holds automatic transitions back until their group has confirmed them and lets other commands
 * through directly. A confirmation is kept per participant and recorded in its group's window; a
 * transition finds or opens that window and leaves a waiter there that applies it. Whichever
 * arrives last completes the window, takes the waiters out under the state lock and runs them
 * after releasing it.
 */
#include "native_group/confirmation.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "native_group/group_command.h"
#include "native_group/group_json.h"
#include "native_group/plan/group_fields.h"

namespace gw::native_group {

namespace {

using group_confirmation::GroupConfirmationWindow;
using group_confirmation::kValidAfterMs;
using group_confirmation::kValidityMs;
using Waiter = std::function<void()>;

// Both callers reach this after their lock scope has closed, so no waiter starts while they hold
// the group state.
void run_all(std::vector<Waiter>& waiters) {
  for (auto& w : waiters) w();
}

}  // namespace

void handle_confirmation(NativeGroupState& group, std::string_view kind, std::string_view endpoint, json::Value value) {
  auto read = json::read<Confirmation>(value);
  if (!read) return;
  Confirmation confirmation = std::move(read).value();
  std::vector<Waiter> released;
  {
    auto data = group.lock();
    const double now = group.native_now();
    auto transport = data->transports.find(kind);
    // The endpoint must be the one now registered for this kind, so a value from a connection that
    // has since been replaced is dropped.
    if (transport == data->transports.end() || transport->second.endpoint != endpoint) return;
    const double v = confirmation.validUntil;
    // Checked here as well as in the window, because the value is stored even when no window
    // exists. At now = 9000, validities above 9000 and up to 10600 pass.
    if (!std::isfinite(v) || !(now < v) || !(v <= now + kValidityMs + kValidAfterMs)) return;
    const std::string key = participant_id(kind, endpoint);
    // Within one run only a later validity gets through. A confirmation for another run replaces
    // the kept one even if its validity is shorter.
    if (auto kept = data->received_confirmations.find(key); kept != data->received_confirmations.end() &&
                                                            kept->second.runId == confirmation.runId &&
                                                            kept->second.validUntil >= v) {
      return;
    }
    // Kept without a window too: a confirmation may arrive before its command, which then picks it
    // up when it opens the window.
    data->received_confirmations.insert_or_assign(key, confirmation);
    if (auto window = data->confirmation_windows.find(transport->second.code);
        window != data->confirmation_windows.end()) {
      window->second.record_confirmation(key, confirmation, now);
      // try_confirm returns true only once per window, so the waiters are taken out a single time;
      // later commands see the window confirmed and do not queue.
      if (window->second.try_confirm(now)) std::swap(released, window->second.waiters);
    }
  }
  run_all(released);
}

void handle_group_command_closure(NativeGroupState& group, GroupCommandHandling handling) {
  if (!native_group_plan::transport_auto_advance(handling.action)) {
    apply_group_command(group, std::move(handling.kind), std::move(handling.endpoint), std::move(handling.message),
                        std::move(handling.action), std::move(handling.ready), std::move(handling.relay));
    return;
  }
  // Must come before the lock below, since handle_confirmation takes the lock itself. The result
  // reaches the window either directly or through the kept confirmations.
  if (const json::Value* carried = native_group_plan::member(handling.message, "confirmation");
      carried && carried->is_object()) {
    handle_confirmation(group, handling.kind, handling.endpoint, *carried);
  }

  // The waiter holds the state weakly: a window kept until exit must not keep its own state alive.
  auto shared = std::make_shared<GroupCommandHandling>(handling);
  Waiter apply = [weak = group.weak_from_this(), shared] {
    if (auto state = weak.lock()) {
      GroupCommandHandling h = *shared;
      apply_group_command(*state, std::move(h.kind), std::move(h.endpoint), std::move(h.message), std::move(h.action),
                          std::move(h.ready), std::move(h.relay));
    }
  };

  std::vector<Waiter> run_now;
  {
    auto data = group.lock();
    const double now = group.native_now();
    const std::string command_id = detail::command_id_of(handling.message).value_or("");
    auto transport = data->transports.find(handling.kind);
    if (transport == data->transports.end() || transport->second.endpoint != handling.endpoint) return;
    const std::string code = transport->second.code;

    const auto& abandoned = data->abandoned_starts;
    if (std::find(abandoned.begin(), abandoned.end(), std::pair(code, command_id)) != abandoned.end()) return;
    if (auto failed = data->queue_failures.find(code);
        failed != data->queue_failures.end() && failed->second.failure.runId == command_id) {
      return;
    }
    if (!data->cancelled_starts[code].admit(command_id, handling.action)) return;

    // Points into the map, so it is used only while the lock is held.
    GroupConfirmationWindow* window = nullptr;
    if (auto found = data->confirmation_windows.find(code);
        found != data->confirmation_windows.end() && found->second.run_id == command_id) {
      window = &found->second;
    } else {
      // The members required are the transports registered under this code at this moment; one
      // that joins later is not waited for.
      std::vector<std::string> required;
      for (const auto& [kind, t] : data->transports) {
        if (t.code == code) required.push_back(participant_id(kind, t.endpoint));
      }
      const auto deadline = native_group_plan::number_member(handling.action, "executeAt");
      const auto plan_id = detail::text_member(detail::member_or_null(handling.action, "queue"), "id");
      // Nothing is stored without a run, a plan and a finite deadline to match against. An empty
      // list of required members would let the window confirm with nobody's agreement.
      if (command_id.empty() || !deadline || !std::isfinite(*deadline) || !plan_id || plan_id->empty() ||
          required.empty()) {
        return;
      }
      GroupConfirmationWindow fresh;
      fresh.run_id = command_id;
      fresh.plan_id = *plan_id;
      fresh.required = std::move(required);
      fresh.deadline = *deadline;
      // Offers every kept confirmation; record_confirmation itself drops those of other runs,
      // plans or participants and those that have run out.
      for (const auto& [participant, confirmation] : data->received_confirmations) {
        fresh.record_confirmation(participant, confirmation, now);
      }
      ++data->command_sequence;
      // Replaces the window of an earlier run, whose waiters are discarded without running.
      window = &data->confirmation_windows.insert_or_assign(code, std::move(fresh)).first->second;
      data->stored_messages.insert_or_assign(code,
                                             json::Value{{"command_id", command_id}, {"action", handling.action}});
    }

    if (window->is_expired(now)) return;
    if (window->confirmed) {
      run_now.push_back(std::move(apply));
    } else if (window->waiters.size() < 2) {
      // At most two applications wait on one window; further copies of the command are dropped.
      window->waiters.push_back(std::move(apply));
      // Needed when every confirmation came before the command, as no later one may arrive to
      // complete the window.
      if (window->try_confirm(now)) std::swap(run_now, window->waiters);
    }
  }
  run_all(run_now);
}

}  // namespace gw::native_group
