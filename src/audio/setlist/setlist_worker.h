#pragma once
// The "gigwarden-setlist" thread: while one song of the set list plays it prepares the next (stems decoded,
// plan compiled, opening pedalboard bank warmed), and when that song has ended (and the group, if any, has
// confirmed) it swaps the next song in and schedules its start. It ends quietly when its set list is
// superseded, and on the first failure, which it reports as the set list's error.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio/decode/pcm_cache.h"
#include "audio/engine/engine_state.h"
#include "audio/facade/audio_engine.h"
#include "audio/records/setlist_song.h"
#include "audio/setlist/scheduled_start.h"
#include "audio/setlist/setlist_peers.h"
#include "audio/setlist/warmup.h"

namespace gw::audio::setlist {

inline constexpr std::string_view kPreparationSuperseded = "set-list preparation superseded";
inline constexpr std::string_view kInitialPresetLate = "Начальный пресет не подготовлен к общему сроку";
inline constexpr std::string_view kInitialPedalboardFailed = "Начальный пресет педалборда не подготовлен";

struct SetlistWorkerSettings {
  std::chrono::microseconds poll{2000};
  uint64_t preroll_frames = 4096;  // the new song's audio queued before its start is scheduled
  std::chrono::milliseconds preroll_limit{2000};
  WarmupSettings warmup;
  GroupStartSettings start;
};

struct SetlistWorker {
  SetlistPeers peers;
  std::weak_ptr<AudioEngine> engine;
  std::shared_ptr<EngineState> state;
  std::shared_ptr<PcmCache> cache;
  uint64_t generation = 0;   // the set list's; the worker runs while `setlist_generation` holds it
  SetlistSongInput current;  // applied already; its timelines were handed on
  std::vector<SetlistSongInput> remaining;
  std::vector<std::string> protected_targets;  // the current song's companion targets
  SetlistWorkerSettings settings;
};

void run_setlist_worker(SetlistWorker worker);

}  // namespace gw::audio::setlist
