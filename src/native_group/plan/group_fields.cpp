/*
 * Reads single values out of parsed group messages and does the small calculations that rest on
 * them. The typed readers go through member, which answers nullptr for a non-object or a missing
 * key, so the queue rules built on them can chain lookups and pass absence upward as none or false
 * instead of as an error. shift_confirmation_times is the exception that changes the value it is
 * given, and parse_key_value_pair works on plain text.
 */
#include "native_group/plan/group_fields.h"

#include <cmath>
#include <limits>

namespace gw::native_group_plan {

const json::Value* member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::uint64_t> unsigned_member(const json::Value& object, std::string_view key) {
  const json::Value* m = member(object, key);
  if (!m) return std::nullopt;
  if (m->is_number_unsigned()) return m->get<std::uint64_t>();
  // Parsed non-negative integers arrive unsigned; a signed one that is not negative was built in code
  // from a signed type (or read from "-0"), and is the same whole number.
  if (m->is_number_integer() && m->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(m->get<std::int64_t>());
  return std::nullopt;
}

std::optional<double> number_member(const json::Value& object, std::string_view key) {
  const json::Value* m = member(object, key);
  if (!m || !m->is_number()) return std::nullopt;
  return m->get<double>();
}

bool true_member(const json::Value& object, std::string_view key) {
  const json::Value* m = member(object, key);
  return m && m->is_boolean() && m->get<bool>();
}

std::optional<std::uint64_t> entry_index(const json::Value& v) { return unsigned_member(v, "entryIndex"); }

std::optional<native_group::QueueReadyFor> transport_ready_target(const json::Value& transport) {
  const json::Value* queue = member(transport, "queue");
  if (!queue) return std::nullopt;
  auto plan = native_group::GroupQueuePlan::from_value(*queue);
  if (!plan) return std::nullopt;
  const auto i = entry_index(transport);
  if (!i || *i >= plan->entries.size()) return std::nullopt;
  // The third field is true or absent, so a queue with autoAdvance false and one without it give
  // the same record.
  return native_group::QueueReadyFor{plan->id, plan->entries[*i].entryId,
                                     plan->auto_advances() ? std::optional<bool>(true) : std::nullopt};
}

bool transport_auto_advance(const json::Value& transport) {
  if (!true_member(transport, "confirmationRequired") || !true_member(transport, "playing")) return false;
  const json::Value* queue = member(transport, "queue");
  return queue && true_member(*queue, "autoAdvance");
}

bool transition_barrier_required(const json::Value& transport) { return transport_auto_advance(transport); }

bool action_auto_advance_playing(const json::Value& message) {
  const json::Value* action = member(message, "action");
  if (!action || !action->is_object()) return false;
  const json::Value* queue = member(*action, "queue");
  return queue && true_member(*queue, "autoAdvance") && true_member(*action, "playing");
}

// Each entry from the current one up to the target adds its remaining play time and its break.
// With executeAt 5000, position 30, duration 90, rate 2 and a break of 1 s, the next entry starts
// at 5000 + 30000 + 1000 = 36000.
std::optional<double> projected_entry_start_ms(const json::Value& message, std::uint64_t target) {
  const json::Value* action = member(message, "action");
  if (!action || !action->is_object()) return std::nullopt;
  const auto g = entry_index(*action);
  const json::Value* queue = member(*action, "queue");
  const json::Value* entries = queue ? member(*queue, "entries") : nullptr;
  auto t = number_member(*action, "executeAt");
  if (!g || !entries || !entries->is_array() || !t) return std::nullopt;
  // The current entry itself gets no projected start, and the upper bound keeps the indexing in
  // the loop inside the array.
  if (!(*g < target && target < entries->size())) return std::nullopt;
  for (std::uint64_t k = *g; k < target; ++k) {
    const json::Value& e = (*entries)[k];
    if (const json::Value* loop = member(e, "loopStartSeconds"); loop && loop->is_number()) return std::nullopt;
    const auto h = k == *g ? number_member(*action, "position") : number_member(e, "startSeconds");
    const auto d = number_member(e, "durationSeconds");
    const auto r = number_member(e, "rate");
    const auto b = number_member(e, "breakAfterSec");
    if (!h || !d || !r || !b) return std::nullopt;
    *t = *t + (((*d - *h) / *r) * 1000.0 + *b * 1000.0);
  }
  // A rate of 0 divides to infinity or NaN, and later additions cannot make that finite again, so
  // one check after the loop is enough.
  if (!std::isfinite(*t)) return std::nullopt;
  return t;
}

namespace {

void shift_member(json::Value& object, std::string_view key, double offset_ms) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return;
  // The sum is stored as a double even when the member was an integer. Two large finite values can
  // overflow to infinity, which JSON cannot express.
  const double sum = it->get<double>() + offset_ms;
  *it = std::isfinite(sum) ? json::Value(sum) : json::Value(nullptr);
}

}  // namespace

// Nothing marks the value as shifted, so a second call moves both instants again.
void shift_confirmation_times(json::Value& confirmation, double offset_ms) {
  if (!confirmation.is_object()) return;
  shift_member(confirmation, "validUntil", offset_ms);
  auto transition = confirmation.find("transition");
  if (transition != confirmation.end() && transition->is_object()) shift_member(*transition, "executeAt", offset_ms);
}

std::optional<std::pair<std::string, std::uint64_t>> parse_key_value_pair(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view prefix = text.substr(0, colon);
  const std::string_view digits = text.substr(colon + 1);
  if (prefix.empty() || prefix.size() > 64 || digits.empty()) return std::nullopt;
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. After
    // 1844674407370955161 a digit 5 still fits, giving the u64 maximum, while a 6 lowers the bound
    // to 1844674407370955160 and is refused.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return std::pair<std::string, std::uint64_t>(std::string(prefix), value);
}

}  // namespace gw::native_group_plan
