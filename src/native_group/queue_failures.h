#pragma once
// Queue failures: the failure a group command would report, recording one against the stored group
// message of its code, the binding it concerns, and the queue abort when a failure comes in from another
// member. Functions taking GroupData run with the state lock held by the caller.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "native_group/native_group_state.h"
#include "native_group/records/group_records.h"

namespace gw::native_group {

// "Автоматические переходы группы отменены из-за потери связи или отказа подготовки."
extern const std::string_view kQueueAbortedText;

// The failure the command reports for its entry, or for the "entryIndex" of `override_index_of` when that
// holds a non-negative integer (an engine status); none unless it matches the command.
std::optional<QueueFailure> command_queue_failure(const json::Value& command,
                                                  const json::Value* override_index_of = nullptr);

// Records the failure for `code` when it still matches the code's stored group message: the first failure
// of a code stays, `kind` joins its reported-by set; the start in flight stops (scheduled command, the
// code's window, the command sequence) and the binding of that plan loses its prepared generation.
void record_queue_failure(GroupData& data, const std::string& code, QueueFailure failure,
                          std::optional<std::string_view> kind);

// Adds (code, start id) to the given-up starts unless it is there; at most 128, the oldest dropped.
void remember_recent_registration(GroupData& data, std::string_view code, std::string_view command_id);

// The binding that prepared the failure's queue for `code`: the current one, else the previous one when it
// was prepared for the failure's run.
std::optional<GroupBinding> binding_for_failure(const GroupData& data, std::string_view code,
                                                const QueueFailure& failure);

// The command sequence is still `sequence`: no newer group work has started.
bool reset_count_matches(NativeGroupState& group, std::uint64_t sequence);

// A binding of `code`, for this queue plan, with a prepared generation; logs why not otherwise.
bool check_start_binding(NativeGroupState& group, std::string_view code, const json::Value& queue);

// Promotes the pending binding kept for the "bluetooth" transport when a stop without automatic queue
// arrives over it for its code.
void adopt_bluetooth_binding(GroupData& data, std::string_view kind, std::string_view code, const json::Value& action);

// This member cannot prepare `command`: when it runs the automatic queue stored for `code`, records the
// failure and gives the "queue_aborted" message to send in its place.
std::optional<json::Value> queue_failure_message(GroupData& data, const std::string& code, const json::Value& command);

// A queue failure or "queue_aborted" notice came in over the transport: the engine fails the future of the
// prepared queue, the failure is recorded as come back through `kind`, and the message is relayed the first
// time it comes through that kind. Runs on the blocking pool; returns at once.
void handle_queue_failure(NativeGroupState& group, std::string kind, std::string endpoint, json::Value message,
                          JsonCallback relay);

// A group command carrying "queue_abort": checked against the command and the transport, the command
// becomes the code's stored message when its run is admitted, then the abort runs as above.
void handle_queue_abort(NativeGroupState& group, std::string kind, std::string endpoint, const json::Value& command,
                        JsonCallback relay);

struct QueueAbortJob {
  std::string kind;
  std::string endpoint;
  JsonCallback relay;
  json::Value message;
  QueueFailure failure;
};
void abort_queue_blocking(NativeGroupState& group, QueueAbortJob job);

}  // namespace gw::native_group
