/*
 * Turns bank operations into companion requests and checks the replies against the bank the caller
 * expects. Loading goes through `request_prepared`, which takes the connection lock per exchange,
 * while the checked activation and the song transition hold one guard from status probe to
 * command, so no other user of the core can get in between. A warmed bank is recognised by its
 * lease, the companion's instance and, where it applies, its revision. Loading and plain
 * activation also report to the pedalboard gate.
 */
#include "ab_host/banks.h"

#include "base/log.h"

namespace gw::ab_host {
namespace {

// A matching ID is not enough: the bank must also be ready.
bool resident(const AbHostResponse& reply, const std::string& bank_id) {
  return reply.bankReady && reply.bankId == bank_id;
}

}  // namespace

json::Value build_bank_request(const std::string& bank_id, const std::vector<AbBankSlot>& slots) {
  // Begun as an array so that an empty `slots` is still sent as a list.
  json::Value list = json::Value::array();
  for (const AbBankSlot& s : slots) {
    list.push_back(json::Value{
        {"ccs", controls_to_json(s.ccs)}, {"program", s.program}, {"slot", s.slot}, {"targetId", s.targetId}});
  }
  return json::Value{{"bankId", bank_id}, {"command", "loadBank"}, {"slots", std::move(list)}};
}

// Without a track ID the bank is loaded unconditionally, with no probe, residency check or report
// to the gate. With one, a bank that is already resident is not loaded again, and the caller gets
// the status reply in place of a load reply.
Result<AbHostResponse> load_bank(AbHostCore& core, PedalboardGate& gate, const std::string& bank_id,
                                 const std::vector<AbBankSlot>& slots, const ExpectedEntry& expected) {
  if (!expected.track_id) return core.request_prepared(build_bank_request(bank_id, slots)).into_result();

  const StillCurrent current = entry_still_current(gate, expected);
  // `GW_TRY` returns from this lambda, not from `load_bank`, so each failure still reaches the
  // report below. That includes superseded work, which `into_result` turns into an error.
  auto result = [&]() -> Result<AbHostResponse> {
    GW_TRY(AbHostResponse probe, core.request_prepared(json::Value{{"command", "status"}}, current).into_result());
    if (resident(probe, bank_id)) return probe;
    GW_TRY(AbHostResponse loaded, core.request_prepared(build_bank_request(bank_id, slots), current).into_result());
    if (!resident(loaded, bank_id)) return err(std::string(kBankNotPreparedText));
    return loaded;
  }();
  // Readiness comes with the slot activation; only a failure is reported here.
  if (!result) report_to_gate(gate, expected, false);
  return result;
}

// With a bank ID the switch is guarded by a status probe; without one the slot number is sent as
// it is.
Result<AbHostResponse> activate_bank_slot(AbHostCore& core, PedalboardGate& gate, std::uint8_t slot,
                                          const std::optional<std::string>& bank_id, const ExpectedEntry& expected) {
  const StillCurrent current = entry_still_current(gate, expected);
  Result<AbHostResponse> outcome =
      bank_id
          ? activate_bank_slot_checked(core, *bank_id, slot, {}, std::nullopt, current).into_result()
          : core.request_prepared(json::Value{{"command", "activateBankSlot"}, {"slot", slot}}, current).into_result();
  // An accepted reply that does not say `activated` is reported as not ready, yet is still
  // returned to the caller as a reply.
  report_to_gate(gate, expected, outcome.ok() && outcome->activated);
  return outcome;
}

PreparedOutcome activate_bank_slot_checked(AbHostCore& core, const std::string& bank_id, std::uint8_t slot,
                                           const std::vector<AbControl>& controls,
                                           const std::optional<WarmedPedalboardBank>& warmed,
                                           const StillCurrent& still_current) {
  using Superseded = PreparedOutcome::Superseded;
  const auto current = [&] { return !still_current || still_current(); };
  auto guard = core.lock_connection();
  if (!guard) return {std::move(guard).error()};
  // Asked again after each step that can block, here the wait for the lock and below the probe.
  // Once the activation has been sent, its result is returned whatever has become of the caller's
  // work.
  if (!current()) return {Superseded{}};
  auto probe = core.request_ok(*guard, json::Value{{"command", "status"}});
  if (!probe) return {std::move(probe).error()};
  if (!current()) return {Superseded{}};
  if (!resident(*probe, bank_id) || (warmed && bank_identity_changed(*probe, *warmed))) {
    return {err(std::string(kBankChangedText))};
  }
  json::Value request{{"bankId", bank_id},
                      {"ccs", controls_to_json(controls)},
                      {"command", "activateBankSlot"},
                      {"leaseId", warmed ? json::Value(warmed->lease_id) : json::Value(nullptr)},
                      {"slot", slot}};
  // The revision is sent just for a bank that was resident at warm-up, matching the rule in
  // `bank_identity_changed`.
  if (warmed && warmed->resident) request["expectedBankRevision"] = warmed->revision;
  auto activated = core.request_ok(*guard, std::move(request));
  if (!activated) return {std::move(activated).error()};
  return {std::move(activated).value()};
}

PreparedOutcome transition_to_staged_bank(AbHostCore& core, const WarmedPedalboardBank& warmed,
                                          const StillCurrent& still_current) {
  using Superseded = PreparedOutcome::Superseded;
  const auto current = [&] { return !still_current || still_current(); };
  auto guard = core.lock_connection();
  if (!guard) return {std::move(guard).error()};
  if (!current()) return {Superseded{}};
  auto probe = core.request_ok(*guard, json::Value{{"command", "status"}});
  if (!probe) return {std::move(probe).error()};
  if (!current()) return {Superseded{}};
  // Compared before any bank field, so a restarted companion gets its own error rather than one
  // about a changed bank.
  if (probe->instanceId != warmed.instance_id) return {err(std::string(kRestartedAfterWarmupText))};
  // The bank may already be in place, for example after an earlier adoption under the same lease;
  // the probe then serves as the result. The revision counts here only for a bank warmed as
  // resident.
  if (probe->bankReady && probe->bankId == warmed.bank_id && probe->bankLease == warmed.lease_id &&
      (!warmed.resident || probe->bankRevision == warmed.revision)) {
    return {std::move(probe).value()};
  }
  // A resident bank has no staged copy to adopt, so a mismatch above is final.
  if (warmed.resident) return {err(std::string(kResidentChangedText))};
  if (!probe->stagedBankReady || probe->stagedBankId != warmed.bank_id || probe->stagedBankLease != warmed.lease_id ||
      probe->stagedBankRevision != warmed.revision) {
    return {err(std::string(kStagedChangedText))};
  }
  auto adopted = core.request_ok(*guard, json::Value{{"bankId", warmed.bank_id},
                                                     {"command", "adoptStagedBank"},
                                                     {"leaseId", warmed.lease_id},
                                                     {"stagedBankRevision", probe->stagedBankRevision}});
  if (!adopted) return {std::move(adopted).error()};
  // An accepted adoption is not taken as proof; the reply must show the bank ready under the same
  // ID and lease.
  if (!adopted->bankReady || adopted->bankId != warmed.bank_id || adopted->bankLease != warmed.lease_id) {
    return {err(std::string(kNotAdoptedText))};
  }
  return {std::move(adopted).value()};
}

bool bank_identity_changed(const AbHostResponse& reply, const WarmedPedalboardBank& warmed) {
  if (reply.bankLease != warmed.lease_id) return true;
  if (reply.instanceId != warmed.instance_id) return true;
  // With a warmed revision of 4 and a reply showing 5, a resident bank counts as changed, while a
  // staged one does not.
  return warmed.resident && reply.bankRevision != warmed.revision;
}

void discard_staged_bank(AbHostCore& core, const std::string& lease_id) {
  // No `still_current` is passed, so the work counts as wanted throughout and a missing reply is
  // an error whose text can be logged.
  PreparedOutcome outcome = core.request_prepared(json::Value{{"command", "discardStagedBank"}, {"leaseId", lease_id}});
  if (!outcome.is_reply()) log::warn(kLogTarget, "could not discard staged Mixloft bank: {}", outcome.error_text());
}

void StagedBankClosure::operator()() {
  // The core is released after the discard, so a second call on this object ends here, as does one
  // made with a null core.
  if (!core_) return;
  discard_staged_bank(*core_, lease_id_);
  core_.reset();
  lease_id_.clear();
}

StagedBankClosure staged_bank_closure(std::shared_ptr<AbHostCore> core, std::string lease_id) {
  return StagedBankClosure(std::move(core), std::move(lease_id));
}

}  // namespace gw::ab_host
