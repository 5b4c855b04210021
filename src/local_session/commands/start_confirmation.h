#pragma once
// The master's confirmation of a confirmed automatic set: renewed every 300 ms by group coordination and
// valid for 1500 ms, it tells every peer that the start still stands and, once every participant has
// reported itself ready for a later queue entry, when the group moves on to it.

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "local_session/state/local_session_state.h"

namespace gw::local_session {

inline constexpr double kConfirmationValidityMs = 1500;
// How old a transition report may be and still count.
inline constexpr double kReportFreshnessMs = 700;

// Stores a participant's report as its latest when the participant is listed and the report belongs to
// the last command's confirmed queue; a report of the same run for an earlier entry never replaces a later
// one. Reports that do not fit are dropped.
void record_transition_ready(const MasterLink& link, std::string_view participant_id,
                             const native_group::TransitionReady& report, double now_ms);

// The transition every participant is ready for (the smallest reported entry N, when its planned start T
// lies within T − 3500 ≤ now ≤ T + 100), as {"entryId", "entryIndex", "executeAt"}; null otherwise.
json::Value confirmed_transition(const LanTransport& transport, const ParticipantMap& participants, double now_ms);

// Confirms the start `run_id` of the session at `operation` to every peer and to the event sink. Texts:
// "local session state poisoned", "Подключение LAN изменилось", "Мастер LAN отключён", "Старт LAN ещё не
// опубликован", "Подтверждение относится к отменённому или другому запуску", "Связь с группой потеряна.
// После подключения подготовьте сет-лист заново.", "Подтверждение общего запуска опоздало".
Status confirm_start(LocalSessionState& state, std::uint64_t operation, std::string_view run_id);

}  // namespace gw::local_session
