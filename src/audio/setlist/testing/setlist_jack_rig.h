#pragma once
// A native set list on a real audio server, for the JACK test and the hand-over benchmark: the start rig's
// engine and capture client (jack_start_rig.h), songs written as float WAV files whose samples say which song
// and which frame they are, the first song loaded, and a reading of the recording back into songs and frames.
//
// Each song's left channel is mark x (0.1 + 0.8 x frame / frames) and its right channel the mark (0.2 for
// the first song, 0.4, 0.6, ...), so the ratio of the two gives the frame even where a fade scales both.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/engine/performance_plan.h"
#include "audio/engine/transport.h"
#include "audio/facade/loading.h"
#include "audio/setlist/native_setlist.h"
#include "audio/setlist/scheduled_start.h"
#include "audio/setlist/testing/setlist_test_songs.h"
#include "audio/testing/jack_start_rig.h"
#include "audio/testing/test_audio_files.h"
#include "midi/fake_port_layer.h"
#include "midi/midi_core.h"

namespace gw::audio::setlist::testing {

inline float song_mark(size_t song) { return 0.2f * static_cast<float>(song + 1); }

inline void write_song_wav(const std::string& path, size_t song, uint64_t frames) {
  std::vector<float> samples(2 * frames);
  const float mark = song_mark(song);
  for (uint64_t i = 0; i < frames; ++i) {
    samples[2 * i] = mark * (0.1f + 0.8f * static_cast<float>(i) / static_cast<float>(frames));
    samples[2 * i + 1] = mark;
  }
  const auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  const auto u16 = [](uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
  const uint32_t data_bytes = static_cast<uint32_t>(samples.size() * sizeof(float));
  std::string header = "RIFF" + u32(36 + data_bytes) + "WAVE" + "fmt " + u32(16) + u16(3) + u16(2) +
                       u32(audio::testing::kStartRigRate) + u32(audio::testing::kStartRigRate * 8) + u16(8) + u16(32) +
                       "data" + u32(data_bytes);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  std::fwrite(header.data(), 1, header.size(), f);
  std::fwrite(samples.data(), sizeof(float), samples.size(), f);
  std::fclose(f);
}

struct SetlistRig {
  std::unique_ptr<audio::testing::StartRig> start;
  audio::testing::TempFolder folder;
  std::shared_ptr<midi::MidiCore> midi = std::make_shared<midi::MidiCore>(std::make_shared<midi::FakePortLayer>());
  // Its songs carry no presets, so there is no preset timeline to schedule.
  SetlistPeers peers{.midi = midi, .schedule_presets = [](AudioEngine&, std::vector<ScheduledPresetBlock> blocks) {
                       return blocks.empty() ? Status{} : err("the rig plays no presets");
                     }};
  std::vector<json::Value> songs;

  ~SetlistRig() {
    if (start) start->engine->cancel_setlist();
  }
  EngineState& st() { return start->state(); }
};

// Songs of the given lengths, each followed by `break_seconds`, the first one loaded and stopped.
inline Result<std::unique_ptr<SetlistRig>> open_setlist_rig(uint32_t period, const std::vector<double>& seconds,
                                                            double break_seconds) {
  auto rig = std::make_unique<SetlistRig>();
  double total = 0;
  for (double s : seconds) total += s + break_seconds;
  // Room for a slow server too: a skipped cycle still takes its place in the recording.
  GW_TRY(rig->start, audio::testing::open_start_rig(period, 0, static_cast<size_t>((2 * total + 10) * 48000)));
  for (size_t i = 0; i < seconds.size(); ++i) {
    const std::string track(1, static_cast<char>('a' + i));
    const std::string path = rig->folder.file(track + ".wav");
    write_song_wav(path, i, static_cast<uint64_t>(seconds[i] * audio::testing::kStartRigRate));
    json::Value song = song_json(static_cast<uint32_t>(i), track, seconds[i]);
    song["stemSets"] = {{stem_json("mix", path, "main")}};
    song["breakAfterSec"] = break_seconds;
    rig->songs.push_back(std::move(song));
  }

  EngineState& st = rig->st();
  GW_TRY(std::vector<SetlistSongInput> parsed, parse_songs({rig->songs.front()}));
  const SetlistSongInput& first = parsed.front();
  GW_TRY_STATUS(load_stems_task(st, *rig->start->engine->pcm_cache, first.stemSets.front(), stop_for_load(st)));
  GW_TRY_STATUS(apply_performance_plan(st, first.plan));
  if (!audio::testing::wait_until([&] { return st.route_queues[0].len() >= 8192; })) return err("render stalled");
  return rig;
}

// Starts the first song as the front end does, at an instant on the engine clock with the output latency, so
// its end is known as heard.
inline Status start_first_song(SetlistRig& rig) {
  const AudioClock clock = engine_clock(rig.st());
  return play_at_if_available(rig.start->engine->state, clock.now_ms + 50.0, clock.generation, 0.0,
                              clock.output_latency_ms);
}

// The set list's last song has ended. The worker moves the index and then clears the previous song's end under
// the transport lock: both are read in one go, or the last song's start can look like its end.
inline bool last_song_ended(EngineState& st, size_t songs) {
  auto lock = st.transport_lock.lock_ignoring_poison();
  return st.setlist.setlist_index.load() == songs - 1 && st.transport.song_end_ms.load() != 0;
}

// One run of sound in the recording: which song, which of its frames it began and ended with, and the
// instants (engine milliseconds) the first and last were heard.
struct HeardRun {
  size_t song = 0;
  size_t capture_first = 0, capture_last = 0;
  double first_frame = 0, last_frame = 0;
  double first_ms = 0, last_ms = 0;
};

// The song whose mark this is, when it sounds whole (not scaled by a fade).
inline std::optional<size_t> whole_mark(float right) {
  const long song = std::lround(right / 0.2f) - 1;
  if (song < 0 || std::abs(right - song_mark(static_cast<size_t>(song))) > 1e-6f) return std::nullopt;
  return static_cast<size_t>(song);
}

// Sound is cut into runs at silence and where one song's whole mark follows another's (a seamless hand-over);
// runs of one song split by a dropout (a cycle the loaded server skipped) are joined.
inline std::vector<HeardRun> heard_runs(const jack_harness::JackCapture& capture, const EngineState& st,
                                        const std::vector<double>& seconds) {
  const std::vector<float> left = capture.channel(0);
  const std::vector<float> right = capture.channel(1);
  const auto frame_of = [&](size_t i, size_t song) {
    return (left[i] / right[i] - 0.1) / 0.8 * seconds[song] * audio::testing::kStartRigRate;
  };
  std::vector<HeardRun> runs;
  for (size_t i = 0; i < right.size();) {
    if (std::abs(right[i]) < 1e-4f) {
      ++i;
      continue;
    }
    // A fade scales the mark: the song is read where it sounds loudest.
    const size_t first = i;
    float loudest = 0;
    std::optional<size_t> mark;
    while (i < right.size() && std::abs(right[i]) >= 1e-4f) {
      const std::optional<size_t> here = whole_mark(right[i]);
      if (here && mark && *here != *mark) break;
      if (here) mark = here;
      loudest = std::max(loudest, std::abs(right[i++]));
    }
    const long song = std::lround(loudest / 0.2f) - 1;
    if (song < 0 || static_cast<size_t>(song) >= seconds.size()) continue;
    if (!runs.empty() && runs.back().song == static_cast<size_t>(song)) {
      runs.back().capture_last = i - 1;
      continue;
    }
    HeardRun run;
    run.song = static_cast<size_t>(song);
    run.capture_first = first;
    run.capture_last = i - 1;
    runs.push_back(run);
  }
  for (HeardRun& run : runs) {
    run.first_frame = frame_of(run.capture_first, run.song);
    run.last_frame = frame_of(run.capture_last, run.song);
    run.first_ms = audio::testing::engine_ms_at(st, capture.frame_instant(run.capture_first).value());
    run.last_ms = audio::testing::engine_ms_at(st, capture.frame_instant(run.capture_last).value());
  }
  return runs;
}

// Milliseconds from the end of the last frame heard of `before` to the instant the first frame of `after`
// sounded or would have sounded (a timed start skips what it was late by). Taken on the engine clock, since a
// loaded dummy server delivers fewer frames a second than it should.
inline double handover_gap_ms(const HeardRun& before, const HeardRun& after) {
  const double frame_ms = 1000.0 / audio::testing::kStartRigRate;
  return (after.first_ms - after.first_frame * frame_ms) - (before.last_ms + frame_ms);
}

}  // namespace gw::audio::setlist::testing
