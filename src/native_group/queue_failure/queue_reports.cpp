/*
 * Judges reports by the JSON of the command alone, so members holding the same command reach the
 * same answer. Both checks compare run and plan ids first and look into the entries last, giving
 * false at the first mismatch. A failure names its entry by id only, so the list is searched from
 * the current entry on; a transition brings an index too, so that one position is compared.
 */
#include "native_group/queue_failure/queue_reports.h"

#include <string>

#include "native_group/plan/group_fields.h"

namespace gw::group_queue_failure {

namespace {

using native_group_plan::entry_index;
using native_group_plan::member;

// Counts bytes, not characters. An empty id is refused here, so it cannot match a command whose
// own id is empty.
bool length_within(std::string_view s, std::size_t max) { return !s.empty() && s.size() <= max; }

bool text_member_equals(const json::Value& object, std::string_view key, std::string_view expected) {
  const json::Value* m = member(object, key);
  return m && m->is_string() && m->get_ref<const std::string&>() == expected;
}

const json::Value* action_queue(const json::Value& command) {
  const json::Value* action = member(command, "action");
  return action ? member(*action, "queue") : nullptr;
}

}  // namespace

json::Value serialize_queue_failure(const native_group::QueueFailure& failure) {
  return json::Value{
      {"entryId", failure.entryId}, {"planId", failure.planId}, {"runId", failure.runId}, {"type", "queue_failure"}};
}

bool queue_lists_entry_from(const json::Value& command, std::string_view entry_id, std::uint64_t start) {
  const json::Value* queue = action_queue(command);
  const json::Value* entries = queue ? member(*queue, "entries") : nullptr;
  if (!entries || !entries->is_array()) return false;
  // An id may be listed twice: with e0, e1, e2, e0 and start 1, e0 is found at 3. A start at or
  // past the size finds nothing.
  for (std::uint64_t k = start; k < entries->size(); ++k) {
    if (text_member_equals((*entries)[k], "entryId", entry_id)) return true;
  }
  return false;
}

bool failure_matches_command(const native_group::QueueFailure& failure, const json::Value& command) {
  if (!length_within(failure.runId, 64) || !length_within(failure.planId, 128) ||
      !length_within(failure.entryId, 128)) {
    return false;
  }
  if (!text_member_equals(command, "command_id", failure.runId)) return false;
  const json::Value* queue = action_queue(command);
  if (!queue || !text_member_equals(*queue, "id", failure.planId)) return false;
  if (!native_group_plan::true_member(*queue, "autoAdvance")) return false;
  // The action needs no null check here, since the queue found above was reached through it.
  const auto current = entry_index(*member(command, "action"));
  return current && queue_lists_entry_from(command, failure.entryId, *current);
}

bool transition_matches_command(const native_group::TransitionReady& report, const json::Value& command) {
  const json::Value* action = member(command, "action");
  if (!action || !native_group_plan::transport_auto_advance(*action)) return false;
  // Only an object counts as an abort; a "queue_abort" of true does not stop the match.
  if (const json::Value* abort = member(command, "queue_abort"); abort && abort->is_object()) return false;
  if (!text_member_equals(command, "command_id", report.runId)) return false;
  const json::Value* queue = member(*action, "queue");
  if (!text_member_equals(*queue, "id", report.planId)) return false;
  const auto current = entry_index(*action);
  // With the current entry at 1, a report for index 0 is refused and one for index 3 goes on.
  if (!current || *current > report.entryIndex) return false;
  const json::Value* entries = member(*queue, "entries");
  // The size must be checked before the index is used: with four entries, index 4 stops here.
  if (!entries || !entries->is_array() || entries->size() <= report.entryIndex) return false;
  return text_member_equals((*entries)[report.entryIndex], "entryId", report.entryId);
}

}  // namespace gw::group_queue_failure
