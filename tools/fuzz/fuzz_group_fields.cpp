// The single-fact readers of group messages, and the plan checks and start preparation built on them,
// on arbitrary JSON: none may throw, crash or break its promises.

#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "fuzz_check.h"
#include "native_group/plan/group_fields.h"
#include "native_group/plan/plan_checks.h"
#include "native_group/plan/start_preparation.h"

using gw::json::Value;
namespace plan = gw::native_group_plan;

namespace {

double number_or(const Value& v, double fallback) { return v.is_number() ? v.get<double>() : fallback; }

// Offset may be any double. A value that is not an object must come back untouched, and so must
// every member other than validUntil and transition; what happens inside transition is not
// compared here.
void check_shift(const Value& v, double offset) {
  Value shifted = v;
  plan::shift_confirmation_times(shifted, offset);
  if (!v.is_object()) {
    FUZZ_CHECK(shifted == v);
    return;
  }
  FUZZ_CHECK(shifted.size() == v.size());  // nothing is created
  for (const auto& [key, member] : v.items()) {
    FUZZ_CHECK(shifted.contains(key));
    if (key != "validUntil" && key != "transition") FUZZ_CHECK(shifted[key] == member);
  }
  if (v.contains("validUntil") && v["validUntil"].is_number()) {
    const Value& s = shifted["validUntil"];
    // Null is accepted beside a finite float because the shift can leave the range of a double: an
    // offset of 1.7e308 is already close to the largest one, about 1.8e308, and JSON has no number
    // for infinity.
    FUZZ_CHECK(s.is_null() || (s.is_number_float() && std::isfinite(s.get<double>())));
  }
  (void)gw::json::write(shifted);
}

void check_message(const Value& v) {
  (void)plan::entry_index(v);
  if (auto ready = plan::transport_ready_target(v)) {
    // The flag is either absent or true; a target that carries an explicit false fails here.
    FUZZ_CHECK(!ready->queuePrepared || *ready->queuePrepared);
    (void)ready->serialize_fields();
  }
  FUZZ_CHECK(plan::transition_barrier_required(v) == plan::transport_auto_advance(v));
  (void)plan::action_auto_advance_playing(v);

  // The largest 64-bit value is in the list so that index arithmetic is tried at its edge, beside
  // the small indexes that real queues reach.
  std::vector<std::uint64_t> targets{0, 1, 2, 3, 511, std::numeric_limits<std::uint64_t>::max()};
  if (v.is_object() && v.contains("action")) {
    // The entry after the one the action names is added too, so an action at entry 7 also tries
    // target 8, which the fixed list lacks.
    if (auto g = plan::entry_index(v["action"])) targets.push_back(*g + 1);
  }
  for (std::uint64_t target : targets) {
    if (auto t = plan::projected_entry_start_ms(v, target)) FUZZ_CHECK(std::isfinite(*t));
  }
}

// The input is an array of plan, songs, transport, now and offset. The last two may be missing or
// not numbers and then count as 0; fewer than three items end the check.
void check_preparation(const Value& v) {
  if (!v.is_array() || v.size() < 3) return;
  std::vector<Value> songs;
  if (v[1].is_array()) songs.assign(v[1].begin(), v[1].end());
  const Value& transport = v[2];
  const double now = v.size() > 3 ? number_or(v[3], 0) : 0;
  const double offset = v.size() > 4 ? number_or(v[4], 0) : 0;

  const bool fits = plan::validate_group_resource_plan(v[0], songs).ok();
  (void)plan::queue_plan_matches(transport.is_object() && transport.contains("queue") ? transport["queue"] : Value(),
                                 v[0]);
  // The copy shows whether preparation changed the caller's songs, on success and on failure
  // alike.
  const std::vector<Value> before = songs;
  auto prepared = plan::prepare_group_plan(v[0], songs, transport, now, offset);
  FUZZ_CHECK(songs == before);
  if (!prepared) return;
  // This holds one way only: a prepared start implies a plan that fits its songs, while a fitting
  // plan may still be refused because of its transport or times.
  FUZZ_CHECK(fits);
  FUZZ_CHECK(!prepared->prepared_songs.empty() && prepared->prepared_songs.size() <= songs.size());
  FUZZ_CHECK(prepared->ready_for.is_object());
  FUZZ_CHECK(std::isfinite(prepared->position_seconds) && prepared->position_seconds >= 0);
  for (const Value& song : prepared->prepared_songs) {
    FUZZ_CHECK(song["transitionBarrierRequired"].is_boolean());
    if (!prepared->is_playing) FUZZ_CHECK(!song.contains("executeAtMs"));
  }
  // front() relies on the check above that the list is not empty.
  FUZZ_CHECK(plan::entry_index(prepared->prepared_songs.front()) == prepared->current_entry);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = gw::json::parse(text);
  if (!parsed) return 0;
  const Value& v = *parsed;
  check_message(v);
  // The parity of the input size picks the shift, so both an ordinary negative offset and one near
  // overflow are reached without taking a byte from the JSON text.
  check_shift(v, size % 2 ? -1200.5 : 1.7e308);
  if (v.is_object() && v.contains("confirmation")) check_shift(v["confirmation"], -0.25);
  check_preparation(v);
  return 0;
}
