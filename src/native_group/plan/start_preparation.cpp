/*
 * Works out where a group's playback stands now and turns that into the songs a member should play
 * and when. Preparation first checks the songs, then the transport against the plan, and returns
 * at the first failure with its own text. Only then does it project the transport forward through
 * elapsed time, breaks and loops, and stamp copies of the remaining songs. Projection runs in
 * native time; the clock offset is added afterwards, when instants are handed out.
 */
#include "native_group/plan/start_preparation.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "native_group/plan/group_fields.h"
#include "native_group/plan/plan_checks.h"

namespace gw::native_group_plan {

namespace {

using native_group::GroupQueueEntry;
using native_group::GroupQueuePlan;

// Borrows the plan, so it must not outlive it. Entry indexes are used unchecked.
class Projector {
 public:
  Projector(const GroupQueuePlan& plan, double now) : plan_(plan), now_(now) {}

  // A stopped transport comes back unchanged, however much time has passed since its instant.
  GroupPosition project(std::uint64_t i, double position, double execute_at, bool playing) const {
    if (!playing) return {i, position, execute_at, false};
    if (!plan_.auto_advances()) return manual(i, position, execute_at);
    return walk(i, position, execute_at);
  }

 private:
  // Clamped at 0 so that a start still in the future leaves the position where it is; callers pair
  // this with the later of start and now.
  double elapsed_s(double x) const { return std::max((now_ - x) / 1000.0, 0.0); }
  // Dividing by the rate turns track seconds into real ones: 100 s from 10 s at rate 2, started at
  // 180000, ends at 180000 + 45000 = 225000.
  static double end_ms(const GroupQueueEntry& e, double p, double x) {
    return ((e.durationSeconds - p) / e.rate) * 1000.0 + x;
  }

  GroupPosition looping(std::uint64_t k, double p0, double x0) const {
    const GroupQueueEntry& e = plan_.entries[k];
    const double d = e.durationSeconds;
    const double l = *e.loopStartSeconds;
    // With a duration of 100 and a loop start of 20, an unwrapped 270 becomes 20 + fmod(170, 80) =
    // 30. Reaching the duration exactly wraps to the loop start. The divisor is positive because a
    // valid loop start lies below the duration.
    double p = p0 + elapsed_s(x0) * e.rate;
    // fmod is exact and keeps the sign of its first argument, as the wrap requires.
    if (!(p < d)) p = l + std::fmod(p - d, d - l);
    return {k, p, std::max(x0, now_), true};
  }

  GroupPosition manual(std::uint64_t i, double p, double x) const {
    const GroupQueueEntry& e = plan_.entries[i];
    if (e.loopStartSeconds) return looping(i, p, x);
    if (end_ms(e, p, x) > now_) return {i, p + elapsed_s(x) * e.rate, std::max(x, now_), true};
    return {i, e.durationSeconds, now_, false};  // ran out; a manual queue waits for the next start
  }

  GroupPosition walk(std::uint64_t k, double p, double x) const {
    for (;;) {
      const GroupQueueEntry& e = plan_.entries[k];
      if (e.loopStartSeconds) return looping(k, p, x);
      const double end = end_ms(e, p, x);
      if (end > now_) return {k, p + elapsed_s(x) * e.rate, std::max(x, now_), true};
      // Tested before the next entry is read. The last entry's break therefore has no effect.
      if (k + 1 == plan_.entries.size()) return {k, e.durationSeconds, now_, false};
      // The break is real time, so the rate does not scale it.
      const double next_start = end + e.breakAfterSec * 1000.0;
      const double next_position = plan_.entries[k + 1].startSeconds;
      if (next_start > now_) return {k + 1, next_position, next_start, true};  // in the break
      // Carries on from the scheduled start rather than from now, so time already played in the
      // next entry is counted.
      ++k;
      p = next_position;
      x = next_start;
    }
  }

