#include "audio/setlist/scheduled_start.h"

#include <algorithm>
#include <cmath>
#include <thread>
#include <utility>

#include "audio/engine/engine_math.h"
#include "audio/engine/output_status.h"
#include "audio/engine/render.h"
#include "audio/engine/setlist_state.h"
#include "audio/engine/transport.h"
#include "base/numeric.h"
#include "base/thread.h"

namespace gw::audio::setlist {

namespace {

constexpr double kMaxStartSeconds = 86400.0;
constexpr double kMaxLatencyMs = 2000.0;
constexpr double kMaxLatenessMs = 86'400'000.0;
constexpr double kMaxLeadMs = 601'000.0;

double now_ms(const GroupStartSettings& settings, const EngineState& st) {
  return settings.now_ms ? settings.now_ms(st) : engine_time_ms(st);
}

void sleep_ms(const GroupStartSettings& settings, double ms) {
  const std::chrono::duration<double, std::milli> d(ms);
  if (settings.sleep) {
    settings.sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

// The next set-list song may start only when the group permitted it or confirmed it recently enough.
bool group_allows_start(const EngineState& st, double now) {
  const SetlistFields& l = st.setlist;
  if (!l.transition_barrier.load()) return true;
  const uint32_t index = l.setlist_index.load();
  if (index == l.setlist_permitted_index.load()) return true;
  return index == l.setlist_confirmed_index.load() && static_cast<double>(l.confirmation_valid_until_ms.load()) > now;
}

}  // namespace

double start_lead_ms(const EngineState& st, const GroupStartSettings& settings) {
  const uint32_t block = st.output.output_block_frames.load();
  if (block == 0 || st.output.bridge_mode.load()) return 0.0;
  const double sr = static_cast<double>(std::max<uint32_t>(st.transport.sample_rate.load(), 1));
  return block * 1000.0 / sr + 2.0 * std::chrono::duration<double, std::milli>(settings.fine_step).count();
}

void run_group_start_thread(GroupStartRequest request, const GroupStartSettings& settings) {
  EngineState& st = *request.engine;
  const uint64_t current = request.generation + 1;

  // With a device stream the mixer starts mid-block at the deadline's frame, so the start is decided a
  // device block and two fine steps ahead: before the block that holds the deadline is mixed.
  const double lead = start_lead_ms(st, settings);
  double remaining = 0.0;
  bool woke_outputs = false;
  for (;;) {
    if (st.transport.transport_generation.load() != current) return;
    remaining = request.deadline_ms - now_ms(settings, st);
    if (!(remaining > lead)) break;
    const double wait = remaining - lead;
    const auto step = wait > settings.fine_window_ms ? settings.coarse_step : settings.fine_step;
    if (step == settings.fine_step && !woke_outputs) {
      st.output_wake.signal();  // streams that rested since the claim are running again by the deadline
      woke_outputs = true;
    }
    sleep_ms(settings, std::min(wait, std::chrono::duration<double, std::milli>(step).count()));
  }
  double deadline_ms = request.deadline_ms;
  double lateness = std::max(-remaining, 0.0);
  // Woken with less than the device block that holds the deadline left, the start cannot be placed on its
  // frame any more: one that keeps the opening begins from there as soon as it can be.
  const double fine_ms = std::chrono::duration<double, std::milli>(settings.fine_step).count();
  if (request.late == LateStart::KeepOpening && remaining < std::max(lead - 2.0 * fine_ms, 0.0)) {
    deadline_ms = now_ms(settings, st) + lead;
    lateness = 0.0;
  }

  auto lock = st.transport_lock.lock_ignoring_poison();
  if (st.transport.transport_generation.load() != current || output_unavailable(st.output.output_state.load())) return;
  if (!group_allows_start(st, now_ms(settings, st))) {
    set_setlist_error(st, std::string(kGroupNotConfirmed));
    return;
  }

  const double sr = static_cast<double>(std::max<uint32_t>(st.transport.sample_rate.load(), 1));
  const double rate = rate_from_pm(st.mix.load()->playback_rate_pm);
  std::optional<ScheduledPlace> place;
  if (request.seconds) {
    // Our own lateness moves the start further into the song, so every machine of the group stays in step.
    place = ScheduledPlace{saturating_cast<uint64_t>((*request.seconds / rate + lateness / 1000.0) * sr),
                           saturating_cast<uint64_t>(*request.seconds * sr / rate)};
  }
  const uint64_t clock_frame =
      std::max<uint64_t>(round_saturating<uint64_t>((deadline_ms + lateness) * sr / 1000.0), 1);
  begin_scheduled_start(st, place, round_saturating<uint64_t>(sr * request.latency_ms / 1000.0),
                        saturating_cast<uint64_t>(std::ceil(std::max(deadline_ms + request.latency_ms, 0.0))),
                        clock_frame, request.late == LateStart::CatchUp);
}

}  // namespace gw::audio::setlist

namespace gw::audio {

Result<void> play_at(std::shared_ptr<EngineState> state, double deadline_ms, uint64_t generation,
                     std::optional<double> seconds, double latency_ms, const GroupStartSettings& settings,
                     LateStart late) {
  using namespace setlist;
  if (!std::isfinite(latency_ms) || latency_ms < 0.0 || latency_ms > kMaxLatencyMs) {
    return err("invalid output latency");
  }
  const double now = now_ms(settings, *state);
  const bool seconds_valid = !seconds || (std::isfinite(*seconds) && *seconds >= 0.0 && *seconds <= kMaxStartSeconds);
  if (!seconds_valid || !std::isfinite(deadline_ms) || deadline_ms < now - kMaxLatenessMs ||
      deadline_ms > now + kMaxLeadMs) {
    return err("invalid native start deadline");
  }

  // A start that catches up from an instant long passed (a member joining a running song, seconds late)
  // begins where the song stands by now: the audio from there is rendered before it begins, where a jump
  // from the instant's place past all that is queued would starve the output. The audio queued from the
  // instant's place covers a start late by less than half the render's fill.
  std::optional<double> claimed = seconds;
  const double sr = static_cast<double>(std::max<uint32_t>(state->transport.sample_rate.load(), 1));
  const double covered_ms = static_cast<double>(state->output.render_fill_frames.load()) / 2.0 * 1000.0 / sr;
  const bool passed = late == LateStart::CatchUp && seconds && now - deadline_ms > covered_ms;
  if (passed) *claimed += (now - deadline_ms) / 1000.0 * rate_from_pm(state->mix.load()->playback_rate_pm);
  if (!claim_scheduled_start(*state, generation, claimed, passed)) return err("native start superseded");

  GroupStartRequest request{seconds, std::move(state), generation, deadline_ms, latency_ms, late};
  auto thread = spawn_thread(ThreadOptions{.name = "gigwarden-group-start", .stack_size = settings.stack_size},
                             [request = std::move(request), settings] { run_group_start_thread(request, settings); });
  if (!thread.ok()) return err(thread.error_text());
  return {};  // the thread is detached when its handle goes
}

Result<void> play_at_if_available(std::shared_ptr<EngineState> state, double deadline_ms, uint64_t generation,
                                  std::optional<double> seconds, std::optional<double> latency_ms,
                                  const GroupStartSettings& settings) {
  const StartGate gate = open_outputs_for_start(*state);
  if (gate == StartGate::Refused) return err("audio output unavailable");
  if (gate == StartGate::WasStarved) notify_state_changed(*state, false);
  return play_at(std::move(state), deadline_ms, generation, seconds, latency_ms.value_or(0.0), settings);
}

}  // namespace gw::audio
