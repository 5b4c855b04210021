// Group start preparation on plans, songs and transport states built from the input, so that the
// projection to "now" is reached on every path (manual, automatic, looping, in a break, run out) with
// arbitrary times and rates. What it gives must be a usable start: finite, inside the entry, in order.

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/json.h"
#include "fuzz_check.h"
#include "native_group/plan/group_fields.h"
#include "native_group/plan/start_preparation.h"
#include "native_group/records/group_records.h"

using gw::json::Value;
namespace ng = gw::native_group;
namespace plan = gw::native_group_plan;

namespace {

// Mostly sensible values, sometimes extreme ones.
double pick(FuzzedDataProvider& in, double lo, double hi) {
  // The provider aborts on a reversed range, and hi often comes from an earlier pick that may be
  // extreme. With lo 0 and hi -1e308 both bounds become 0; a lo that is not finite becomes 0 as
  // well.
  if (!(std::isfinite(lo) && std::isfinite(hi) && lo <= hi)) hi = lo = std::isfinite(lo) ? lo : 0;
  switch (in.ConsumeIntegralInRange<int>(0, 15)) {
    case 0:
      return in.ConsumeFloatingPoint<double>();
    case 1:
      return in.PickValueInArray({0.0, -0.0, lo, hi, 1e308, -1e308, 1.7e12});
    default:
      return in.ConsumeFloatingPointInRange<double>(lo, hi);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  ng::GroupQueuePlan queue{1, "p", std::nullopt, {}};
  const int auto_mode = in.ConsumeIntegralInRange<int>(0, 2);
  // Mode 0 leaves the field unset, 1 sets false and 2 sets true, so absent and false are both
  // tried.
  if (auto_mode > 0) queue.autoAdvance = auto_mode == 2;
  const int count = in.ConsumeIntegralInRange<int>(1, 5);
  for (int k = 0; k < count; ++k) {
    ng::GroupQueueEntry e;
    e.entryId = "p:" + std::to_string(k);
    // Several entries can share the track id "a", so a track id alone does not identify an entry.
    e.trackId = in.ConsumeBool() ? "a" : "t" + std::to_string(k);
    e.durationSeconds = pick(in, 0.001, 86400);
    e.startSeconds = pick(in, 0, e.durationSeconds);
    e.rate = in.ConsumeBool() ? 1.0 : pick(in, 0.5, 1.25);
    e.breakAfterSec = pick(in, 0, 600);
    if (in.ConsumeBool()) e.loopStartSeconds = pick(in, 0, e.durationSeconds);
    queue.entries.push_back(e);
  }
  const std::uint64_t entry = in.ConsumeIntegralInRange<std::uint64_t>(0, queue.entries.size() - 1);
  // Drawn apart from the transport's entry, so the songs may begin before it, at it or after it.
  const std::uint64_t first = in.ConsumeIntegralInRange<std::uint64_t>(0, queue.entries.size() - 1);
  // An advancing queue gets songs from first to its end: five entries with first 2 give three
  // songs. Otherwise there is just one.
  const std::uint64_t songs_count = queue.auto_advances() ? queue.entries.size() - first : 1;

  Value plan_value = Value::object();
  queue.serialize(plan_value);
  plan_value = plan_value["queue"];
  std::vector<Value> songs;
  for (std::uint64_t k = first; k < first + songs_count; ++k) {
    const auto& e = queue.entries[k];
    songs.push_back(Value{{"entryIndex", k},
                          {"trackId", e.trackId},
                          {"groupPlanId", "p"},
                          {"transitionBarrierRequired", in.ConsumeBool()},
                          {"plan", {{"trackId", e.trackId}, {"durationSeconds", e.durationSeconds}}}});
  }
  const auto& on = queue.entries[entry];
  Value transport = Value::object();
  queue.serialize(transport);
  ng::write_entry_index_field(transport, entry);
  transport["trackId"] = on.trackId;
  transport["rate"] = on.rate;
  transport["position"] = pick(in, 0, on.durationSeconds);
  const bool playing = in.ConsumeBool();
  transport["playing"] = playing;
  transport["executeAt"] = pick(in, 0, 3.6e6);
  transport["confirmationRequired"] = in.ConsumeBool();
  const double now = pick(in, 0, 3.6e6);
  const double offset = pick(in, -1e7, 1e7);

  auto r = plan::prepare_group_plan(plan_value, songs, transport, now, offset);
  if (!r) return 0;
  // This check must come before the index is used on the entries below.
  FUZZ_CHECK(r->current_entry < queue.entries.size());
  const auto& current = queue.entries[r->current_entry];
  const double p = r->position_seconds;
  FUZZ_CHECK(std::isfinite(p) && p >= 0);
  // The slack covers rounding in the projection. At 86400 seconds it is about 8.7e-8 seconds; for
  // very short entries the fixed 1e-9 dominates.
  FUZZ_CHECK(p <= current.durationSeconds * (1 + 1e-12) + 1e-9);
  FUZZ_CHECK(std::isfinite(r->start_at_ms));
  // A transport that is not playing must not be projected forward: the start stays on the entry it
  // names.
  if (!playing) FUZZ_CHECK(!r->is_playing && r->current_entry == entry);

  // Each song was given a random barrier flag above, so the loop below shows that preparation
  // replaces it with the one the transport calls for.
  const bool barrier = plan::transition_barrier_required(transport);
  double last = -std::numeric_limits<double>::infinity();
  bool stamps_ended = false;
  for (std::size_t i = 0; i < r->prepared_songs.size(); ++i) {
    const Value& song = r->prepared_songs[i];
    FUZZ_CHECK(song["transitionBarrierRequired"] == barrier);
    // Prepared songs run on without gaps from the current entry: with current entry 2, the song at
    // i = 1 must carry index 3.
    FUZZ_CHECK(plan::entry_index(song) == r->current_entry + i);
    if (!song.contains("executeAtMs")) {
      FUZZ_CHECK(!r->is_playing || i > 0 || !std::isfinite(r->start_at_ms));
      // Stamps form a run from the front. Once a song lacks one, a later song that has one fails
      // the check below.
      stamps_ended = true;
      continue;
    }
    FUZZ_CHECK(r->is_playing && !stamps_ended);
    const double t = song["executeAtMs"].get<double>();
    FUZZ_CHECK(std::isfinite(t));
    // Exact equality is intended here: the first stamp and the reported start must be the same
    // double.
    if (i == 0) FUZZ_CHECK(t == r->start_at_ms);
    // Times may not go back beyond rounding: after 1.7e12 the slack is 1.7 ms. abs keeps the slack
    // pointing down for negative times, and the first pass compares with minus infinity, which
    // every finite time meets.
    FUZZ_CHECK(t >= last - std::abs(last) * 1e-12);
    last = t;
  }
  return 0;
}
