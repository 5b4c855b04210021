#pragma once
// Stopping a confirmed automatic set for the whole group: when a participant reports a queue failure, or
// a peer drops out or withdraws its readiness, the master marks the running command as aborted and tells
// every peer and its own side with one "queue_aborted" notice.

#include <optional>
#include <string_view>

#include "base/channel.h"
#include "local_session/records/master_records.h"

namespace gw::local_session {

inline constexpr std::string_view kQueueAbortedMessage =
    "Автоматические переходы группы отменены из-за потери связи или отказа подготовки.";

// The notice for `failure`, recorded in `last_command` as its "queue_abort"; none when the failure does
// not belong to the command's automatic queue or the command was aborted already. The caller holds the
// transport lock.
std::optional<json::Value> queue_abort_message(json::Value& last_command, const native_group::QueueFailure& failure,
                                               std::string_view sender_id);

// A participant's failure report: aborts the set (once; a repeated report re-sends the stored notice),
// clears the start agreement and everybody's readiness, broadcasts the notice, gives it to the event sink
// and republishes the participants. Reports that do not fit change nothing.
void broadcast_queue_failure(const MasterLink& link, std::string_view sender_id,
                             const native_group::QueueFailure& failure, double now_ms);

// The abort for a peer that dropped out or withdrew its readiness, taken from the last command's current
// entry; the notice is broadcast and given back. The caller holds the transport lock.
std::optional<json::Value> abort_queue_for_peer(LanTransport& transport,
                                                const rt::BroadcastSender<std::string>& broadcast,
                                                std::string_view peer_id);

}  // namespace gw::local_session
