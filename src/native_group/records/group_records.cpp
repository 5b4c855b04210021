/*
 * Turns the group's queue and transition records into JSON and back. Most records are read
 * straight from their field lists through json::read, while Permit and TransitionReady first fill
 * a private twin whose index type carries its own error texts, and are then built from it by
 * moving the strings. The writers build a JSON object member by member and leave out optionals
 * that are unset.
 */
#include "native_group/records/group_records.h"

namespace gw::native_group {

namespace {

// Peers name entry indices "usize" in their errors; the value rules are those of u64.
struct Usize {
  std::uint64_t value = 0;
};

// Member for member the same as Permit except for the index type, which is what selects the Reader
// below.
struct PermitWire {
  std::string entryId;
  Usize entryIndex;
  double executeAt = 0;
};

struct TransitionReadyWire {
  std::string runId;
  std::string planId;
  std::string entryId;
  Usize entryIndex;
};

}  // namespace

}  // namespace gw::native_group

namespace gw::json {

template <>
struct Reader<native_group::Usize> {
  static Result<native_group::Usize> read(const Value& v) {
    // Tested first so that indices above the signed 64-bit maximum stay exact:
    // 18446744073709551615 is returned here and never passes through int64.
    if (v.is_number_unsigned()) return native_group::Usize{v.get<std::uint64_t>()};
    if (v.is_number_integer()) {
      const auto n = v.get<std::int64_t>();
      // A negative integer has the right type but a wrong value, so -1 gives "invalid value",
      // while 2.0 or "3" falls through to "invalid type".
      if (n < 0) return invalid_value(v, "usize");
      return native_group::Usize{static_cast<std::uint64_t>(n)};
    }
    return invalid_type(v, "usize");
  }
};

template <>
struct Record<native_group::PermitWire> {
  using T = native_group::PermitWire;
  // Error texts carry this name, so peers see "struct Permit" and not the twin's name.
  static constexpr std::string_view name = "Permit";
  // The public Permit has only a read function, so the duplicate check has to be switched on here.
  static constexpr bool refuse_duplicates = true;
  static constexpr auto fields = std::make_tuple(field("entryId", &T::entryId), field("entryIndex", &T::entryIndex),
                                                 field("executeAt", &T::executeAt));
};

template <>
struct Record<native_group::TransitionReadyWire> {
  using T = native_group::TransitionReadyWire;
  static constexpr std::string_view name = "TransitionReady";
  static constexpr bool refuse_duplicates = true;
  static constexpr auto fields = std::make_tuple(field("runId", &T::runId), field("planId", &T::planId),
                                                 field("entryId", &T::entryId), field("entryIndex", &T::entryIndex));
};

// Errors from the twin pass through unchanged.
Result<native_group::Permit> Record<native_group::Permit>::read(const Value& v) {
  GW_TRY(auto w, json::read<native_group::PermitWire>(v));
  return native_group::Permit{std::move(w.entryId), w.entryIndex.value, w.executeAt};
}

Result<native_group::TransitionReady> Record<native_group::TransitionReady>::read(const Value& v) {
  GW_TRY(auto w, json::read<native_group::TransitionReadyWire>(v));
  return native_group::TransitionReady{std::move(w.runId), std::move(w.planId), std::move(w.entryId),
                                       w.entryIndex.value};
}

}  // namespace gw::json

namespace gw::native_group {

Result<GroupQueuePlan> GroupQueuePlan::from_value(const json::Value& v) { return json::read<GroupQueuePlan>(v); }

void GroupQueuePlan::serialize(json::Value& into) const {
  json::Value plan = json::Value::object();
  plan["version"] = version;
  plan["id"] = id;
  // Tests whether a value is set, not whether it is true: a set false is still written.
  if (autoAdvance) plan["autoAdvance"] = *autoAdvance;
  json::Value list = json::Value::array();
  list.get_ref<json::Value::array_t&>().reserve(entries.size());
  for (const auto& e : entries) {
    json::Value entry = json::Value::object();
    entry["entryId"] = e.entryId;
    entry["trackId"] = e.trackId;
    // A null here does not read back, because the reader expects an f64.
    entry["durationSeconds"] = json::number_or_null(e.durationSeconds);
    entry["startSeconds"] = json::number_or_null(e.startSeconds);
    entry["rate"] = json::number_or_null(e.rate);
    entry["breakAfterSec"] = json::number_or_null(e.breakAfterSec);
    // A set loop start that is not finite still writes its key, as null, and null reads back as
    // unset.
    if (e.loopStartSeconds) entry["loopStartSeconds"] = json::number_or_null(*e.loopStartSeconds);
    list.push_back(std::move(entry));
  }
  plan["entries"] = std::move(list);
  // Assigning replaces an earlier "queue" member as a whole and keeps the other members of the
  // target.
  into["queue"] = std::move(plan);
}

void write_entry_index_field(json::Value& into, std::uint64_t index) { into["entryIndex"] = index; }

json::Value QueueReadyFor::serialize_fields() const {
  json::Value out = json::Value::object();
  out["planId"] = planId;
  out["entryId"] = entryId;
  if (queuePrepared) out["queuePrepared"] = *queuePrepared;
  return out;
}

Result<QueueFailure> QueueFailure::from_value(const json::Value& v) { return json::read<QueueFailure>(v); }

json::Value TransitionReady::to_value() const {
  json::Value out = json::Value::object();
  out["runId"] = runId;
  out["planId"] = planId;
  out["entryId"] = entryId;
  write_entry_index_field(out, entryIndex);
  return out;
}

}  // namespace gw::native_group
