// CPU while playing the songs of a show: 64 distinct five-minute stems (4 per route) on 16 stereo routes of a
// JACK dummy server with 32 playback ports, played from the top and from a minute in, per thread and in total,
// beside a bare JACK client in a process of its own that copies a buffer into the same 32 ports over the same
// windows. The two starting points alternate round by round; the summary gives medians over the rounds.
//
// The stems are written by the PCM cache's own writer into a cache folder, as decoding leaves them, and mapped
// as a loaded song maps them: about 7.4 GB of disk, taken only when that much is free, and each file unlinked
// once mapped, so that nothing stays behind however the bench ends.
//
//   play_cpu_bench [seconds=20] [rounds=3] [period=256]

#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "audio/decode/mapped_pcm.h"
#include "audio/decode/pcm_cache.h"
#include "audio/decode/pcm_writer.h"
#include "audio/engine/transport.h"
#include "audio/testing/jack_start_rig.h"
#include "audio/testing/test_audio_files.h"
#include "cpu_use.h"

namespace {

using namespace gw::audio;
using namespace std::chrono_literals;
namespace support = gw::audio::testing;
using gw::Result;

constexpr size_t kRoutes = 16;
constexpr size_t kStemsPerRoute = 4;
constexpr size_t kStems = kRoutes * kStemsPerRoute;
constexpr uint32_t kRate = support::kStartRigRate;
constexpr uint64_t kStemSeconds = 300;
constexpr uint64_t kStemBytes = kStemSeconds * kRate * 2 * sizeof(float);
constexpr double kFarSeconds = 60.0;

// One cache file per stem, each its own tone (a whole number of cycles a second, so one second repeats), quiet
// enough that a route's four stems never reach the limiter.
Result<std::shared_ptr<const LoadedStemSet>> write_stems(PcmCache& cache) {
  GW_TRY(auto folder, cache.folder());
  auto set = std::make_shared<LoadedStemSet>();
  set->sample_rate = kRate;
  std::vector<float> second(2 * kRate);
  for (size_t k = 0; k < kStems; ++k) {
    const double hz = 110.0 + 7.0 * static_cast<double>(k);
    for (size_t i = 0; i < kRate; ++i) {
      const auto v = static_cast<float>(0.05 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / kRate));
      second[2 * i] = v;
      second[2 * i + 1] = -v;
    }
    GW_TRY(auto writer, PcmWriter::create(folder->path(), kRate, kRate));
    for (uint64_t s = 0; s < kStemSeconds; ++s) GW_TRY_STATUS(writer.write_resampled(second));
    GW_TRY(PcmCacheEntry entry, writer.finish(folder));
    std::error_code ec;
    std::filesystem::remove(entry.pcm->path(), ec);  // the mapping keeps the file's pages
    LoadedStem stem;
    stem.id = "stem-" + std::to_string(k);
    stem.pcm = entry.pcm;
    stem.frames = entry.frames;
    stem.route_mask = uint64_t{1} << (k / kStemsPerRoute);
    set->stems.push_back(std::move(stem));
  }
  return std::shared_ptr<const LoadedStemSet>(std::move(set));
}

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

// What one window of one starting point measured.
struct Round {
  bench::Window engine, bare;
  PagingCounts paging_before, paging_after;
  uint64_t underruns = 0;
  bool still_playing = true;
};

double per_second(uint64_t after, uint64_t before, double seconds) {
  return static_cast<double>(after - before) / seconds;
}

void print_round(const Round& r, double seconds) {
  r.engine.print("engine: playing", true);
  r.bare.print("reference: bare client copying into 32 ports", true);
  const PagingCounts& a = r.paging_after;
  const PagingCounts& b = r.paging_before;
  std::printf(
      "    pages read in: %.1f calls/s covering %.2f MB/s; let go: %.1f calls/s covering %.2f MB/s (the song plays "
      "%.2f MB/s)\n",
      per_second(a.read_calls, b.read_calls, seconds), per_second(a.read_bytes, b.read_bytes, seconds) / 1e6,
      per_second(a.release_calls, b.release_calls, seconds),
      per_second(a.release_bytes, b.release_bytes, seconds) / 1e6,
      static_cast<double>(kStems * kRate * 2 * sizeof(float)) / 1e6);
  std::printf("    %.2fx the bare client; underruns during the window: %llu%s\n",
              r.engine.percent() / std::max(r.bare.percent(), 1e-9), static_cast<unsigned long long>(r.underruns),
              r.still_playing ? "" : "; the engine stopped playing");
}

