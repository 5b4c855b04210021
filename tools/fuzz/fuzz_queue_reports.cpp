// Queue failure and transition reports matched against arbitrary group commands. Besides reports read
// from the input, every entry the command lists is tried, so the matching paths are reached.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "fuzz_check.h"
#include "native_group/plan/group_fields.h"
#include "native_group/queue_failure/queue_reports.h"

using gw::json::Value;
namespace ng = gw::native_group;
namespace qf = gw::group_queue_failure;

namespace {

// A missing key and a member that is not a string both give empty text, so callers can't tell
// these cases from a string that is really empty.
std::string text_at(const Value& object, std::string_view key) {
  const Value* m = gw::native_group_plan::member(object, key);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

// The checks run from a match to what it implies. A report that does not match proves nothing and
// is not a finding.
void check(const ng::QueueFailure& failure, const ng::TransitionReady& report, const Value& command) {
  if (qf::failure_matches_command(failure, command)) {
    FUZZ_CHECK(!failure.runId.empty() && failure.runId.size() <= 64);
    FUZZ_CHECK(text_at(command, "command_id") == failure.runId);
    const auto current = gw::native_group_plan::entry_index(command["action"]);
    // A failure names no index of its own, so the search takes the one from the command's action,
    // which must therefore be readable. A transition below uses the index in its own report.
    FUZZ_CHECK(current && qf::queue_lists_entry_from(command, failure.entryId, *current));
  }
  if (qf::transition_matches_command(report, command)) {
    FUZZ_CHECK(gw::native_group_plan::transport_auto_advance(command["action"]));
    FUZZ_CHECK(qf::queue_lists_entry_from(command, report.entryId, report.entryIndex));
  }
  // Serializing is tried for every failure, matched or not, including records whose fields are all
  // empty.
  const Value message = qf::serialize_queue_failure(failure);
  FUZZ_CHECK(message["type"] == "queue_failure");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = gw::json::parse(text, {.refuse_duplicate_keys = true});
  if (!parsed) return 0;
  const Value& v = *parsed;

  // [report, command] or a command alone.
  const bool pair = v.is_array() && v.size() == 2;
  // An array of exactly two items is always taken as a pair; any other value is the command
  // itself, even when it is not an object.
  const Value& command = pair ? v[1] : v;
  std::vector<std::pair<ng::QueueFailure, ng::TransitionReady>> reports;
  if (pair) {
    auto failure = ng::QueueFailure::from_value(v[0]);
    auto report = gw::json::read<ng::TransitionReady>(v[0]);
    // The same value is read as both kinds. If only one reads, the other side is a default record,
    // so matching is also tried on empty fields.
    reports.emplace_back(failure.ok() ? *failure : ng::QueueFailure{}, report.ok() ? *report : ng::TransitionReady{});
  }
  if (command.is_object() && command.contains("queue_abort")) {
    if (auto failure = ng::QueueFailure::from_value(command["queue_abort"]))
      reports.emplace_back(*failure, ng::TransitionReady{});
  }
  // Each step looks inside the member found before it, and the first missing one leaves all later
  // pointers null.
  const Value* action = gw::native_group_plan::member(command, "action");
  const Value* queue = action ? gw::native_group_plan::member(*action, "queue") : nullptr;
  const Value* entries = queue ? gw::native_group_plan::member(*queue, "entries") : nullptr;
  if (entries && entries->is_array()) {
    const std::string run = text_at(command, "command_id");
    const std::string plan = text_at(*queue, "id");
    // The cap bounds the work for one input: a list of 100 entries gives reports for indexes 0 to
    // 63.
    for (std::size_t k = 0; k < entries->size() && k < 64; ++k) {
      const std::string entry = text_at((*entries)[k], "entryId");
      // Run and plan ids are copied from the command itself and k is the entry's true position, so
      // these reports agree with it. An entry without a text entryId still gets a report, with an
      // empty one.
      reports.emplace_back(ng::QueueFailure{run, plan, entry}, ng::TransitionReady{run, plan, entry, k});
    }
  }
  for (const auto& [failure, report] : reports) check(failure, report, command);
  return 0;
}
