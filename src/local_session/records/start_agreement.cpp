/*
 * Carries one start from a prepared request to an agreed start, and from there to a cancellation
 * if one comes in time. Committing empties the prepared slot, fills the agreed one and sets the
 * busy instant, which outlives both slots. Expiry is only noticed when a call passes in the time.
 */
#include "local_session/records/start_agreement.h"

#include <cmath>

namespace gw::local_session {

namespace {

constexpr double kMinLeadMs = 200;
constexpr double kMaxLeadMs = 1000;

// Sets members of a transport; one that is not an object (never made so by the prepare step) is left as
// it is rather than thrown on.
void set_member(json::Value& transport, const char* key, json::Value v) {
  if (transport.is_object() || transport.is_null()) transport[key] = std::move(v);
}

}  // namespace

Result<json::Value> StartAgreement::validate_request(std::string_view command_id, double execute_at, double now) {
  // This runs before the lead is checked, so an expired request is dropped even when the call then
  // fails on its lead.
  if (prepared && now >= prepared->deadline) prepared.reset();
  const double lead = execute_at - now;
  // The range test is negated as a whole because comparisons with NaN are false; a NaN lead is
  // therefore refused too.
  if (!std::isfinite(execute_at) || !(lead >= kMinLeadMs && lead <= kMaxLeadMs)) {
    return err("срок согласованного запуска устарел");
  }
  if (!prepared || prepared->owner != kLanMasterOwner || prepared->command_id != command_id) {
    return err("согласование запуска отменено или устарело");
  }
  json::Value transport = prepared->transport;
  set_member(transport, "executeAt", execute_at);
  agreed = StartAgreementRecord{std::string(kLanMasterOwner), std::string(command_id), transport, execute_at, true};
  prepared.reset();
  busy_until = execute_at;
  return transport;
}

std::optional<std::pair<std::string, json::Value>> StartAgreement::take_cancellation(
    std::optional<std::string_view> owner, double at) {
  if (!agreed) return std::nullopt;
  if (at >= agreed->deadline) {
    agreed.reset();
    return std::nullopt;
  }
  // A foreign owner leaves the agreed start in place for its real owner to cancel.
  if (owner && *owner != agreed->owner) return std::nullopt;
  StartAgreementRecord record = std::move(*agreed);
  agreed.reset();
  set_member(record.transport, "playing", false);
  set_member(record.transport, "executeAt", json::number_or_null(at));
  set_member(record.transport, "cancelledStart", record.command_id);
  return std::pair(std::move(record.command_id), std::move(record.transport));
}

bool StartAgreement::expire_if_due(double now) {
  if (prepared && now >= prepared->deadline) prepared.reset();
  return prepared.has_value() || now < busy_until;
}

}  // namespace gw::local_session
