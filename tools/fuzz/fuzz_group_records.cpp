// The group queue records read from wire text as the peers send it (duplicate keys refused). A record
// that reads must survive being written and read back unchanged.

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/json.h"
#include "fuzz_check.h"
#include "native_group/queue_failure/queue_reports.h"
#include "native_group/records/group_records.h"

using gw::json::Value;
namespace ng = gw::native_group;

namespace {

// Going through text, not just through a Value, also tests the writer. Repeated keys are refused
// on the way back, so a record written with the same key twice fails here.
Value reparse(const Value& v) {
  auto back = gw::json::parse(gw::json::write(v), {.refuse_duplicate_keys = true});
  FUZZ_CHECK(back.ok());
  return *back;
}

// A refused plan must say why. One that reads is compared as a whole record after the round trip,
// so a field lost in either direction shows up as a difference.
void check_plan(const Value& v) {
  auto plan = ng::GroupQueuePlan::from_value(v);
  if (!plan) {
    FUZZ_CHECK(!plan.error_text().empty());
    return;
  }
  Value holder = Value::object();
  plan->serialize(holder);
  // serialize puts the plan under "queue" inside the holder, so the way back has to take that
  // member out first.
  auto back = ng::GroupQueuePlan::from_value(reparse(holder)["queue"]);
  FUZZ_CHECK(back.ok());
  FUZZ_CHECK(*back == *plan);
  // The index used is one past the last entry: a plan of three entries writes 3. The field writer
  // must store it as given, without a check against the queue it sits beside.
  ng::write_entry_index_field(holder, plan->entries.size());
  FUZZ_CHECK(holder["entryIndex"].get<std::uint64_t>() == plan->entries.size());
}

// The readers are tried one after another on the same value and none depends on another's success.
// A failed read is a normal outcome and skips only its own round trip.
void check_small_records(const Value& v) {
  if (auto ready = gw::json::read<ng::QueueReadyFor>(v)) {
    auto back = gw::json::read<ng::QueueReadyFor>(reparse(ready->serialize_fields()));
    FUZZ_CHECK(back.ok() && *back == *ready);
  }
  if (auto failure = ng::QueueFailure::from_value(v)) {
    auto back = ng::QueueFailure::from_value(reparse(gw::group_queue_failure::serialize_queue_failure(*failure)));
    FUZZ_CHECK(back.ok() && *back == *failure);
  }
  if (auto report = gw::json::read<ng::TransitionReady>(v)) {
    auto back = gw::json::read<ng::TransitionReady>(reparse(report->to_value()));
    FUZZ_CHECK(back.ok() && *back == *report);
  }
  (void)gw::json::read<std::optional<ng::Permit>>(v);
  (void)gw::json::read<ng::Confirmation>(v);
  (void)gw::json::read<ng::Resource>(v);
  (void)gw::json::read<ng::GroupQueueEntry>(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = gw::json::parse(text, {.refuse_duplicate_keys = true});
  if (!parsed) return 0;
  check_plan(*parsed);
  check_small_records(*parsed);
  // Records also arrive as members of larger messages.
  if (parsed->is_object()) {
    // Each member goes through both checks whatever its key is, so a transition is also tried as a
    // plan and a queue as a failure.
    for (const char* key : {"queue", "readyFor", "queue_abort", "transition", "confirmation"}) {
      if (parsed->contains(key)) {
        check_plan((*parsed)[key]);
        check_small_records((*parsed)[key]);
      }
    }
  }
  return 0;
}
