#pragma once
// Whether a socket can take part in a joint start, and one step of that start agreed with the room: the
// request goes out, and the room's typed reply for its command id is awaited a short, fixed time.

#include <memory>
#include <string>

#include "base/cancel.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/result.h"
#include "native_group/transport_links.h"
#include "native_live_socket/native_socket_state.h"

namespace gw::native_live_socket {

// The gate's texts, in the order of its rules.
inline constexpr std::string_view kNotReady = "Нативный WS-канал ещё не готов к согласованию.";
inline constexpr std::string_view kServerOutdated = "Обновите сервер группы: обработка отказов очереди недоступна.";
inline constexpr std::string_view kDevicesOutdated = "Обновите все устройства группы для нативного согласования";
inline constexpr std::string_view kClockUnknown = "Часы WS ещё не сверены";

Result<native_group::LiveReadiness> check_native_readiness(const SocketHandle& handle);

// True as soon as an element is not an object with the integers "startProtocol" 4 and
// "queueFailureProtocol" 1.
bool any_participant_outdated(const json::Value& participants);

// Sends `request` and waits for the reply of `reply_type` with `command_id`: 1 s for "start_prepared",
// 250 ms for the others (from `timings`), on `clock`. Success is the room's acceptance. Texts: "Запуск WS
// уже согласуется", the queue's texts, "Запуск группы отменён", "Подключение WS закрыто", "WS не
// подтвердил запуск вовремя", the room's refusal ("WS отклонил запуск" when it gives none), "Подключение
// WS прервано".
rt::Task<Status> negotiate_ws_start(std::shared_ptr<const clock::Clock> clock, LiveSocketTimings timings,
                                    SocketHandle handle, json::Value request, std::string reply_type,
                                    std::string command_id, rt::CancellationToken cancel);

// Completes the negotiation waiting for this reply, if any.
void resolve_start_reply(const SocketHandle& handle, const json::Value& message);

}  // namespace gw::native_live_socket
