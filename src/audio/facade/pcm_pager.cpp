#include "audio/facade/pcm_pager.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "audio/engine/engine_math.h"

namespace gw::audio {

namespace {

using Span = std::pair<uint64_t, uint64_t>;  // song frames [first, end)

// The largest block in which the system maps a file's pages (a huge page of the page table's middle level).
constexpr uint64_t kMappingBlockBytes = uint64_t{2} << 20;

void merge(PageRanges& r) {
  std::sort(r.begin(), r.end());
  PageRanges out;
  for (const auto& [a, b] : r) {
    if (a >= b) continue;
    if (!out.empty() && a <= out.back().second) {
      out.back().second = std::max(out.back().second, b);
    } else {
      out.emplace_back(a, b);
    }
  }
  r = std::move(out);
}

uint64_t page_total(const PageRanges& r) {
  uint64_t pages = 0;
  for (const auto& [a, b] : r) pages += b - a;
  return pages;
}

// The parts of `a` outside `b`; both sorted and apart.
PageRanges minus(const PageRanges& a, const PageRanges& b) {
  PageRanges out;
  size_t j = 0;
  for (auto [first, end] : a) {
    while (j < b.size() && b[j].second <= first) ++j;
    for (size_t k = j; k < b.size() && b[k].first < end; ++k) {
      if (b[k].first > first) out.emplace_back(first, b[k].first);
      first = std::max(first, b[k].second);
    }
    if (first < end) out.emplace_back(first, end);
  }
  return out;
}

// Song frames the render thread reads for the unfolded frames [u0, u1): past the loop's end it plays the loop
// again (the same folding as its own).
std::vector<Span> fold(uint64_t u0, uint64_t u1, const CompiledPerformancePlan* plan, double rate) {
  if (!plan || !plan->loops()) return {{u0, u1}};
  const uint64_t end = saturating_cast<uint64_t>(std::ceil(*plan->duration_seconds * rate));
  const uint64_t start = saturating_cast<uint64_t>(std::ceil(*plan->loop_start_seconds * rate));
  if (u1 <= end || end <= start) return {{u0, u1}};
  std::vector<Span> out;
  if (u0 < end) {
    out.emplace_back(u0, end);
    u0 = end;
  }
  const uint64_t len = end - start;
  if (u1 - u0 >= len) {
    out.emplace_back(start, end);
    return out;
  }
  const uint64_t a = start + (u0 - end) % len;
  const uint64_t b = a + (u1 - u0);
  if (b <= end) {
    out.emplace_back(a, b);
  } else {
    out.emplace_back(a, end);
    out.emplace_back(start, start + (b - end));
  }
  return out;
}

struct Wanted {
  PageRanges window;
  PageRanges due;    // the part of the window that must be held by the end of this pass
  PageRanges ahead;  // the part of the window from the position on
};

class Collector {
 public:
  Collector(double output_rate, int64_t offset_ms) : output_rate_(output_rate), offset_ms_(offset_ms) {}

  // The pages of `set`'s stems that hold the song frames `spans` (and `due` and `ahead`, parts of them), within
  // `limit`.
  void add(const LoadedStemSet& set, const std::vector<Span>& spans, const std::vector<Span>& due,
           const std::vector<Span>& ahead, Span limit) {
    const double e = static_cast<double>(std::max<uint32_t>(set.sample_rate, 1));
    const double ratio = e / output_rate_;
    for (const LoadedStem& stem : set.stems) {
      if (!stem.pcm || stem.pcm->page_count() == 0) continue;
      // As the render thread places the stem: the song's and the stem's offsets delay it.
      const double delay = static_cast<double>(offset_ms_ + stem.offset_ms) / 1000.0 * e;
      auto [it, added] = index_.try_emplace(stem.pcm.get(), wanted_.size());
      if (added) wanted_.push_back({stem.pcm, {}});
      Wanted& w = wanted_[it->second].second;
      pages(*stem.pcm, stem.frames, ratio, delay, spans, limit, w.window);
      pages(*stem.pcm, stem.frames, ratio, delay, due, limit, w.due);
      pages(*stem.pcm, stem.frames, ratio, delay, ahead, limit, w.ahead);
    }
  }

  std::vector<std::pair<std::shared_ptr<const MappedPcm>, Wanted>>& wanted() {
    for (auto& [_, w] : wanted_) {
      merge(w.window);
      merge(w.due);
      merge(w.ahead);
    }
    return wanted_;
  }

 private:
  static void pages(const MappedPcm& pcm, uint64_t frames, double ratio, double delay, const std::vector<Span>& spans,
                    Span limit, PageRanges& out) {
    const double last = static_cast<double>(std::min(frames, pcm.frames()));
    for (auto [a, b] : spans) {
      a = std::max(a, limit.first);
      b = std::min(b, limit.second);
      if (a >= b) continue;
      const double from = std::clamp(std::floor(ratio * static_cast<double>(a) - delay) - 1.0, 0.0, last);
      const double to = std::clamp(std::ceil(ratio * static_cast<double>(b) - delay) + 1.0, 0.0, last);
      if (!(from < to)) continue;
      out.emplace_back(pcm.page_of(static_cast<uint64_t>(from)), pcm.page_of(static_cast<uint64_t>(to) - 1) + 1);
    }
  }

