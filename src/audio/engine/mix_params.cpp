/*
 * Writes the mixer's settings: the setters bring their input into range and change the shared
 * MixParams through st.mix.update, so fields that belong together change in one step. The click's
 * anchor, phase and beat length are held in output frames, not seconds. A new playback rate or
 * sample rate therefore has to rescale all three in the same update that adopts it, or the click
 * would drift from the song.
 */
#include "audio/engine/mix_params.h"

#include <algorithm>
#include <cmath>

#include "audio/engine/engine_math.h"
#include "audio/engine/render.h"

namespace gw::audio {

struct MixWriter {
  static constexpr MixWrite token{};
};

namespace {

constexpr MixWrite kMixWrite = MixWriter::token;

// Clamps to 0 ... cap and converts to thousandths: 0.65 gives 650, and 3.0 with a cap of 2.0 gives
// 2000.
uint32_t volume_pm(double x, double cap) { return saturating_cast<uint32_t>(std::min(std::max(x, 0.0), cap) * 1000.0); }

}  // namespace

void set_metronome(EngineState& st, double bpm, uint32_t beats, double phase_seconds) {
  const double s = static_cast<double>(st.transport.sample_rate.load());
  // The beat grid is anchored at the position the song has now.
  const uint64_t anchor = st.transport.position.load();
  st.mix.update(kMixWrite, [&](MixParams& p) {
    const double r = rate_from_pm(p.playback_rate_pm);
    p.click_anchor_frames = anchor;
    // A NaN or a tempo below 1 counts as 1 beat per minute, which keeps the divisor below away
    // from zero.
    const double tempo = std::isnan(bpm) ? 1.0 : std::max(bpm, 1.0);
    // At 48000 Hz, 120 beats per minute and r = 1 this is 24000 frames; at r = 1.5 a beat passes
    // sooner, in 16000.
    const uint32_t frames = round_saturating<uint32_t>(60.0 * s / (tempo * r));
    p.click_frames_per_beat = frames < 2 ? 1 : frames;
    p.click_beats_per_bar = std::max<uint32_t>(beats, 1);
    const double phase = std::isnan(phase_seconds) ? 0.0 : std::max(phase_seconds, 0.0);
    // The phase comes in song seconds: 1 s at 48000 Hz and r = 2 is 24000 output frames.
    p.click_phase_frames = saturating_cast<uint64_t>(phase * s / r);
  });
}

void set_metronome_sound(EngineState& st, uint32_t sound) {
  st.mix.update(kMixWrite, [&](MixParams& p) { p.click_sound = std::min<uint32_t>(sound, 4); });
}

void set_metronome_enabled(EngineState& st, bool on) {
  st.mix.update(kMixWrite, [&](MixParams& p) { p.click_enabled = on; });
}

void set_volumes(EngineState& st, std::optional<double> backing, std::optional<double> metro) {
  // A volume that is not given keeps its present value.
  st.mix.update(kMixWrite, [&](MixParams& p) {
    if (backing) p.backing_gain_pm = volume_pm(*backing, 2.0);
    if (metro) p.click_volume_pm = volume_pm(*metro, 2.0);
  });
}

void set_backing_volume(EngineState& st, double volume) {
  st.mix.update(kMixWrite,
                [&](MixParams& p) { p.backing_volume_pm = std::isfinite(volume) ? volume_pm(volume, 1.5) : 1000; });
}

void set_offset(EngineState& st, double ms) {
  st.mix.update(kMixWrite, [&](MixParams& p) { p.offset_ms = saturating_cast<int64_t>(ms); });
  // Comes after the update, so the new offset is in place when the notice goes out.
  notify_state_changed(st, true);
}

void clear_offset(EngineState& st) {
  st.mix.update(kMixWrite, [](MixParams& p) { p.offset_ms = 0; });
}

void set_click_routes(EngineState& st, uint64_t route_mask) {
  st.mix.update(kMixWrite, [&](MixParams& p) { p.click_route_mask = route_mask; });
}

void change_rate(EngineState& st, double old_rate, double new_rate, uint32_t new_rate_pm) {
  // The same stretch of song takes fewer output frames at a higher rate: 24000 frames at rate 1
  // become 12000 at rate 2. The caller must pass a new_rate that agrees with new_rate_pm.
  auto rescale = [&](uint64_t v) { return round_saturating<uint64_t>(static_cast<double>(v) * old_rate / new_rate); };
  st.mix.update(kMixWrite, [&](MixParams& p) {
    p.playback_rate_pm = new_rate_pm;
    p.click_phase_frames = rescale(p.click_phase_frames);
    p.click_anchor_frames = rescale(p.click_anchor_frames);
    p.click_frames_per_beat = std::max<uint32_t>(
        round_saturating<uint32_t>(static_cast<double>(p.click_frames_per_beat) * old_rate / new_rate), 1);
  });
}

void adopt_song_mix(EngineState& st, uint32_t rate_pm, int64_t offset_ms, uint32_t backing_volume_pm) {
  st.mix.update(kMixWrite, [&](MixParams& p) {
    // Read inside the update, so it is the rate that the click values being rescaled were computed
    // for.
    const double old_rate = rate_from_pm(p.playback_rate_pm);
    const double new_rate = rate_from_pm(rate_pm);
    auto rescale = [&](uint64_t v) { return round_saturating<uint64_t>(static_cast<double>(v) * old_rate / new_rate); };
    p.click_phase_frames = rescale(p.click_phase_frames);
    p.click_anchor_frames = rescale(p.click_anchor_frames);
    p.click_frames_per_beat = std::max<uint32_t>(
        round_saturating<uint32_t>(static_cast<double>(p.click_frames_per_beat) * old_rate / new_rate), 1);
    p.playback_rate_pm = rate_pm;
    p.offset_ms = offset_ms;
    p.backing_volume_pm = backing_volume_pm;
  });
}

void change_sample_rate(EngineState& st, uint64_t from, uint64_t to) {
  // Integer arithmetic, rounded to the nearest frame: 24000 frames at 48000 Hz become 22050 at
  // 44100. The old rate is the divisor and must not be 0.
  auto rescale = [&](uint64_t v) { return static_cast<uint64_t>(mul_div_nearest(v, to, from)); };
  st.mix.update(kMixWrite, [&](MixParams& p) {
    p.click_phase_frames = rescale(p.click_phase_frames);
    p.click_anchor_frames = rescale(p.click_anchor_frames);
    // Rescaled in 64 bits and clamped before narrowing, so a beat neither wraps around nor shrinks
    // to 0 frames.
    p.click_frames_per_beat = static_cast<uint32_t>(std::clamp<uint64_t>(rescale(p.click_frames_per_beat), 1, kU32Max));
  });
}

}  // namespace gw::audio
