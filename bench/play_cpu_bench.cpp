// CPU while playing: 64 distinct stems (4 per route) on 16 stereo routes of a JACK dummy server with 32
// playback ports, per thread and in total, beside a bare JACK client in a process of its own that copies a
// buffer into the same 32 ports over the same window. The stems are mapped raw PCM files, as decoded stems
// are, and the song loops so it plays through the whole window.
//
//   play_cpu_bench [seconds=30] [period=256]

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <thread>
#include <vector>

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
constexpr double kStemSeconds = 20.0;

// One raw PCM file per stem, each its own tone, quiet enough that a route's four stems never reach the limiter.
Result<std::shared_ptr<const LoadedStemSet>> write_stems(const std::filesystem::path& folder) {
  auto set = std::make_shared<LoadedStemSet>();
  set->sample_rate = support::kStartRigRate;
  const size_t frames = static_cast<size_t>(kStemSeconds * support::kStartRigRate);
  std::vector<float> samples(2 * frames);
  for (size_t k = 0; k < kRoutes * kStemsPerRoute; ++k) {
    const double hz = 110.0 + 7.0 * static_cast<double>(k);
    for (size_t i = 0; i < frames; ++i) {
      const auto v = static_cast<float>(
          0.05 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / support::kStartRigRate));
      samples[2 * i] = v;
      samples[2 * i + 1] = -v;
    }
    const std::filesystem::path path = folder / ("stem-" + std::to_string(k) + ".pcm");
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(samples.data(), sizeof(float), samples.size(), f) != samples.size()) {
      return gw::err("cannot write " + path.string());
    }
    std::fclose(f);
    GW_TRY(auto pcm, MappedPcm::map_file(path));
    LoadedStem stem;
    stem.id = "stem-" + std::to_string(k);
    stem.pcm = std::move(pcm);
    stem.frames = frames;
    stem.route_mask = uint64_t{1} << (k / kStemsPerRoute);
    set->stems.push_back(std::move(stem));
  }
  return std::shared_ptr<const LoadedStemSet>(std::move(set));
}

}  // namespace

int main(int argc, char** argv) {
  int code = 0;
  if (bench::reference_client_requested(argc, argv, code)) return code;
  const double seconds = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 30.0;
  const auto period = static_cast<uint32_t>(argc > 2 ? std::max(16, std::atoi(argv[2])) : 256);

  auto server = gw::jack_harness::JackServer::start({.sample_rate = support::kStartRigRate,
                                                     .period = period,
                                                     .playback_channels = static_cast<uint16_t>(2 * kRoutes)});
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

  support::TempFolder folder;
  auto stems = write_stems(folder.path());
  if (!stems.ok()) {
    std::fprintf(stderr, "%s\n", stems.error_text().c_str());
    return 1;
  }
  EngineState& st = rig->state();
  auto plan = std::make_shared<CompiledPerformancePlan>();
  plan->duration_seconds = kStemSeconds;
  plan->loop_start_seconds = 0.0;
  const auto frames = static_cast<uint64_t>(kStemSeconds * support::kStartRigRate);
  support::arrange(st).stems(*stems).plan(plan).duration_frames(frames).duration_out_frames(frames);
  notify_state_changed(st, false);
  support::wait_until([&] { return st.route_queues[kRoutes - 1].len() >= 8192; }, 20s);
  play(rig->engine->state);

  const pid_t reference = bench::spawn_reference_client(static_cast<int>(2 * kRoutes));
  std::this_thread::sleep_for(3s);  // the reference connected, the engine past its first fill
  if (!st.transport.playing.load()) {
    std::fprintf(stderr, "the engine stopped playing\n");
    bench::stop_process(reference);
    return 1;
  }
  const auto underruns = st.output.underrun_counter.load();
  const auto [engine, bare] =
      bench::measure_side_by_side(getpid(), static_cast<pid_t>(syscall(SYS_gettid)), reference, seconds);
  const bool still = st.transport.playing.load();
  bench::stop_process(reference);

  std::printf("JACK dummy server, %u Hz, period %u frames, %zu stereo routes, %zu stems\n", support::kStartRigRate,
              period, kRoutes, kRoutes * kStemsPerRoute);
  engine.print("engine: playing", true);
  bare.print("reference: bare client copying into 32 ports", true);
  std::printf(
      "playing costs %.2fx the bare client (%.4f %% against %.4f %% of a core); underruns during the window: "
      "%llu%s\n",
      engine.percent() / std::max(bare.percent(), 1e-9), engine.percent(), bare.percent(),
      static_cast<unsigned long long>(st.output.underrun_counter.load() - underruns),
      still ? "" : "; the engine stopped playing");
  return 0;
}
