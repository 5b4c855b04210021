#pragma once
// The master's task for one peer connection: admits or refuses the peer by its hello (at most
// kMaxPlacesPerAddress places for one address), registers it, welcomes it, then carries the connection (pings
// for native-clock peers, the broadcast lines in the peer's clock, answers to its probes, its readiness and
// reports) until it ends (a native-clock peer silent for the silence limit, any peer that sends no line for
// the idle limit), and finally removes the participant, cancels a start that cannot happen without it and
// aborts a confirmed automatic set.

#include <memory>
#include <optional>

#include "base/cancel.h"
#include "base/runtime.h"
#include "local_session/state/local_session_state.h"
#include "net/line_stream.h"

namespace gw::local_session {

// The refusal texts a peer is sent as {"message", "type": "error"}.
inline constexpr std::string_view kRefusedForProtocol =
    "Обновите приложение для входа в автоматический сет с обработкой отказов.";
inline constexpr std::string_view kRefusedForRunningSet =
    "Автоматический сет уже запущен. Для нового входа остановите и заново подготовьте группу.";
inline constexpr std::string_view kRefusedForStart =
    "Согласуется запуск группы. Повторите вход через несколько секунд.";

// Whether a peer with these protocols may not join while `transport` (the last command) runs.
bool requires_newer_protocol(const std::optional<json::Value>& transport, std::uint8_t start_protocol,
                             std::uint8_t queue_failure_protocol, bool native_clock);
// Whether `transport` plays a confirmed automatic set that has not been aborted.
bool automatic_set_running(const std::optional<json::Value>& transport);

// Runs until the connection ends or `token` fires; reports nothing to its starter.
rt::Task<void> handle_peer_connection(std::shared_ptr<LocalSessionState> state, net::LineStream conn, MasterLink link,
                                      rt::CancellationToken token);

}  // namespace gw::local_session
