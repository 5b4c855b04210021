/*
 * Builds the abort notice, stores it inside the last command and sends it out, so the stored copy
 * doubles as the mark that this command has been aborted. Both entry points go through
 * queue_abort_message: broadcast_queue_failure for a reported failure, locking the transport
 * before the participants, and abort_queue_for_peer for a lost peer, under the lock its caller
 * already holds. Only the former resets readiness and sends a stored notice again.
 */
#include "local_session/commands/queue_abort.h"

#include <utility>

#include "local_session/commands/transport_commands.h"
#include "native_group/plan/group_fields.h"
#include "native_group/queue_failure/queue_reports.h"

namespace gw::local_session {
namespace {

using native_group_plan::member;

// A "queue_abort" that is not an object counts as absent, so such a command can still be aborted
// and the value is then overwritten.
const json::Value* stored_abort(const json::Value& command) {
  const json::Value* abort = member(command, "queue_abort");
  return abort && abort->is_object() ? abort : nullptr;
}

// The result points into `v`, so it is good only while that JSON value stays unchanged.
const std::string* text(const json::Value* v) {
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

}  // namespace

std::optional<json::Value> queue_abort_message(json::Value& last_command, const native_group::QueueFailure& failure,
                                               std::string_view sender_id) {
  if (!group_queue_failure::failure_matches_command(failure, last_command)) return std::nullopt;
  if (stored_abort(last_command)) return std::nullopt;
  json::Value notice = group_queue_failure::serialize_queue_failure(failure);
  notice["type"] = "queue_aborted";
  notice["sender_id"] = std::string(sender_id);
  notice["message"] = std::string(kQueueAbortedMessage);
  last_command["queue_abort"] = notice;
  return notice;
}

void broadcast_queue_failure(const MasterLink& link, std::string_view sender_id,
                             const native_group::QueueFailure& failure, double now_ms) {
  json::Value notice;
  {
    auto transport = link.transport->lock_ignoring_poison();
    auto participants = link.participants->lock_ignoring_poison();
    if (participants->find(sender_id) == participants->end()) return;
    if (!transport->last_command) return;
    json::Value& last = *transport->last_command;
    // No notice means either a report that does not fit or a command aborted earlier; the next
    // branch checks the match again to tell the two apart.
    if (auto built = queue_abort_message(last, failure, sender_id)) {
      notice = std::move(*built);
    } else if (group_queue_failure::failure_matches_command(failure, last) && stored_abort(last)) {
      notice = *stored_abort(last);  // a repeated report sends the same notice again
    } else {
      return;
    }
    transport->agreement.clear_all();
    for (auto& [id, p] : *participants) {
      p.ready = false;
      p.readyFor.reset();
    }
    (void)link.broadcast.send(json::write(notice));
  }
  // The notice outlives the block above so that the sink and the participants update run with both
  // locks released.
  if (link.sink) link.sink(std::move(notice));
  publish_participants(link, now_ms);
}

std::optional<json::Value> abort_queue_for_peer(LanTransport& transport,
                                                const rt::BroadcastSender<std::string>& broadcast,
                                                std::string_view peer_id) {
  if (!transport.last_command) return std::nullopt;
  json::Value& last = *transport.last_command;
  const json::Value* action = member(last, "action");
  if (!action || !native_group_plan::transport_auto_advance(*action)) return std::nullopt;
  const auto index = native_group_plan::entry_index(*action);
  const std::string* run = text(member(last, "command_id"));
  const json::Value* queue = member(*action, "queue");
  const std::string* plan = text(queue ? member(*queue, "id") : nullptr);
  const json::Value* entries = queue ? member(*queue, "entries") : nullptr;
  // With three entries the index must be 0 to 2; an index of 3 would read past the array in the
  // next lookup.
  if (!index || !run || !plan || !entries || !entries->is_array() || *index >= entries->size()) return std::nullopt;
  const std::string* entry = text(member((*entries)[*index], "entryId"));
  if (!entry) return std::nullopt;
  // At entry index 1 of plan "q" the failure names "q:1". For a second peer lost during the same
  // command this gives none, and nothing is broadcast.
  auto notice = queue_abort_message(last, native_group::QueueFailure{*run, *plan, *entry}, peer_id);
  if (notice) (void)broadcast.send(json::write(*notice));
  return notice;
}

}  // namespace gw::local_session
