#pragma once
// What a peer hands its front end and group from the master's lines: the master's times moved onto this
// device's native clock, and the per-connection filter that turns a lost link into "reconnecting" and
// holds back starts until the group has been prepared again after a reconnection.

#include <memory>

#include "base/cancel.h"
#include "base/json.h"
#include "base/poison_mutex.h"
#include "local_session/records/master_records.h"
#include "native_group/start_log/cancelled_start_log.h"

namespace gw::local_session {

inline constexpr std::string_view kRecoveredMessage =
    "Связь восстановлена. Повторно подготовьте группу перед запуском.";

// The master's message with its times on this device's clock (each minus `clock_offset`): "validUntil" and
// "transition"."executeAt" of a "start_confirmed" message and of a "confirmation" object, and
// "action"."executeAt" ("action" inserted as null when missing); then "native_clock": true.
json::Value rebase_master_message(json::Value message, double clock_offset);

// A peer task's command filter, shared by the event filters of all its connections: the cancelled and
// admitted starts and, in `waiting`, whether a recovery is pending.
using PeerRecoveryState = std::shared_ptr<PoisonMutex<native_group::TransportCommandFilter>>;

// The event filter of one connection. "disconnected" clears `link_up`, marks the recovery pending and
// becomes {"type": "reconnecting"} (nothing while the session is being left); a "command" is passed on
// when the shared filter admits it, else becomes a "recovery_snapshot" notice while a recovery is
// pending; "start_confirmed" is held back while a recovery is pending; anything else passes.
EventSink filter_peer_event(std::shared_ptr<PoisonMutex<bool>> link_up, PeerRecoveryState recovery,
                            rt::CancellationToken token, EventSink handler);

}  // namespace gw::local_session
