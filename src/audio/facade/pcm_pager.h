#pragma once
// Keeps the loaded song's decoded audio in memory around where it plays, and only there. The decoded stems are
// file mappings: under memory pressure the system may drop their pages, and the render thread would then wait
// for the disk in the middle of a song; this thread reads those pages first, so the render thread never does.
// Pages the song has left well behind are let go, so the process holds a window of the song whatever its
// length (the files keep them; a seek back maps them in again).

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <utility>
#include <vector>

#include "audio/engine/engine_state.h"

namespace gw::audio {

struct PagerSettings {
  std::chrono::milliseconds period{500};  // while playing; paused, it passes only when the engine signals a change
  std::chrono::seconds ahead{10};         // of song time past the position
  std::chrono::seconds behind{5};         // kept for a seek back or a negative stem offset; older pages go
  // Pages ahead are read in steps of about this much song time, once the window no longer holds everything
  // up to `ahead` less a step: every read is a system call per stem, so a stem is not read every pass.
  std::chrono::milliseconds read_step{2000};
  // Pages left behind go in steps of about this much song time: each release interrupts every processor the
  // process runs on, so a stem is not released every pass.
  std::chrono::milliseconds release_step{2000};
};

// Page ranges [first, end), sorted and apart.
using PageRanges = std::vector<std::pair<uint64_t, uint64_t>>;

// What the last pass held in memory, per mapping.
struct PagerMark {
  const LoadedStemSet* set = nullptr;
  const CompiledPerformancePlan* plan = nullptr;
  uint64_t position = UINT64_MAX;
  struct Held {
    std::shared_ptr<const MappedPcm> pcm;  // kept mapped until its pages are let go
    PageRanges window;
  };
  std::vector<Held> held;
};

// One pass: reads in the pages the song needs from a little behind the position to well ahead of it (folded into
// the plan's loop), for the song's stems and for those of the plan's blocks in that span, and lets go of the
// pages the last pass held that are no longer needed. The system is asked only for pages the window does not
// hold yet, each new range once. While paused it passes only when the song, the plan or the position changed
// since `last`.
void page_in_ahead(const EngineState& state, const PagerSettings& settings, PagerMark& last);

// The pager thread's body, until a stop is requested. While paused it sleeps until the render thread's signal
// (load, seek, start, unload and every other change of what is rendered).
void run_pager_thread(std::shared_ptr<EngineState> state, PagerSettings settings, std::stop_token stop);

}  // namespace gw::audio
