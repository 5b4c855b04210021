// Resident memory while a 5-minute song of 64 stems (4 on each of 16 routes) plays through: the render
// thread's passes, the mixer's device blocks and the pager's passes run in turn on one thread, as fast as they
// go, with the pager passing as often in song time as its thread does while playing. The stems are mapped
// files like decoded stems (sparse here, so the benchmark writes nothing to disk). Prints the process's
// resident memory every 30 s of song beside the reference: what it was before the song was mapped, plus the
// pages the pager's window holds.
//
//   playback_rss_bench [minutes=5]

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "audio/engine/engine_state.h"
#include "audio/engine/mixer.h"
#include "audio/engine/render.h"
#include "audio/facade/pcm_pager.h"
#include "audio/testing/engine_state_builder.h"
#include "audio/testing/test_audio_files.h"

namespace {

using namespace gw::audio;

constexpr uint32_t kRate = 48000;
constexpr size_t kRoutes = 16;
constexpr size_t kStemsPerRoute = 4;
constexpr size_t kBlock = 480;

// kB of a "Name:   123 kB" line of /proc/self/status.
uint64_t status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) return std::strtoull(line.c_str() + std::strlen(key) + 1, nullptr, 10);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const double minutes = argc > 1 ? std::max(0.5, std::atof(argv[1])) : 5.0;
  const auto frames = static_cast<uint64_t>(minutes * 60.0 * kRate);
  const uint64_t before_kb = status_kb("VmRSS");

  gw::audio::testing::TempFolder folder;
  auto set = std::make_shared<LoadedStemSet>();
  set->sample_rate = kRate;
  for (size_t k = 0; k < kRoutes * kStemsPerRoute; ++k) {
    const std::filesystem::path path = folder.path() / ("stem-" + std::to_string(k) + ".pcm");
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(frames * 8)) != 0) {
      std::fprintf(stderr, "cannot make %s\n", path.c_str());
      return 1;
    }
    ::close(fd);
    auto pcm = MappedPcm::map_file(path);
    if (!pcm.ok()) {
      std::fprintf(stderr, "%s\n", pcm.error_text().c_str());
      return 1;
    }
    LoadedStem stem;
    stem.id = "stem-" + std::to_string(k);
    stem.pcm = std::move(pcm).value();
    stem.frames = frames;
    stem.route_mask = uint64_t{1} << (k / kStemsPerRoute);
    set->stems.push_back(std::move(stem));
  }

  auto st = std::make_shared<EngineState>();
  auto plan = std::make_shared<CompiledPerformancePlan>();
  plan->duration_seconds = static_cast<double>(frames) / kRate;
  gw::audio::testing::arrange(*st)
      .route_count(kRoutes)
      .stems(set)
      .plan(plan)
      .duration_frames(frames)
      .duration_out_frames(frames)
      .playing(true);
  set.reset();
  Renderer renderer(st);
  std::vector<MixerRoute> routes;
  for (size_t r = 0; r < kRoutes; ++r) routes.push_back(make_mixer_route(r, 2 * r, 2 * r + 1, false));
  MixerContext mixer = build_mixer_context(st, 0, 2 * kRoutes, std::move(routes), kRate, true);
  std::vector<float> block(2 * kRoutes * kBlock);
  const PagerSettings pager;
  PagerMark mark;
  const uint64_t pager_frames = static_cast<uint64_t>(pager.period.count()) * kRate / 1000;
  // Behind and ahead of the position, and what is left behind until a release step's worth goes at once.
  const uint64_t window_ms = static_cast<uint64_t>(std::chrono::milliseconds(pager.ahead + pager.behind).count()) +
                             static_cast<uint64_t>(pager.release_step.count());
  const uint64_t window_kb = kRoutes * kStemsPerRoute * window_ms * kRate / 1000 * 8 / 1024;

  std::printf(
      "%.1f-minute song, %zu stems of %.0f MB each on %zu routes; pager window %lld s ahead, %lld s behind, "
      "released in steps of %lld ms\n",
      minutes, kRoutes * kStemsPerRoute, static_cast<double>(frames * 8) / 1e6, kRoutes,
      static_cast<long long>(pager.ahead.count()), static_cast<long long>(pager.behind.count()),
      static_cast<long long>(pager.release_step.count()));
  std::printf("reference: %llu MB before the song, + %llu MB the pager's window holds = %llu MB\n",
              static_cast<unsigned long long>(before_kb / 1024), static_cast<unsigned long long>(window_kb / 1024),
              static_cast<unsigned long long>((before_kb + window_kb) / 1024));
  const auto t0 = std::chrono::steady_clock::now();
  uint64_t peak_kb = 0;
  uint64_t next_print = 0;
  uint64_t next_pager = 0;
  while (st->transport.playing.load()) {
    const uint64_t position = st->transport.position.load();
    if (position >= next_pager) {
      page_in_ahead(*st, pager, mark);
      next_pager = position + pager_frames;
    }
    if (position >= next_print) {
      const uint64_t rss = status_kb("VmRSS");
      std::printf("  at %5.0f s of song: resident %6llu MB (mapped files %6llu MB)\n",
                  static_cast<double>(position) / kRate, static_cast<unsigned long long>(rss / 1024),
                  static_cast<unsigned long long>(status_kb("RssFile") / 1024));
      next_print += 30 * kRate;
    }
    peak_kb = std::max(peak_kb, status_kb("VmRSS"));
    while (st->route_queues[0].len() < 12000 && renderer.run_pass() == Renderer::Pass::Rendered) {}
    for (int i = 0; i < 10; ++i) mix_output_block(mixer, block);
  }
  const uint64_t end_kb = status_kb("VmRSS");
  std::printf("  at the end: resident %llu MB; the most while playing %llu MB (reference %llu MB); %.1f s to play\n",
              static_cast<unsigned long long>(end_kb / 1024), static_cast<unsigned long long>(peak_kb / 1024),
              static_cast<unsigned long long>((before_kb + window_kb) / 1024),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  return 0;
}
