/*
 * Set-list control calls on the engine: they report a failed preparation, end the set-list, cancel
 * a group's transitions or accept a confirmation for one. Each takes the transport lock before it
 * looks at shared state, so its checks and the change that follows form one step towards other
 * holders of that lock. The calls that carry a generation change nothing once it is no longer
 * current, and the group calls also require the plan id to match.
 */
#include <cmath>
#include <memory>
#include <string>

#include "audio/engine/setlist_state.h"
#include "audio/engine/transport.h"
#include "audio/facade/audio_engine.h"
#include "base/log.h"
#include "base/numeric.h"

namespace gw::audio {

namespace {

constexpr std::string_view kLogTarget = "app_lib::audio::setlist";
constexpr std::string_view kNotPrepared = "Следующая песня не подготовлена. ";
constexpr std::string_view kStillPlaying = "Текущая продолжает играть; автоматический переход отменён.";
constexpr std::string_view kStartStopped = "Автоматический запуск остановлен.";
constexpr std::string_view kGroupCancelled =
    "Автоматические переходы группы отменены из-за потери связи или отказа подготовки.";
// How far ahead the group may confirm a transition.
constexpr double kConfirmationLeadMs = 1600.0;

// The countdown ends; a next song that is not heard yet (or a transport that stands) gives its start back.
void withdraw_transition(EngineState& st) {
  // Taking the wait also ends it; zero means that no countdown was pending, so there is no start
  // to give back.
  const uint64_t wait = take_transition_wait(st);
  if (wait == 0) return;
  // With a wait of 5000 the start is withdrawn at 4200, but at 5000 or later it stays unless the
  // transport stands.
  if (engine_time_ms(st) < static_cast<double>(wait) || !st.transport.playing.load()) withdraw_pending_start(st, true);
}

bool plan_id_is(const EngineState& st, std::string_view plan_id) {
  // Holding a shared pointer keeps the text alive during the comparison even if the slot is
  // replaced; an empty slot matches no id.
  const std::shared_ptr<const std::string> current = st.setlist_plan_id_slot.load();
  return current && *current == plan_id;
}

}  // namespace

void AudioEngine::set_setlist_error(uint64_t generation, std::string message) {
  EngineState& st = *state;
  auto lock = st.transport_lock.lock_ignoring_poison();
  // A late error from an earlier generation is dropped before it reaches the log or the displayed
  // text.
  if (generation != st.setlist.setlist_generation.load()) return;
  log::error(kLogTarget, "native set-list: {}", message);
  std::string text(kNotPrepared);
  text += st.transport.playing.load() ? kStillPlaying : kStartStopped;
  text += ' ';
  text += message;
  audio::set_setlist_error(st, std::move(text));
}

void AudioEngine::cancel_setlist() {
  EngineState& st = *state;
  auto lock = st.transport_lock.lock_ignoring_poison();
  end_setlist(st);
  withdraw_transition(st);
}

bool AudioEngine::cancel_group_transitions(uint64_t generation, std::string_view plan_id) {
  EngineState& st = *state;
  auto lock = st.transport_lock.lock_ignoring_poison();
  if (generation != st.setlist.setlist_generation.load() || !plan_id_is(st, plan_id)) return false;
  end_setlist(st);
  supersede_starts(st);
  // Playing but short of the audible start means nothing has been heard yet, so that start can
  // still be withdrawn.
  if (st.transport.playing.load() && engine_whole_ms(st) < st.transport.audible_start_ms.load()) {
    withdraw_pending_start(st, false);
  }
  withdraw_transition(st);
  audio::set_setlist_error(st, std::string(kGroupCancelled));
  return true;
}

bool AudioEngine::accept_transition_confirmation(uint64_t generation, std::string_view plan_id, uint32_t entry_index,
                                                 double valid_until_ms) {
  EngineState& st = *state;
  auto lock = st.transport_lock.lock_ignoring_poison();
  const SetlistFields& l = st.setlist;
  const double now = engine_time_ms(st);
  // At 10000 ms, deadlines above 10000 and up to 11600 pass. NaN and infinity are refused first.
  if (!std::isfinite(valid_until_ms) || !(now < valid_until_ms && valid_until_ms <= now + kConfirmationLeadMs)) {
    return false;
  }
  if (!l.setlist_active.load() || !l.transition_barrier.load()) return false;
  if (generation != l.setlist_generation.load() || !plan_id_is(st, plan_id)) return false;
  const uint32_t index = l.setlist_index.load();
  // Only the current entry or the one after it may be confirmed: at index 3 that is 3 or 4, and it
  // must also lie above the permitted index.
  const uint32_t next = index == kNoIndex ? kNoIndex : index + 1;
  if (entry_index <= l.setlist_permitted_index.load() || entry_index < index || entry_index > next) return false;
  if (l.setlist_error.read().has_value()) return false;
  const uint32_t held = l.setlist_confirmed_index.load();
  // Compared as stored (whole milliseconds), so the same confirmation sent twice is refused the second time.
  const uint64_t until = saturating_cast<uint64_t>(std::floor(valid_until_ms));
  // A held confirmation is never replaced by one for an earlier entry. The same entry needs a
  // later deadline, while a later entry replaces it whatever its deadline.
  if (held != kNoIndex && entry_index < held) return false;
  if (held != kNoIndex && entry_index == held && until <= l.confirmation_valid_until_ms.load()) return false;
  store_confirmation(st, entry_index, until);
  return true;
}

}  // namespace gw::audio
