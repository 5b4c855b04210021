#pragma once
// Keeps the loaded song's decoded audio in memory just ahead of where it plays. The decoded stems are file
// mappings: under memory pressure the system may drop their pages, and the render thread would then wait for
// the disk in the middle of a song. This thread reads those pages first, so the render thread never does.

#include <chrono>
#include <memory>
#include <stop_token>

#include "audio/engine/engine_state.h"

namespace gw::audio {

struct PagerSettings {
  std::chrono::milliseconds period{100};  // while playing; paused, it passes only when the engine signals a change
  std::chrono::seconds ahead{10};   // of song time past the position
  std::chrono::seconds behind{2};   // a seek back or a negative stem offset lands here
};

// One pass: touches every loaded stem's pages around the position. While paused it touches only when the song
// or the position changed since `last` (a pass at rest costs nothing).
struct PagerMark {
  const LoadedStemSet* set = nullptr;
  uint64_t position = UINT64_MAX;
};
void page_in_ahead(const EngineState& state, const PagerSettings& settings, PagerMark& last);

// The pager thread's body, until a stop is requested. While paused it sleeps until the render thread's signal
// (load, seek, start, unload and every other change of what is rendered).
void run_pager_thread(std::shared_ptr<EngineState> state, PagerSettings settings, std::stop_token stop);

}  // namespace gw::audio
