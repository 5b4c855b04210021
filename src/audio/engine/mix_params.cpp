#include "audio/engine/mix_params.h"

#include <algorithm>
#include <cmath>

#include "audio/engine/engine_math.h"
#include "audio/engine/render.h"

namespace gw::audio {

namespace {
uint32_t volume_pm(double x, double cap) { return saturating_cast<uint32_t>(std::min(std::max(x, 0.0), cap) * 1000.0); }
}  // namespace

void set_metronome(EngineState& st, double bpm, uint32_t beats, double phase_seconds) {
  const double s = static_cast<double>(st.sample_rate.load());
  const double r = rate_from_pm(st.playback_rate_pm.load());
  st.click_anchor_frames.store(st.position.load());
  const double tempo = std::isnan(bpm) ? 1.0 : std::max(bpm, 1.0);
  const uint32_t frames = round_saturating<uint32_t>(60.0 * s / (tempo * r));
  st.click_frames_per_beat.store(frames < 2 ? 1 : frames);
  st.click_beats_per_bar.store(std::max<uint32_t>(beats, 1));
  const double phase = std::isnan(phase_seconds) ? 0.0 : std::max(phase_seconds, 0.0);
  st.click_phase_frames.store(saturating_cast<uint64_t>(phase * s / r));
}

void set_metronome_sound(EngineState& st, uint32_t sound) { st.click_sound.store(std::min<uint32_t>(sound, 4)); }

void set_metronome_enabled(EngineState& st, bool on) { st.click_enabled.store(on); }

void set_volumes(EngineState& st, std::optional<double> backing, std::optional<double> metro) {
  if (backing) st.backing_gain_pm.store(volume_pm(*backing, 2.0));
  if (metro) st.click_volume_pm.store(volume_pm(*metro, 2.0));
}

void set_backing_volume(EngineState& st, double volume) {
  st.backing_volume_pm.store(std::isfinite(volume) ? volume_pm(volume, 1.5) : 1000);
}

void set_offset(EngineState& st, double ms) {
  st.offset_ms.store(saturating_cast<int64_t>(ms));
  notify_state_changed(st, true);
}

}  // namespace gw::audio