  double output_rate_;
  int64_t offset_ms_;
  std::unordered_map<const MappedPcm*, size_t> index_;
  std::vector<std::pair<std::shared_ptr<const MappedPcm>, Wanted>> wanted_;
};

void release_all(PagerMark& last) {
  for (const PagerMark::Held& h : last.held) {
    for (const auto& [a, b] : h.window) h.pcm->release_pages(a, b);
  }
  last = {};
}

}  // namespace

void page_in_ahead(const EngineState& state, const PagerSettings& settings, PagerMark& last) {
  const auto set = state.stems_slot.load();
  if (!set) {
    release_all(last);
    return;
  }
  const auto plan = state.plan_slot.load();
  const auto mix = state.mix.load();
  const uint64_t position = state.transport.position.load();
  const bool playing = state.transport.playing.load();
  if (!playing && last.set == set.get() && last.plan == plan.get() && last.position == position) return;

  // The position counts frames at the playback rate; the render thread reads the song at rate 1.
  const double s = static_cast<double>(std::max<uint32_t>(state.transport.sample_rate.load(), 1));
  const auto at = round_saturating<uint64_t>(static_cast<double>(position) * rate_from_pm(mix->playback_rate_pm));
  const auto frames_of = [s](auto d) {
    return saturating_cast<uint64_t>(std::chrono::duration<double>(d).count() * s);
  };
  const std::vector<Span> window = fold(saturating_sub(at, frames_of(settings.behind)),
                                        saturating_add(at, frames_of(settings.ahead)), plan.get(), s);
  const std::chrono::duration<double> lead =
      std::max(std::chrono::duration<double>(settings.ahead - settings.read_step), std::chrono::duration<double>(0));
  const std::vector<Span> due =
      fold(saturating_sub(at, frames_of(settings.behind)), saturating_add(at, frames_of(lead)), plan.get(), s);
  const std::vector<Span> ahead = fold(at, saturating_add(at, frames_of(settings.ahead)), plan.get(), s);

  Collector collector(s, mix->offset_ms);
  collector.add(*set, window, due, ahead, {0, kU64Max});
  if (plan && !plan->blocks.empty()) {
    // A block with stems of its own plays them instead of the song's over its span.
    uint64_t lowest = kU64Max, highest = 0;
    for (const auto& [a, b] : window) {
      lowest = std::min(lowest, a);
      highest = std::max(highest, b);
    }
    const size_t first = plan->block_index_at(static_cast<double>(lowest) / s);
    for (size_t b = first; b < plan->blocks.size(); ++b) {
      const uint64_t from = saturating_cast<uint64_t>(std::ceil(plan->blocks[b].seconds * s));
      if (from >= highest) break;
      if (!plan->blocks[b].stems) continue;
      const uint64_t to =
          b + 1 < plan->blocks.size() ? saturating_cast<uint64_t>(std::ceil(plan->blocks[b + 1].seconds * s)) : kU64Max;
      collector.add(*plan->blocks[b].stems, window, due, ahead, {b == 0 ? 0 : from, to});
    }
  }

  const auto page_bytes = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  const uint64_t step_pages = static_cast<uint64_t>(std::chrono::duration<double>(settings.release_step).count() * s *
                                                    2 * sizeof(float) / static_cast<double>(page_bytes));
  const uint64_t block_pages = std::max<uint64_t>(kMappingBlockBytes / page_bytes, 1);
  std::unordered_map<const MappedPcm*, const PagerMark::Held*> before;
  for (const PagerMark::Held& h : last.held) before.emplace(h.pcm.get(), &h);
  std::vector<PagerMark::Held> held;
  for (auto& [pcm, wanted] : collector.wanted()) {
    const auto it = before.find(pcm.get());
    static const PagerMark::Held kNone;
    const PagerMark::Held& was = it == before.end() ? kNone : *it->second;
    const PageRanges fresh = minus(wanted.window, was.window);
    const bool jumped = !fresh.empty() && minus(wanted.window, fresh).empty();
    // While the song plays on, what it left behind goes a step at a time; after a jump, at once.
    const PageRanges behind = minus(was.window, wanted.window);
    PageRanges now = minus(was.window, behind);
    PageRanges read;
    if (playing && !jumped && page_total(behind) < step_pages) {
      for (const auto& r : behind) now.push_back(r);
    } else {
      for (const auto& [a, b] : behind) {
        pcm->release_pages(a, b);
        // Letting go of part of a block that the system maps whole unmaps all of it: what the render thread
        // is yet to read there is mapped again.
        const uint64_t block_end = (b + block_pages - 1) / block_pages * block_pages;
        if (b < block_end) {
          for (const auto& r : minus(wanted.ahead, minus(wanted.ahead, {{b, block_end}}))) read.push_back(r);
        }
      }
    }
    // What the window holds already is never asked for again; what is new, a step at a time while the song
    // plays, each range in one call.
    if (!playing || jumped || !minus(wanted.due, was.window).empty()) {
      for (const auto& r : fresh) read.push_back(r);
      for (const auto& r : fresh) now.push_back(r);
    }
    merge(read);
    merge(now);
    for (const auto& [a, b] : read) {
      if (!playing) pcm->will_need_pages(a, b);
      pcm->touch_pages(a, b);
    }
    if (it != before.end()) before.erase(it);
    held.push_back({pcm, std::move(now)});
  }
  // Mappings no longer in the song (a song change): all of what was held goes.
  for (const auto& [_, h] : before) {
    for (const auto& [a, b] : h->window) h->pcm->release_pages(a, b);
  }
  last.set = set.get();
  last.plan = plan.get();
  last.position = position;
  last.held = std::move(held);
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
