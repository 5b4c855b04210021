#pragma once
// What the LAN session and the live socket offer the group. The group reaches its two transports only
// through these interfaces, so that it sits below them: the LAN session and the live socket call into the
// group (attach, confirmations, queue failures, commands) and implement these for the calls back.
//
// Every call may come from any thread (the group worker, blocking jobs, runtime tasks) while the group
// holds none of its own locks, and never waits on the network: a line or message is queued, or the call
// fails at once with one text.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/json.h"
#include "base/result.h"
#include "base/runtime.h"
#include "native_group/records/group_records.h"

namespace gw::native_group {

// The sender id under which the LAN master relays and records its own reports.
inline constexpr std::string_view kLanMasterSender = "lan-master";

// The group code and the participant list of a LAN session.
struct SessionParticipants {
  std::string code;
  json::Value participants;  // array of {"id", "name", "master", "ready", "readyFor", ...}
};

class LanGroupLink {
 public:
  virtual ~LanGroupLink() = default;

  // The session's current operation number, read without its locks.
  virtual std::uint64_t current_operation() const = 0;

  // This device hosts the session of `operation`: its page applies its own commands as it sends them.
  virtual bool hosts(std::uint64_t /*operation*/) const { return false; }

  // A recorded queue failure for the session of `operation`. The master broadcasts it as sender
  // "lan-master" (its outcome is not examined: success); a peer queues its "queue_failure" line to the
  // master. Texts: "local session state poisoned", "Подключение LAN изменилось" (not the current
  // operation), "Подключение LAN закрыто" (no session, or the line queue is closed), "LAN переподключается"
  // (a peer whose link to the master is down).
  virtual Status deliver_queue_failure(std::uint64_t operation, const QueueFailure& failure) = 0;

  // This member's readiness for the next transition. The master records it as "lan-master"; a peer queues
  // the "transition_ready" line. Texts as deliver_queue_failure, with "LAN закрыт" for no session or a
  // closed queue.
  virtual Status send_transition_ready(std::uint64_t operation, const TransitionReady& report) = 0;

  // The readiness reply of a group command ({"type": "ready", "ready", "readyFor"}) sent to the master
  // (nothing to do on the master). Texts: "local session state poisoned", "LAN переподключается",
  // "локальное соединение закрыто".
  virtual Status report_ready(std::uint64_t operation, const json::Value& report) = 0;

  // The steps of a joint start on the LAN. Texts are the LAN session's own.
  virtual Result<SessionParticipants> session_participants(std::uint64_t operation) = 0;
  virtual Status prepare_start_for_group(std::uint64_t operation, const json::Value& action,
                                         std::string_view command_id) = 0;
  virtual Status commit_agreed_start(std::uint64_t operation, std::string_view command_id, double execute_at) = 0;
  virtual Status release_agreed_start(std::uint64_t operation, std::string_view command_id) = 0;
  virtual Status cancel_start(std::uint64_t operation, std::string_view command_id) = 0;
  virtual Status confirm_start(std::uint64_t operation, std::string_view command_id) = 0;
  // Withdraws the LAN start `withdrawn_command_id`, then sends `stop_action` under `new_command_id` while
  // the session is still at `operation` with a connected master.
  virtual void apply_start_transport(std::uint64_t operation, std::string_view withdrawn_command_id,
                                     const json::Value& stop_action, std::string_view new_command_id) = 0;
};

// A live socket ready for a native start: its room, the room's participants and the offset to add to
// native time to get the server's time.
struct LiveReadiness {
  std::string room_code;
  json::Value participants;
  double clock_offset_ms = 0;
};

class LiveGroupLink {
 public:
  virtual ~LiveGroupLink() = default;

  // Puts `message` as JSON text on the outgoing queue of the socket `socket_id` without waiting. Texts:
  // "Подключение WS закрыто" (no socket has that id), "Подключение WS закрыто или переполнено" (the socket
  // is no longer open, or its queue is closed or full).
  virtual Status enqueue_outgoing(std::string_view socket_id, const json::Value& message) = 0;

  // The room welcomed the socket `socket_id` as its master: its page applies its own commands as it sends
  // them.
  virtual bool leads(std::string_view /*socket_id*/) const { return false; }

  // Whether the socket can take part in a native start. Texts: "Нативный WS-канал ещё не готов к
  // согласованию.", "Обновите сервер группы: обработка отказов очереди недоступна.", "Обновите все
  // устройства группы для нативного согласования", "Часы WS ещё не сверены", "Подключение WS закрыто".
  virtual Result<LiveReadiness> check_native_readiness(std::string_view socket_id) = 0;

  // One step of a joint start: sends `message` (times on the server's clock) and waits for the reply of
  // `expected_kind` (1 s for "start_prepared", 250 ms otherwise). Texts: "Запуск WS уже согласуется",
  // "Запуск группы отменён", "WS не подтвердил запуск вовремя", "Подключение WS закрыто", and a refused
  // "start_confirmation"'s "message" or "WS отклонил запуск".
  virtual rt::Task<Result<json::Value>> negotiate_ws_start(std::string socket_id, json::Value message,
                                                           std::string expected_kind, std::string command_id,
                                                           rt::CancellationToken cancel) = 0;
};

}  // namespace gw::native_group
