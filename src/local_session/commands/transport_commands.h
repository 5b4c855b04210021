#pragma once
// The master's lines to all peers: the participants line, the welcome of a new peer, and the transport
// commands (checked against the command-id fence, the queue and the participants' readiness, stored as
// the last command and broadcast).
//
// Every line meant for all peers goes once onto the broadcast channel; each connection task translates it
// for its peer's clock. What the master's own side must see too goes to the link's event sink.

#include <optional>
#include <string_view>

#include "base/channel.h"
#include "base/result.h"
#include "local_session/records/master_records.h"
#include "local_session/records/transport_records.h"

namespace gw::local_session {

// Sends the participants line to every peer and, parsed, to the event sink, under the participants lock:
// call it without that lock, and with a sink that never takes it.
void publish_participants(const MasterLink& link, double now_ms);

struct Welcome {
  rt::BroadcastReceiver<std::string> receiver;  // subscribed before the transport was copied
  json::Value message;                          // the participants line with "transport" and "lan_protocol"
};
// Subscribes a new receiver and builds the welcome under the transport lock (used even when poisoned), so
// that a command applied meanwhile reaches the new peer exactly once: in the welcome or after it.
Welcome welcome_peer(const MasterLink& link, double now_ms);

// The action's JSON form when the master may broadcast it. Texts: "invalid transport command",
// "Обновите все устройства для автоматического сета с обработкой отказов.", "Очередь группы отменена.
// Повторно подготовьте песни перед запуском.", "изменённой очереди нужен новый идентификатор",
// "участники ещё не готовы к этой записи очереди", "participant state poisoned".
Result<json::Value> validate_transport_command(const LanTransport& transport, PoisonMutex<ParticipantMap>& participants,
                                               const TransportAction& action);

struct AppliedCommand {
  json::Value message;          // {"action", "command_id", "type": "command"}
  bool target_changed = false;  // the readiness of the peers was reset and republished
};

// Checks, admits and stores the command and broadcasts it; `transport` is locked by the caller. Texts:
// "invalid command id", "Отменённому запуску нужна новая команда подготовки.", "команда транспорта
// устарела", and those of validate_transport_command.
Result<AppliedCommand> apply_transport_command(const MasterLink& link, LanTransport& transport,
                                               const TransportAction& action, std::string_view command_id,
                                               double now_ms);

// The master's transport command from its front end or group coordination: applied under the transport
// lock, both starts of the agreement cleared, then the republished participants (when reset) and the
// command with "native_clock": true given to the event sink. Texts: "transport state poisoned" and those
// of apply_transport_command.
Status send_transport_action(const MasterLink& link, const TransportAction& action, std::string_view command_id,
                             double now_ms);

// Gives the participants line (null when it does not read back) and then the command, marked as native
// time, to the event sink: what the master's own side sees of a command it applied.
void emit_applied_command(const MasterLink& link, AppliedCommand applied, double now_ms);

// Marks a command's times as native time and gives it to the event sink.
void emit_native_clock_command(const EventSink& sink, json::Value message);

}  // namespace gw::local_session
