#pragma once
// Status and preset requests: the bodies of the companion's status, prepare, control and activate commands.
// A request made for a song entry counts only while that entry is current, and its outcome opens or closes
// the pedalboard gate a start may wait on. The engine answers both through a `PedalboardGate`, so this
// module knows nothing of the engine.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ab_host/ab_host_core.h"

namespace gw::ab_host {

// The song entry a request was made for; without a track id the request is always current.
struct ExpectedEntry {
  std::optional<std::string> track_id;
  std::optional<std::uint32_t> entry_index;
};

// The player's side of a request made for a song entry.
class PedalboardGate {
 public:
  virtual ~PedalboardGate() = default;
  virtual bool is_current_entry(std::string_view track_id, std::optional<std::uint32_t> entry_index) const = 0;
  // Opens (ready) or blocks a start that waits for the pedalboard; changes nothing for an entry that is no
  // longer current. Never called while the connection lock is held.
  virtual void set_pedalboard_ready(std::string_view track_id, std::optional<std::uint32_t> entry_index,
                                    bool ready) = 0;
};

// Empty (always current) without a track id. Refers to `gate`, which must outlive it.
StillCurrent entry_still_current(const PedalboardGate& gate, const ExpectedEntry& expected);

// {"command":"status"}; a reply that is not ok fails with its "error" or "Mixloft rejected the command".
Result<AbHostResponse> status(AbHostCore& core);

Result<AbHostResponse> prepare(AbHostCore& core, PedalboardGate& gate, const std::string& target_id,
                               std::uint8_t program, const std::vector<AbControl>& ccs, const ExpectedEntry& expected);
Result<AbHostResponse> control(AbHostCore& core, PedalboardGate& gate, const std::string& target_id,
                               const std::vector<AbControl>& ccs, const ExpectedEntry& expected);
Result<AbHostResponse> activate(AbHostCore& core, PedalboardGate& gate, const std::string& target_id,
                                std::uint64_t generation, const ExpectedEntry& expected);

// Reports an outcome to the gate for a request made for a song entry; nothing for one made for none.
void report_to_gate(PedalboardGate& gate, const ExpectedEntry& expected, bool ready);

}  // namespace gw::ab_host