  const GroupQueuePlan& plan_;
  double now_;
};

}  // namespace

GroupPosition project_to_now(const GroupQueuePlan& plan, std::uint64_t entry, double position, double execute_at,
                             bool playing, double now) {
  return Projector(plan, now).project(entry, position, execute_at, playing);
}

Result<PreparedGroupStart> prepare_group_plan(const json::Value& plan_value, std::span<const json::Value> songs,
                                              const json::Value& transport, double now, double clock_offset_ms) {
  // Must come first: the unchecked use of the first song and the song indexes below relies on it.
  GW_TRY_STATUS(validate_group_resource_plan(plan_value, songs));
  const json::Value* queue = member(transport, "queue");
  if (!queue_plan_matches(queue ? *queue : json::Value(), plan_value)) {
    return err("a changed group plan requires preparation");
  }
  const auto i = entry_index(transport);
  if (!i) return err("missing entry");
  const auto position = number_member(transport, "position");
  if (!position) return err("missing position");
  const auto rate = number_member(transport, "rate");
  if (!rate) return err("missing rate");
  const json::Value* playing = member(transport, "playing");
  if (!playing || !playing->is_boolean()) return err("missing transport state");
  const auto execute_at = number_member(transport, "executeAt");
  if (!execute_at) return err("missing deadline");
  if (!std::isfinite(*position) || *position < 0 || !std::isfinite(clock_offset_ms) || !std::isfinite(now) ||
      !std::isfinite(*execute_at)) {
    return err("invalid group transport");
  }
  // Step 1 read the same value, so this cannot fail.
  GW_TRY(const GroupQueuePlan plan, GroupQueuePlan::from_value(plan_value));
  const json::Value* track = member(transport, "trackId");
  const std::string_view track_id =
      track && track->is_string() ? std::string_view(track->get_ref<const std::string&>()) : "";
  // Also bounds the entry index, which the projection needs.
  if (!entry_matches(plan, true, *i, track_id, *rate, *position)) return err("invalid group transport");
  const auto ready_for = transport_ready_target(transport);
  if (!ready_for) return err("missing ready target");

  const GroupPosition at = project_to_now(plan, *i, *position, *execute_at, playing->get<bool>(), now);
  // An instant so far back that the time since it overflows would wrap a looping entry to NaN.
  if (!std::isfinite(at.position_seconds) || !std::isfinite(at.reached_at_ms + clock_offset_ms)) {
    return err("invalid group transport");
  }
  const std::uint64_t first = *entry_index(songs[0]);
  if (!plan.auto_advances() && at.entry != first) return err("this manual entry has not been prepared");
  // Keeps the unsigned subtraction that starts the loop below from wrapping.
  if (at.entry < first) return err("this earlier entry has not been prepared");

  PreparedGroupStart out;
  const bool barrier = transition_barrier_required(transport);
  double t = at.reached_at_ms + clock_offset_ms;
  for (std::size_t n = at.entry - first; n < songs.size(); ++n) {
    json::Value song = songs[n];
    song["transitionBarrierRequired"] = barrier;
    // A stamp already in the input must not survive when none is set here.
    song.erase("executeAtMs");
    if (at.playing && std::isfinite(t)) song["executeAtMs"] = t;
    const std::uint64_t k = *entry_index(song);
    const GroupQueueEntry& e = plan.entries[k];
    if (e.loopStartSeconds) {
      t = std::numeric_limits<double>::infinity();  // a looping entry never hands over by itself
    } else {
      // Only the current entry is partly played. At 30 s of 60 with a 5 s break, the next song
      // follows 35 s later.
      const double h = k == at.entry ? at.position_seconds : e.startSeconds;
      t = t + ((e.durationSeconds - h) / e.rate) * 1000.0;
      t = t + e.breakAfterSec * 1000.0;
    }
    out.prepared_songs.push_back(std::move(song));
  }
  out.ready_for = ready_for->serialize_fields();
  out.position_seconds = at.position_seconds;
  out.start_at_ms = at.reached_at_ms + clock_offset_ms;
  out.current_entry = at.entry;
  out.is_playing = at.playing;
  return out;
}

}  // namespace gw::native_group_plan