// Median microseconds a second per thread ("name tid") over the rounds.
void print_thread_medians(const std::vector<const Round*>& rounds, double seconds) {
  std::map<std::string, std::vector<double>> us;
  for (const Round* r : rounds) {
    for (const auto& [thread, use] : r->engine.after) {
      const auto old = r->engine.before.find(thread);
      const uint64_t was = old == r->engine.before.end() ? 0 : old->second.ns;
      us[thread].push_back(static_cast<double>(use.ns - was) / 1e3 / seconds);
    }
  }
  std::vector<std::pair<double, std::string>> rows;
  for (auto& [thread, v] : us) rows.emplace_back(median(v), thread);
  std::sort(rows.rbegin(), rows.rend());
  for (const auto& [m, thread] : rows) {
    if (m >= 0.05) std::printf("      %-34s %9.1f us/s\n", thread.c_str(), m);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int code = 0;
  if (bench::reference_client_requested(argc, argv, code)) return code;
  const double seconds = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 20.0;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const auto period = static_cast<uint32_t>(argc > 3 ? std::max(16, std::atoi(argv[3])) : 256);

  support::TempFolder folder;
  struct statvfs fs{};
  const uint64_t needed = kStems * kStemBytes;
  if (::statvfs(folder.path().c_str(), &fs) != 0 ||
      static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize < needed + (uint64_t{2} << 30)) {
    std::fprintf(stderr, "the stems need %.1f GB free (and 2 GB to spare) in %s\n", static_cast<double>(needed) / 1e9,
                 folder.path().c_str());
    return 1;
  }

  auto server = gw::jack_harness::JackServer::start(
      {.sample_rate = kRate, .period = period, .playback_channels = static_cast<uint16_t>(2 * kRoutes)});
  if (!server.ok()) {
    std::fprintf(stderr, "%s\n", server.error_text().c_str());
    return 1;
  }
  auto rig = std::make_unique<support::StartRig>();
  rig->server = std::move(server).value();
  EngineStartOptions options;
  options.sweep_temp_files = false;
  options.device_layer = devices::make_rtaudio_layer();
  rig->engine = AudioEngine::start({}, std::move(options));
  std::vector<AudioRouteInput> routes;
  for (uint16_t r = 0; r < kRoutes; ++r) {
    routes.push_back(AudioRouteInput{"route-" + std::to_string(r),
                                     "JACK::system",
                                     RouteChannelMode::Stereo,
                                     {static_cast<uint16_t>(2 * r), static_cast<uint16_t>(2 * r + 1)}});
  }
  auto opened = rig->engine->configure_outputs(rig->companion, routes, "route-0", std::nullopt, false);
  if (!opened.ok()) {
    std::fprintf(stderr, "%s\n", opened.error_text().c_str());
    return 1;
  }

  const auto written_from = std::chrono::steady_clock::now();
  PcmCache cache(PcmCacheSettings{.temp_folder = folder.path()});
  auto stems = write_stems(cache);
  if (!stems.ok()) {
    std::fprintf(stderr, "%s\n", stems.error_text().c_str());
    return 1;
  }
  std::printf("%zu stems of %llu s written in %.1f s (%.1f GB)\n", kStems,
              static_cast<unsigned long long>(kStemSeconds),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - written_from).count(),
              static_cast<double>(needed) / 1e9);
  EngineState& st = rig->state();
  // A song that ends, as a show's songs do.
  auto plan = std::make_shared<CompiledPerformancePlan>();
  plan->duration_seconds = static_cast<double>(kStemSeconds);
  const uint64_t frames = kStemSeconds * kRate;
  support::arrange(st).stems(*stems).plan(plan).duration_frames(frames).duration_out_frames(frames);
  notify_state_changed(st, false);

  const pid_t reference = bench::spawn_reference_client(static_cast<int>(2 * kRoutes));
  const pid_t self = getpid();
  const auto measurer = static_cast<pid_t>(syscall(SYS_gettid));
  std::vector<Round> top, far;
  for (int round = 0; round < rounds; ++round) {
    for (const double from : {0.0, kFarSeconds}) {
      pause(st);
      seek(st, from);
      support::wait_until([&] { return st.route_queues[kRoutes - 1].len() >= 8192; }, 20s);
      play(rig->engine->state);
      std::this_thread::sleep_for(3s);  // past the first fill of the queues and of the pager's window
      Round r;
      if (!st.transport.playing.load()) {
        std::fprintf(stderr, "the engine stopped playing\n");
        bench::stop_process(reference);
        return 1;
      }
      const uint64_t underruns = st.output.underrun_counter.load();
      r.paging_before = paging_counts();
      std::tie(r.engine, r.bare) = bench::measure_side_by_side(self, measurer, reference, seconds);
      r.paging_after = paging_counts();
      r.underruns = st.output.underrun_counter.load() - underruns;
      r.still_playing = st.transport.playing.load();
      std::printf("round %d, from %.0f s:\n", round + 1, from);
      print_round(r, seconds);
      std::fflush(stdout);
      (from == 0.0 ? top : far).push_back(std::move(r));
    }
  }
  pause(st);
  bench::stop_process(reference);

  std::printf(
      "\nJACK dummy server, %u Hz, period %u frames, %zu stereo routes, %zu distinct stems of %llu s; %d rounds "
      "of %.0f s\n",
      kRate, period, kRoutes, kStems, static_cast<unsigned long long>(kStemSeconds), rounds, seconds);
  for (const auto& [name, set] : {std::pair{"from the top", &top}, std::pair{"from 60 s", &far}}) {
    std::vector<double> engine, bare, ratio, read_mb, read_calls, release_calls;
    std::vector<const Round*> all;
    for (const Round& r : *set) {
      engine.push_back(r.engine.percent());
      bare.push_back(r.bare.percent());
      ratio.push_back(r.engine.percent() / std::max(r.bare.percent(), 1e-9));
      read_calls.push_back(per_second(r.paging_after.read_calls, r.paging_before.read_calls, seconds));
      read_mb.push_back(per_second(r.paging_after.read_bytes, r.paging_before.read_bytes, seconds) / 1e6);
      release_calls.push_back(per_second(r.paging_after.release_calls, r.paging_before.release_calls, seconds));
      all.push_back(&r);
    }
    std::printf(
        "%s: playing costs %.2fx the bare client (medians: %.4f %% against %.4f %% of a core); pages read in %.1f "
        "calls/s covering %.2f MB/s, let go %.1f calls/s\n",
        name, median(ratio), median(engine), median(bare), median(read_calls), median(read_mb), median(release_calls));
    print_thread_medians(all, seconds);
  }
  return 0;
}
