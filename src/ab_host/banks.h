#pragma once
// Pedalboard banks on the companion: loading a bank, switching its slots (guarded by a status probe so that a
// slot of a bank replaced in the meantime is never switched) and giving back a staged bank's lease.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ab_host/ab_host_core.h"
#include "ab_host/presets.h"

namespace gw::ab_host {

inline constexpr std::string_view kBankNotPreparedText = "Mixloft did not prepare the requested pedalboard bank";
inline constexpr std::string_view kBankChangedText = "Mixloft pedalboard bank changed before activation";
inline constexpr std::string_view kRestartedAfterWarmupText = "Mixloft restarted after bank warmup";
inline constexpr std::string_view kResidentChangedText = "Resident Mixloft bank changed before the transition";
inline constexpr std::string_view kStagedChangedText = "Mixloft next bank changed before the song transition";
inline constexpr std::string_view kNotAdoptedText = "Mixloft did not adopt the reserved bank";

// {"bankId", "command": "loadBank", "slots": [{"ccs", "program", "slot", "targetId"}, ...]}
json::Value build_bank_request(const std::string& bank_id, const std::vector<AbBankSlot>& slots);

Result<AbHostResponse> load_bank(AbHostCore& core, PedalboardGate& gate, const std::string& bank_id,
                                 const std::vector<AbBankSlot>& slots, const ExpectedEntry& expected);

Result<AbHostResponse> activate_bank_slot(AbHostCore& core, PedalboardGate& gate, std::uint8_t slot,
                                          const std::optional<std::string>& bank_id, const ExpectedEntry& expected);

// Switches slot `slot` of bank `bank_id` only when a status probe under the same lock hold shows that bank
// resident (and, with `warmed`, the same companion process, lease and, for a resident bank, revision).
PreparedOutcome activate_bank_slot_checked(AbHostCore& core, const std::string& bank_id, std::uint8_t slot,
                                           const std::vector<AbControl>& controls,
                                           const std::optional<WarmedPedalboardBank>& warmed,
                                           const StillCurrent& still_current);

// At a song change, makes the bank the warm-up left in the companion the resident one: a status probe and,
// for a staged bank, its adoption, under one hold of the connection lock. Superseded when `still_current`
// turns false before a request; an error when the companion is another process or no longer holds the bank.
PreparedOutcome transition_to_staged_bank(AbHostCore& core, const WarmedPedalboardBank& warmed,
                                          const StillCurrent& still_current);

// True when the reply shows another lease, another companion process, or (for a resident bank) another revision.
bool bank_identity_changed(const AbHostResponse& reply, const WarmedPedalboardBank& warmed);

// Gives the lease back; a failure is only logged.
void discard_staged_bank(AbHostCore& core, const std::string& lease_id);

// A discard to run later, exactly once, for the lease it was made with.
class StagedBankClosure {
 public:
  StagedBankClosure(std::shared_ptr<AbHostCore> core, std::string lease_id)
      : core_(std::move(core)), lease_id_(std::move(lease_id)) {}
  void operator()();

 private:
  std::shared_ptr<AbHostCore> core_;
  std::string lease_id_;
};

StagedBankClosure staged_bank_closure(std::shared_ptr<AbHostCore> core, std::string lease_id);

}  // namespace gw::ab_host
