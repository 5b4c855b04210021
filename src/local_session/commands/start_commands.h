#pragma once
// The master's two-step start agreement on the LAN: prepare a start under a command id, commit it at an
// instant 200 to 1000 ms ahead (applying it as a transport command), or cancel it; and the services group
// coordination drives the same agreement with, each bound to the LAN operation its start was set up in.
//
// Each holds the session lock for its whole run and the transport lock from its opening until the
// command is applied and broadcast; what goes to the event sink is only queued.

#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "local_session/records/transport_records.h"
#include "local_session/state/local_session_state.h"
#include "native_group/transport_links.h"

namespace gw::local_session {

// How long a prepared start waits for its commit.
inline constexpr double kPreparedValidityMs = 3000;

// Records the start to be agreed. Texts: "local session state poisoned", "Подключение группы изменилось",
// "это устройство не является локальным мастером", "transport state poisoned", "команда запуска
// устарела", "некорректный запрос согласования запуска", "другой запуск уже согласуется", and those of
// the transport command check.
Status prepare_start(LocalSessionState& state, std::uint64_t operation, const TransportAction& action,
                     std::string_view command_id);

// Fixes the prepared start at `execute_at` and applies it as a transport command. Texts: those of
// prepare's opening, "срок согласованного запуска устарел", "согласование запуска отменено или
// устарело", and those of applying a transport command.
Status commit_start(LocalSessionState& state, std::uint64_t operation, std::string_view command_id, double execute_at);

// Forgets the pending prepared start and the unapplied committed start that the master issued under
// `command_id`. Texts: "local session state poisoned", "Подключение группы изменилось" (`operation` is
// not the current one), "transport state poisoned". Nothing to forget, or not being the master, is no
// failure.
Status cancel_start(LocalSessionState& state, std::uint64_t operation, std::string_view command_id);

// Group coordination's steps. Texts as above, with "Подключение LAN изменилось" for another operation
// and "Локальный мастер отключён" when this device is not the master.
Status prepare_start_for_group(LocalSessionState& state, std::uint64_t operation, const json::Value& action,
                               std::string_view command_id);
// Agrees the instant without applying the start: a cancel can still drop it, and release applies it once.
Status commit_group_start(LocalSessionState& state, std::uint64_t operation, std::string_view command_id,
                          double execute_at);
// Applies the agreed start at least 200 ms before its instant. Text: "согласованный старт отменён или его
// срок устарел" besides those above.
Status release_agreed_start(LocalSessionState& state, std::uint64_t operation, std::string_view command_id);
// The group code and the "participants" array of the participants line.
Result<native_group::SessionParticipants> session_participants(LocalSessionState& state, std::uint64_t operation);
// Drops the agreement of `start_id`, then sends `action` under `command_id` while the session is still the
// master's at `operation`. Nothing is reported back.
void apply_start_transport(LocalSessionState& state, std::uint64_t operation, std::string_view start_id,
                           const json::Value& action, std::string_view command_id);

}  // namespace gw::local_session
