#pragma once
// The next song's opening pedalboard bank, made ready on the companion while the current song plays: found
// resident already, or staged beside the resident bank under a lease of our own. The outcome is left on the
// song's first preset block, where the song change adopts it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ab_host/ab_host_core.h"
#include "ab_host/banks.h"
#include "audio/engine/compiled_plan.h"
#include "audio/engine/engine_state.h"
#include "audio/records/cue_records.h"

namespace gw::audio::setlist {

inline constexpr std::string_view kWarmupUpdateText =
    "Для прогрева следующей песни обновите Mixloft: нужен отдельный следующий банк";
inline constexpr std::string_view kInvalidResidentRevisionText = "Mixloft returned an invalid resident bank revision";
inline constexpr std::string_view kNoFreeInstancesText = "Свободные экземпляры Mixo не появились за время прогрева";
inline constexpr std::string_view kStageNotConfirmedText = "Mixloft did not confirm the reserved next bank";

// The bank a song opens with, when its first preset block switches the companion at the song's start.
struct WarmupBank {
  std::string id;
  std::vector<ab_host::AbBankSlot> slots;
  std::optional<std::uint8_t> initial_slot;
};
// None when the first block comes later than the song's first plan block, or switches nothing on the companion.
std::optional<WarmupBank> opening_bank(const std::vector<ScheduledPresetBlock>& presets,
                                       const CompiledPerformancePlan& plan);
// "native-initial-" and the SHA-256 of the route's preset as compact JSON: the same route, the same id.
std::string initial_bank_id(const std::string& target_id, std::uint8_t program,
                            const std::vector<ab_host::AbControl>& ccs);
// "<process id>-<wall-clock nanoseconds>-<process-wide staging count>".
std::string next_lease_id();

// The warm-up is wanted while the set list, the song that plays and its entry are those captured, and the next
// song's start instant (when given) is further away than `margin_ms`.
struct WarmupScope {
  std::shared_ptr<EngineState> state;
  std::uint64_t generation = 0;
  std::string track_id;
  std::uint32_t entry_index = 0;
  std::optional<double> start_ms;
  double margin_ms = 0.0;
};
ab_host::StillCurrent warmup_still_current(WarmupScope scope);

struct WarmupOutcome {
  enum class Kind { Nothing, Failed, Resident, Staged };
  Kind kind = Kind::Nothing;
  std::string failure;
  std::function<void()> release;  // a staged bank's discard, for the set list to run once
};

struct WarmupSettings {
  std::chrono::milliseconds retry_pause{50};
  std::chrono::milliseconds deadline{60000};
};

// Blocking; runs on the set-list worker's thread. Without a companion nothing is warmed.
WarmupOutcome prepare_next_song_pedalboard(const std::shared_ptr<ab_host::AbHostCore>& companion,
                                           std::vector<ScheduledPresetBlock>& presets,
                                           const CompiledPerformancePlan& plan,
                                           const std::vector<std::string>& protected_targets,
                                           const ab_host::StillCurrent& still_current,
                                           const WarmupSettings& settings = {});

}  // namespace gw::audio::setlist
