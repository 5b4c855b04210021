#include "audio/facade/pcm_pager.h"

#include <algorithm>

namespace gw::audio {

void page_in_ahead(const EngineState& state, const PagerSettings& settings, PagerMark& last) {
  const auto set = state.stems_slot.load();
  if (!set) {
    last = {};
    return;
  }
  const uint64_t position = state.transport.position.load();
  const bool playing = state.transport.playing.load();
  if (!playing && last.set == set.get() && last.position == position) return;
  last = {set.get(), position};

  // The position counts frames at the engine's rate; the stems were decoded for the set's rate.
  const double ratio = static_cast<double>(std::max<uint32_t>(set->sample_rate, 1)) /
                       static_cast<double>(std::max<uint32_t>(state.transport.sample_rate.load(), 1));
  const double rate = static_cast<double>(set->sample_rate);
  const auto behind = static_cast<uint64_t>(rate * static_cast<double>(settings.behind.count()));
  const auto span = behind + static_cast<uint64_t>(rate * static_cast<double>(settings.ahead.count()));
  for (const LoadedStem& stem : set->stems) {
    if (!stem.pcm) continue;
    const double at = static_cast<double>(position) * ratio - static_cast<double>(stem.offset_ms) * rate / 1000.0;
    const uint64_t frame = at <= 0.0 ? 0 : static_cast<uint64_t>(at);
    const uint64_t from = frame > behind ? frame - behind : 0;
    if (!playing) stem.pcm->will_need(from, span);
    stem.pcm->touch(from, span);
  }
}

void run_pager_thread(std::shared_ptr<EngineState> state, PagerSettings settings, std::stop_token stop) {
  PagerMark last;
  while (!stop.stop_requested()) {
    // Read before the pass, so a change made during it ends the wait at once.
    const uint64_t seen = state->render_wake.count();
    page_in_ahead(*state, settings, last);
    // A pause is seen by the next pass of play; at rest the pages around the position were read already.
    if (state->transport.playing.load()) {
      state->render_wake.wait(seen, stop, settings.period);
    } else {
      state->render_wake.wait(seen, stop);
    }
  }
}

}  // namespace gw::audio
